// Browser test of the backup and restore page with real runs: the program on
// a free port against the test PostgreSQL (registered twice, as "PG A" and
// "PG B") and the test MariaDB ("Maria"), Debian's Chromium driven by
// playwright-core, at 1400 and at 390 px.
//
// A database of PG A is backed up from the page: its date and file appear
// when the run ends, the file downloads as the stored archive and as SQL,
// and its delete names what goes. Then, at each width, every
// action that would replace a database that exists (a restore into a named
// target, a restore of a date, a migration with "replace") opens a dialog
// naming the database and its server: a cancel leaves the database as it was
// (a table added since the backup is still there), a confirmation replaces
// it (the table is gone) and the monitor shows the run to its end. The
// migration panel copies the database to a new name on PG B, to MariaDB, and
// in serial mode. Last, a user whose rights are narrowed to that database
// backs it up from the page: no roles controls are shown or asked for, and
// the monitor shows the user's run to its end.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no node_modules,
// no test database, no program).
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {
  artefacts, check, fail, fernetToken, finish, launchBrowser, makeBase, prerequisites, psqlProgram, signIn, skip,
  startProgram, stopProgram, waitForHealth,
} from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_PROGRAM", "program");
for (const v of ["QUORV_TEST_MYSQL_HOST", "QUORV_TEST_MYSQL_PORT", "QUORV_TEST_MYSQL_PASSWORD"]) {
  if (!process.env[v]) skip(`${v} not set`);
}

const tag = crypto.randomBytes(4).toString("hex");
const base = makeBase("qv-browser-mu-");
const dbName = `qv_browser_mu_${tag}`;
const shop = `qvmu_shop_${tag}`;
const copy = `qvmu_copy_${tag}`;
const inMaria = `qvmu_maria_${tag}`;
const password = "Adm1n#Multi" + tag;
const pgUser = process.env.QUORV_TEST_PG_USER || "postgres";
const pgEnv = { ...process.env, PGPASSWORD: process.env.QUORV_TEST_PG_PASSWORD };
const pgArgs = ["-h", process.env.QUORV_TEST_PG_HOST, "-p", process.env.QUORV_TEST_PG_PORT, "-U", pgUser];
const mariaUser = process.env.QUORV_TEST_MYSQL_USER || "root";

function sql(db, text) {
  return execFileSync(psqlProgram, [...pgArgs, "-d", db, "-tA", "-v", "ON_ERROR_STOP=1", "-c", text],
    { env: pgEnv, encoding: "utf8" }).trim();
}
function maria(text) {
  return execFileSync("mariadb", ["--no-defaults", "-h", process.env.QUORV_TEST_MYSQL_HOST, "-P",
    process.env.QUORV_TEST_MYSQL_PORT, "-u", mariaUser, "-N", "-B", "-e", text],
    { env: { ...process.env, MYSQL_PWD: process.env.QUORV_TEST_MYSQL_PASSWORD }, encoding: "utf8" }).trim();
}
const hasTable = (db, table) => sql(db, `SELECT to_regclass('public.${table}') IS NOT NULL`) === "t";

async function waitFor(cond, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return true;
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}

const run = await startProgram(program, { base, dbName, password });
let browser;
try {
  await waitForHealth(run.url, run.child, 60000);
  const keyFile = path.join(base, "data", "fernet.key");
  check(await waitFor(() => fs.existsSync(keyFile), 15000), "the installation key is on disk");
  const key = fs.readFileSync(keyFile, "utf8");
  const pgToken = fernetToken(key, process.env.QUORV_TEST_PG_PASSWORD);
  const mariaToken = fernetToken(key, process.env.QUORV_TEST_MYSQL_PASSWORD);
  const pgHost = process.env.QUORV_TEST_PG_HOST, pgPort = Number(process.env.QUORV_TEST_PG_PORT);
  sql(dbName, "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES " +
    `(1, 'PG A', 'postgres', '${pgHost}', ${pgPort}, '${pgUser}', '${pgToken}'::bytea), ` +
    `(2, 'PG B', 'postgres', '${pgHost}', ${pgPort}, '${pgUser}', '${pgToken}'::bytea), ` +
    `(3, 'Maria', 'mysql', '${process.env.QUORV_TEST_MYSQL_HOST}', ${Number(process.env.QUORV_TEST_MYSQL_PORT)}, ` +
    `'${mariaUser}', '${mariaToken}'::bytea)`);
  sql("postgres", `CREATE DATABASE ${shop}`);
  sql(shop, "CREATE TABLE items (id int PRIMARY KEY, name text); INSERT INTO items VALUES (1, 'first'), (2, 'second')");

  browser = await launchBrowser(chromium);
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  const page = await context.newPage();
  // The runs' requests as the page sends them: each database in a field of
  // its own, never joined into one text.
  const sent = [];
  page.on("request", (req) => {
    const where = new URL(req.url()).pathname;
    if (req.method() === "POST" && /^\/(backup_server|restore_selected|restore_all)$/.test(where))
      sent.push({ where, form: new URLSearchParams(req.postData() || "") });
  });
  const sentWhole = (where, names) => {
    const last = [...sent].reverse().find((s) => s.where === where);
    return !!last && !last.form.has("databases") && JSON.stringify(last.form.getAll("database")) === JSON.stringify(names);
  };
  const scriptErrors = [];
  page.on("pageerror", (e) => scriptErrors.push(String(e)));
  // Only the page's own dialog may ask: a browser dialog would be a fault.
  const browserDialogs = [];
  page.on("dialog", async (d) => { browserDialogs.push(d.message()); await d.dismiss(); });
  await signIn(page, run.url, "admin", password);

  const status = () => page.textContent("#muStatus");
  // Waits until the monitor no longer shows `before` and then shows `end`.
  async function monitorEnds(before, end, what) {
    const left = !before.trim() || await waitFor(async () => !(await status()).includes(before), 15000);
    const done = await waitFor(async () => end.test(await status()), 120000);
    check(left && done, `the monitor shows ${what} to its end (${(await status()).trim()})`);
    return done;
  }
  const dialog = page.locator("#muReplaceDialog.show");
  async function dialogNames(what) {
    await dialog.waitFor({ timeout: 20000 });
    // Shown in full, its fade-in over.
    await page.waitForFunction(() => getComputedStyle(document.getElementById("muReplaceDialog")).opacity === "1" &&
      getComputedStyle(document.querySelector("#muReplaceDialog .modal-dialog")).transform === "none", null, { timeout: 15000 });
    const items = await page.$$eval("#muReplaceList li", (ls) => ls.map((l) => l.textContent.trim()));
    check(items.length > 0, `${what} asks first (${items.join(" | ")})`);
    return items;
  }
  async function cancel() {
    await page.click("#muReplaceCancel");
    await dialog.waitFor({ state: "hidden", timeout: 15000 });
  }
  async function confirm() {
    await page.click("#muReplaceConfirm");
    await dialog.waitFor({ state: "hidden", timeout: 15000 });
  }
  async function openPage() {
    const resp = await page.goto(run.url + "/multi_ui?server_id=1");
    check(resp.status() === 200, "the page answers 200");
    await page.waitForFunction(() => document.querySelectorAll("#muMigDb option").length > 0, null, { timeout: 20000 });
  }

  // ---- A backup from the page ----
  await openPage();
  check(await page.locator("#muNoDates").isVisible(), "before any backup the page has no dates");
  await page.uncheck("#muAll");
  await page.uncheck("#muEmail");
  await page.selectOption("#muDatabases", shop);
  const idle = await status();
  await page.click("#muBackupForm button[type=submit]");
  await monitorEnds(idle, /✅/, "the backup");
  check(sentWhole("/backup_server", [shop]), "the backup is sent its database in a field of its own");
  const monitorText = async () => (await status()) + "\n" + (await page.textContent("#muLog"));
  check(await waitFor(async () => (await monitorText()).includes("Backup of 1 database completed"), 30000),
    `the count agrees with its noun (${(await monitorText()).trim()})`);
  // Its date and its file appear without a reload.
  check(await waitFor(async () => (await page.locator("#muDate option").count()) > 0, 20000) &&
    !(await page.locator("#muNoDates").isVisible()), "the backup's date appears when the run ends");
  check(await waitFor(async () => (await page.inputValue("#muFileDb")) === shop &&
    (await page.locator("#muFiles tbody tr").count()) === 1, 20000), "the backup's file appears when the run ends");
  const row = page.locator("#muFiles tbody tr").first();
  const fileName = await row.getAttribute("data-file");
  const findFile = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? findFile(path.join(dir, e.name)) : e.name === fileName ? [path.join(dir, e.name)] : []);
  const stored = findFile(base);
  check(stored.length === 1, `the archive is on disk (${fileName})`);

  // ---- Its downloads: the archive as stored, and its SQL prepared on the server ----
  const [rawDownload] = await Promise.all([page.waitForEvent("download"), row.locator(".qv-file-archive").click()]);
  check(rawDownload.suggestedFilename() === fileName &&
    fs.readFileSync(await rawDownload.path()).equals(fs.readFileSync(stored[0])), "Download archive sends the stored archive");
  const [sqlDownload] = await Promise.all([page.waitForEvent("download", { timeout: 120000 }), row.locator(".qv-file-sql").click()]);
  const dumped = fs.readFileSync(await sqlDownload.path(), "utf8");
  check(sqlDownload.suggestedFilename() === fileName.replace(/\.ozk$/, ".sql") && /CREATE TABLE[^;]*items/.test(dumped) &&
    dumped.includes("second"), `Download SQL sends the decrypted dump (${sqlDownload.suggestedFilename()})`);

  // ---- Deleting asks with the file, its database, server and date ----
  const asked = browserDialogs.length;
  await row.locator(".qv-file-delete").click();
  await waitFor(async () => browserDialogs.length > asked, 5000);
  const question = browserDialogs.splice(asked).join(" | ");
  const day = /\d{4}-\d{2}-\d{2}/.exec(fileName)[0];
  check(question.startsWith(`Delete the backup ${fileName} of database ${shop} on server PG A, made ${day} `),
    `the delete question names what goes (${question})`);
  check(stored.every((f) => fs.existsSync(f)), "a dismissed delete keeps the file");

  for (const width of [1400, 390]) {
    console.log(`width ${width}`);
    await page.setViewportSize({ width, height: width > 500 ? 1000 : 844 });
    await openPage();
    if (width < 500) {
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      check(wide <= 390, `the page fits ${width} px (scroll width ${wide})`);
    }
    await page.screenshot({ path: path.join(artefacts, `multi-ui-${width}.png`), fullPage: true });

    // ---- Restore into a target that exists: the source database itself ----
    sql(shop, "CREATE TABLE added_since (x int)");
    await page.selectOption("#muFileDb", shop);
    await page.waitForFunction(() => document.querySelectorAll("#muFiles tbody tr").length > 0, null, { timeout: 20000 });
    await page.locator("#muFiles tbody tr").first().locator("button").first().click();
    await page.fill("#muTargetName", shop);
    await page.click("#muTargetBtn");
    const named = await dialogNames("a restore into an existing database");
    check(JSON.stringify(named) === JSON.stringify([`${shop} on server PG A`]), "the dialog names the database and its server");
    if (width < 500) {
      const box = await page.locator("#muReplaceDialog .modal-content").boundingBox();
      check(box && box.x >= 0 && box.x + box.width <= width, `the dialog fits ${width} px`);
    }
    await page.screenshot({ path: path.join(artefacts, `multi-ui-replace-dialog-${width}.png`) });
    await cancel();
    check(hasTable(shop, "added_since"), "a cancelled restore leaves the database as it was");
    let before = await status();
    await page.click("#muTargetBtn");
    await dialogNames("the restore, asked again,");
    await confirm();
    await monitorEnds(before, new RegExp(`✅.*${shop}`), "the restore into the target");
    check(!hasTable(shop, "added_since") && sql(shop, "SELECT count(*) FROM items") === "2",
      "the confirmed restore replaced the database with the backup");

    // ---- Restore of a date: "Restore selected" at one width, "Restore all" at the other ----
    sql(shop, "CREATE TABLE added_since (x int)");
    await page.waitForFunction(() => document.querySelectorAll("#muDate option").length > 0, null, { timeout: 20000 });
    check(!(await page.locator("#muNoDates").isVisible()), "a date list is shown without its empty text");
    await page.waitForFunction((db) => [...document.querySelectorAll("#muDateDbs option")].some((o) => o.value === db),
      shop, { timeout: 20000 });
    const dateButton = width > 500 ? "#muRestoreDateForm button[type=submit]" : "#muRestoreAll";
    if (width > 500) await page.selectOption("#muDateDbs", shop);
    await page.click(dateButton);
    check((await dialogNames("a restore of a date")).includes(`${shop} on server PG A`), "the date restore names the database");
    await cancel();
    check(hasTable(shop, "added_since"), "a cancelled date restore leaves the database as it was");
    before = await status();
    await page.click(dateButton);
    await dialogNames("the date restore, asked again,");
    await confirm();
    await monitorEnds(before, /✅/, "the date restore");
    check(sentWhole(width > 500 ? "/restore_selected" : "/restore_all", [shop]),
      "the date restore is sent each database in a field of its own");
    check(!hasTable(shop, "added_since"), "the confirmed date restore replaced the database");

    // ---- Migration: a new name on another server, then a replace of it ----
    await page.check("#muMigModeOne");
    check((await page.inputValue("#muMigSource")) === "1", "the migration's source is the page's server");
    await page.selectOption("#muMigDb", shop);
    await page.selectOption("#muMigTarget", "2");
    await page.fill("#muMigName", copy);
    await page.uncheck("#muMigEmail");
    if (width > 500) {
      await page.uncheck("#muMigReplace");
      before = await status();
      await page.click("#muMigStart");
      await monitorEnds(before, new RegExp(`✅.*${shop} → ${copy} \\(PG B\\)`), "the migration to a new name");
      check(sql(copy, "SELECT count(*) FROM items") === "2", "the copy holds the rows");
    }
    sql(copy, "CREATE TABLE added_since (x int)");
    await page.check("#muMigReplace");
    await page.click("#muMigStart");
    check(JSON.stringify(await dialogNames("a migration with replace")) === JSON.stringify([`${copy} on server PG B`]),
      "the migration names the target database and its server");
    await cancel();
    check(hasTable(copy, "added_since"), "a cancelled migration leaves the target as it was");
    before = await status();
    await page.click("#muMigStart");
    await dialogNames("the migration, asked again,");
    await confirm();
    await monitorEnds(before, new RegExp(`✅.*${shop} → ${copy}`), "the migration with replace");
    check(!hasTable(copy, "added_since") && sql(copy, "SELECT count(*) FROM items") === "2",
      "the confirmed migration replaced the target");

    if (width > 500) {
      // ---- PostgreSQL to MariaDB ----
      await page.uncheck("#muMigReplace");
      await page.selectOption("#muMigTarget", "3");
      await page.fill("#muMigName", inMaria);
      before = await status();
      await page.click("#muMigStart");
      await monitorEnds(before, new RegExp(`✅.*${shop} → ${inMaria} \\(Maria\\)`), "the migration to MariaDB");
      check(maria(`SELECT count(*) FROM \`${inMaria}\`.items`) === "2", "MariaDB holds the rows");
    } else {
      // ---- Serial mode: the database keeps its name on MariaDB ----
      await page.check("#muMigModeSerial");
      await page.selectOption("#muMigTarget", "3");
      await page.uncheck("#muMigReplace");
      await page.selectOption("#muMigDbs", shop);
      before = await status();
      await page.click("#muMigStart");
      await monitorEnds(before, /✅.*1/, "the serial migration");
      check((await page.textContent("#muMessage")).includes(shop), "the serial start names the databases it was sent for");
      check(maria(`SELECT count(*) FROM \`${shop}\`.items`) === "2", "the serial migration copied the database");
      await page.check("#muMigReplace");
      await page.click("#muMigStart");
      check(JSON.stringify(await dialogNames("a serial migration with replace")) === JSON.stringify([`${shop} on server Maria`]),
        "the serial migration names what it would replace");
      await cancel();
    }
    await page.screenshot({ path: path.join(artefacts, `multi-ui-runs-${width}.png`), fullPage: true });
  }
  // ---- A user narrowed to one database: the page offers no roles controls and asks no route the user may
  // not use, and the monitor follows the user's own backup to its end ----
  const limitedName = `qvmu_limited_${tag}`, limitedPassword = "L1mited#Multi" + tag;
  const made = await page.request.post(run.url + "/settings", {
    form: { form_type: "add_user", username: limitedName, password: limitedPassword, password_confirm: limitedPassword,
      role: "user" },
  });
  const limitedId = sql(dbName, `SELECT id FROM users WHERE username = '${limitedName}'`);
  check(made.ok() && /^\d+$/.test(limitedId), `the administrator made the account (${made.status()})`);
  const narrowed = await page.request.post(run.url + "/api/update_permissions", {
    data: { user_id: Number(limitedId), can_backup_restore: true, allowed_databases: [`1:${shop}`] },
  });
  check(narrowed.ok(), `the account's rights are narrowed to ${shop} on PG A (${await narrowed.text()})`);
  const limitedContext = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  const limited = await limitedContext.newPage();
  limited.on("pageerror", (e) => scriptErrors.push(String(e)));
  const refusedAsks = [];
  limited.on("response", (r) => { if (r.status() === 401 || r.status() === 403) refusedAsks.push(`${r.status()} ${r.url()}`); });
  const roleAsks = [];
  limited.on("request", (r) => { if (/\/(api\/list_role_dumps|dump_roles|restore_roles)/.test(r.url())) roleAsks.push(r.url()); });
  await signIn(limited, run.url, limitedName, limitedPassword);
  await limited.goto(run.url + "/multi_ui?server_id=1");
  await limited.waitForFunction((db) => [...document.querySelectorAll("#muDatabases option")].some((o) => o.value === db),
    shop, { timeout: 20000 });
  check(await limited.locator("#muRolesCard, #muDumpRoles, #muRestoreRoles, #muCopyRoles, #muRoles, #muMigRoles").count() === 0,
    "a user narrowed to one database is shown no roles controls");
  await limited.uncheck("#muAll");
  await limited.uncheck("#muEmail");
  await limited.selectOption("#muDatabases", shop);
  const limitedStatus = () => limited.textContent("#muStatus");
  // The monitor may show how an earlier run on this database ended: the
  // user's own run is seen once that text has gone.
  const limitedBefore = await limitedStatus();
  await limited.click("#muBackupForm button[type=submit]");
  const limitedLeft = !limitedBefore.trim() ||
    await waitFor(async () => !(await limitedStatus()).includes(limitedBefore), 30000);
  const limitedEnded = limitedLeft && await waitFor(async () => /✅.*Backup/.test(await limitedStatus()), 120000);
  check(limitedEnded, `the limited user's monitor shows the backup to its end (${(await limitedStatus()).trim()})`);
  if (limitedEnded) {
    // The next polls keep the end in view.
    await limited.waitForResponse((r) => new URL(r.url()).pathname === "/status", { timeout: 30000 });
    await limited.waitForResponse((r) => new URL(r.url()).pathname === "/status", { timeout: 30000 });
    check(/✅.*Backup/.test(await limitedStatus()) && !(await limitedStatus()).includes("No active operations"),
      `the end stays in the monitor (${(await limitedStatus()).trim()})`);
  }
  check(roleAsks.length === 0, `the page asked nothing of the roles routes (${roleAsks.join(" | ")})`);
  check(refusedAsks.length === 0, `the page asked no route the user may not use (${refusedAsks.join(" | ")})`);
  await limitedContext.close();

  check(scriptErrors.length === 0, `no script errors (${scriptErrors.join(" | ")})`);
  check(browserDialogs.length === 0, `no browser dialogs (${browserDialogs.join(" | ")})`);
} catch (e) {
  fail(e);
} finally {
  for (const db of [shop, copy]) {
    try { sql("postgres", `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`); } catch {}
  }
  for (const db of [shop, inMaria]) {
    try { maria(`DROP DATABASE IF EXISTS \`${db}\``); } catch {}
  }
  await stopProgram(browser, run, { base, dbName });
}
finish();
