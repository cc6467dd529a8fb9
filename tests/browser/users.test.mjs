// Browser test of the accounts on the settings page: the real program
// against the test PostgreSQL, Debian's Chromium driven by playwright-core.
// An administrator gives an account a section, narrows it to one server and
// one database, changes its role, blocks and unblocks it, all from the
// page; each change is read back from the stored row and is met by the
// account's next request. An account without any section is told so where
// it lands after signing in, in its own language, and can sign out.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no
// node_modules, no test database, no program).
import path from "node:path";
import { execFileSync } from "node:child_process";
import {
  artefacts, check, fail, finish, launchBrowser, makeBase, prerequisites, psqlProgram, signIn, startProgram, stopProgram,
  waitForHealth,
} from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_PROGRAM", "program");

const base = makeBase("qv-browser-users-");
const dbName = `qv_browser_users_${process.pid}`;
const run = await startProgram(program, { base, dbName, password: "Users#Admin1" });
const { child, url } = run;

function psql(sql) {
  return execFileSync(psqlProgram, ["-X", "-At", "-h", process.env.QUORV_TEST_PG_HOST, "-p", process.env.QUORV_TEST_PG_PORT,
    "-U", process.env.QUORV_TEST_PG_USER || "postgres", "-d", dbName, "-c", sql],
  { env: { ...process.env, PGPASSWORD: process.env.QUORV_TEST_PG_PASSWORD } }).toString().trim();
}
const stored = (name, column) => psql(`SELECT ${column} FROM users WHERE username='${name}'`);

// Signs in through the form and stays where the sign-in leads.
async function signInHere(page, user, password) {
  await page.goto(url + "/");
  await page.fill("#username", user);
  await page.fill("#password", password);
  await Promise.all([page.waitForNavigation(), page.click("#loginSubmit")]);
}

let browser;
try {
  await waitForHealth(url, child, 60000);
  psql("INSERT INTO db_servers (id, name, engine, host, port, username) VALUES " +
    "(1, 'PG A', 'postgres', '127.0.0.1', 1, 'u'), (2, 'PG B', 'postgres', '127.0.0.1', 1, 'u')");
  browser = await launchBrowser(chromium);
  const admin = await (await browser.newContext({ viewport: { width: 1400, height: 1000 } })).newPage();
  const clerk = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  const scriptErrors = [];
  for (const p of [admin, clerk]) p.on("pageerror", (e) => scriptErrors.push(String(e)));
  await signIn(admin, url, "admin", "Users#Admin1");
  await admin.goto(url + "/settings");
  // A second administrator: the last one keeps the role.
  for (const [name, role] of [["clerk", "user"], ["nobody", "user"], ["boss", "admin"]]) {
    await admin.selectOption("#newRole", role);
    await admin.fill("#newUser", name);
    await admin.fill("#newPassword", "Clerk#Users1");
    await admin.fill("#newPassword2", "Clerk#Users1");
    await Promise.all([admin.waitForLoadState("load"), admin.locator("#addUserForm button.btn-primary").click()]);
  }
  const clerkId = stored("clerk", "id");
  const row = admin.locator(`#usersTable tr[data-user-id='${clerkId}']`);
  const configRow = admin.locator("#usersTable tr[data-user-id='0']");
  check(await configRow.count() === 1 && await configRow.locator(".qv-rights, .qv-block-button").count() === 0,
    "the configuration-file administrator is listed without controls");
  const labels = await row.locator(".qv-rights-form input.qv-right + label").allTextContents();
  check(labels.join("|") === "Dashboard|Backup / restore|History|Reports|Charts|Connections|Backup plans|Settings|Logs",
    `the nine sections in their order with their labels (${labels.join("|")})`);

  // Each step changes the form and saves it: the stored document, the list
  // and the account's next request follow.
  const form = row.locator(".qv-rights-form");
  const save = async () => {
    await form.locator(".qv-rights-answer").evaluate((n) => { n.textContent = ""; n.className = "small qv-rights-answer"; });
    await form.locator("button[type=submit]").click();
    await form.locator(".qv-rights-answer.text-success").waitFor({ timeout: 15000 });
  };
  const sections = ["can_dashboard", "can_backup_restore", "can_history", "can_reports", "can_charts", "can_connections",
    "can_plans", "can_settings", "can_logs"];
  const documentOf = (granted, rest = "") =>
    "{" + sections.map((s) => `"${s}": ${granted.includes(s)}`).join(", ") + rest + "}";
  await row.locator("details.qv-rights > summary").click();
  await signInHere(clerk, "clerk", "Clerk#Users1");
  const cases = [
    { what: "grant backup / restore", set: async () => form.locator("[name=can_backup_restore]").check(),
      doc: documentOf(["can_backup_restore"]), summary: ["Backup / restore", "All", "All"] },
    { what: "narrow to one server", set: async () => form.locator("[name=allowed_servers][value='1']").check(),
      doc: documentOf(["can_backup_restore"], ', "allowed_servers": [1]'), summary: ["Backup / restore", "PG A", "All"] },
    { what: "narrow to one database", set: async () => form.locator("[name=allowed_databases]").fill("1:shop\n\n crm "),
      doc: documentOf(["can_backup_restore"], ', "allowed_databases": ["1:shop", "crm"], "allowed_servers": [1]'),
      summary: ["Backup / restore", "PG A", "1:shop, crm"] },
    { what: "grant history too", set: async () => form.locator("[name=can_history]").check(),
      doc: documentOf(["can_backup_restore", "can_history"], ', "allowed_databases": ["1:shop", "crm"], "allowed_servers": [1]'),
      summary: ["Backup / restore, History", "PG A", "1:shop, crm"] },
  ];
  for (const c of cases) {
    await c.set();
    await save();
    check(stored("clerk", "permissions") === c.doc, `${c.what}: the stored document (${stored("clerk", "permissions")})`);
    const shown = [await row.locator(".qv-rights-summary").textContent(), await row.locator(".qv-servers-summary").textContent(),
      await row.locator(".qv-databases-summary").textContent()];
    check(shown.join(" / ") === c.summary.join(" / "), `${c.what}: the list shows it at once (${shown.join(" / ")})`);
    await clerk.goto(url + "/?lang=en");
    const nav = await clerk.locator(".qv-navbar .nav-link").allTextContents();
    check(nav.includes("Backup / restore") && nav.includes("History") === c.doc.includes('"can_history": true'),
      `${c.what}: the account's next request follows (${nav.join(", ")})`);
  }

  // The page read again shows what is stored.
  await admin.goto(url + "/settings");
  await row.locator("details.qv-rights > summary").click();
  const ticked = await form.locator("input:checked").evaluateAll((xs) => xs.map((x) => x.name + "=" + x.value));
  check(ticked.join(" ") === "can_backup_restore=on can_history=on allowed_servers=1", `the form shows the stored rights (${ticked.join(" ")})`);
  check(await form.locator("[name=allowed_databases]").inputValue() === "1:shop\ncrm", "the form shows the stored databases");

  // The role: made an administrator and back; a role change signs the account out.
  for (const role of ["admin", "user"]) {
    await form.locator("[name=role]").selectOption(role);
    await save();
    check(stored("clerk", "role") === role && (await row.locator(".qv-user-role").textContent()) === role,
      `the role ${role} is stored and listed`);
  }
  await clerk.goto(url + "/history_html");
  check(new URL(clerk.url()).pathname === "/" && await clerk.locator("#loginSubmit").isVisible(),
    "after a role change the account signs in again");

  // Blocked: the account's next request is refused; unblocked it signs in again.
  await signInHere(clerk, "clerk", "Clerk#Users1");
  const block = row.locator(".qv-block-button");
  await block.click();
  await row.locator(".qv-user-status .badge").waitFor({ timeout: 15000 });
  check(stored("clerk", "blocked") === "t" && (await block.textContent()) === "Unblock", "blocking is stored and listed");
  await clerk.goto(url + "/history_html");
  check(new URL(clerk.url()).pathname === "/" && await clerk.locator("#loginSubmit").isVisible(),
    "the blocked account's next request is refused");
  await block.click();
  await admin.waitForFunction(() => !document.querySelector(".qv-user-status .badge"), null, { timeout: 15000 });
  check(stored("clerk", "blocked") === "f" && (await block.textContent()) === "Block", "unblocking is stored and listed");
  await signInHere(clerk, "clerk", "Clerk#Users1");
  check((await clerk.locator(".qv-navbar .nav-link").allTextContents()).includes("History"), "the unblocked account signs in again");
  await admin.screenshot({ path: path.join(artefacts, "settings-users.png"), fullPage: true });

  // A stored database list the field cannot show as it is (entries that
  // name no database, a padded name) stays as it is through a save that
  // only ticks a section; the field changed, the new list is stored.
  for (const list of ['[""]', '[" "]', '[" shop"]']) {
    psql(`UPDATE users SET permissions='{"can_backup_restore": true, "allowed_databases": ${list}}' WHERE username='clerk'`);
    await admin.goto(url + "/settings");
    await row.locator("details.qv-rights > summary").click();
    check(await form.locator(".qv-databases-kept").isVisible(), `${list}: the form says it keeps the stored list`);
    await form.locator("[name=can_history]").check();
    await save();
    check(stored("clerk", "permissions") === documentOf(["can_backup_restore", "can_history"], `, "allowed_databases": ${list}`),
      `${list}: a save of a section keeps the list (${stored("clerk", "permissions")})`);
  }
  await form.locator("[name=allowed_databases]").fill("crm");
  await save();
  check(stored("clerk", "permissions") === documentOf(["can_backup_restore", "can_history"], ', "allowed_databases": ["crm"]'),
    `a changed field is stored (${stored("clerk", "permissions")})`);

  // The configuration administrator's name is no new account's.
  await admin.goto(url + "/settings");
  await admin.fill("#newUser", "admin");
  await admin.fill("#newPassword", "Clerk#Users1");
  await admin.fill("#newPassword2", "Clerk#Users1");
  await Promise.all([admin.waitForLoadState("load"), admin.locator("#addUserForm button.btn-primary").click()]);
  check((await admin.locator("#addUserError").textContent()).includes("należy do administratora z pliku konfiguracji"),
    "an account under the configuration administrator's name is refused");
  check(psql("SELECT count(*) FROM users WHERE username='admin'") === "0", "no row takes its name");

  // An account without a section lands on the sign-in page told so, in its
  // language, with a way out.
  psql("UPDATE users SET language='pl' WHERE username='nobody'");
  const nobody = await (await browser.newContext()).newPage();
  await signInHere(nobody, "nobody", "Clerk#Users1");
  check(new URL(nobody.url()).pathname === "/", "the account without a section lands on the sign-in page");
  check((await nobody.locator("#signedInNotice").textContent()).trim() ===
    "Twoje konto nie ma jeszcze przydzielonej żadnej sekcji panelu. Poproś administratora o nadanie dostępu.",
    "it is told that it has no section, in its language");
  check(await nobody.locator("#loginSubmit").count() === 0, "the sign-in form is not shown to it again");
  await nobody.screenshot({ path: path.join(artefacts, "no-section-landing.png"), fullPage: true });
  await Promise.all([nobody.waitForNavigation(), nobody.click("#signOutButton")]);
  check(await nobody.locator("#loginSubmit").isVisible(), "it signs out from there");

  check(scriptErrors.length === 0, `no script errors (${scriptErrors.join(" | ")})`);
} catch (e) {
  fail(e);
} finally {
  await stopProgram(browser, run, { base, dbName });
}
finish();
