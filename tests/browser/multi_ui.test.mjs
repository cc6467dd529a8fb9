// Browser test of the multi-operation page: a console with one server and
// one local repository (tests/browser/multi_ui_server.cpp), Debian's
// Chromium driven by playwright-core. The page shows the server, its
// backup dates, its databases and the backup files of a chosen database,
// all filled from the catalogue API, and an error code as an alert. A
// server on a closed port names its failure; every button answers in the
// alert area; the chosen repository survives "Show"; a start replaces the
// earlier run in the monitor at once. An archive offers its downloads to the
// users the download routes let through, and a delete names what goes.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no node_modules,
// no test database, no server program).
import fs from "node:fs";
import path from "node:path";
import { artefacts, check, fail, finish, launchBrowser, prerequisites, signIn, startServer, stopServer } from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_MULTI_UI_SERVER", "page server");

const run = startServer(program, "multi-browser-secret-");

function optionTexts(page, selector) {
  return page.$$eval(selector + " option", (os) => os.map((o) => o.textContent));
}

let browser;
try {
  const { port } = await run.started;
  const url = `http://127.0.0.1:${port}`;
  browser = await launchBrowser(chromium);
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  const page = await context.newPage();
  // Signing in is the only way to a session; then the pages in English.
  await signIn(page, url, "admin", "Multi#Admin1");
  const scriptErrors = [];
  page.on("pageerror", (e) => scriptErrors.push(String(e)));

  const resp = await page.goto(url + "/multi_ui?server_id=3");
  check(resp.status() === 200, "the page answers 200");
  check((await optionTexts(page, "#muServer")).some((t) => t.startsWith("Old (PostgreSQL")), "the server is offered");
  check(JSON.stringify(await optionTexts(page, "#muDatabases")) === JSON.stringify(["crm", "shop"]),
    "the server's databases are listed");
  await page.waitForFunction(() => document.querySelectorAll("#muDate option").length === 3, null, { timeout: 15000 });
  check(JSON.stringify(await optionTexts(page, "#muDate")) === JSON.stringify(["2024-03-08", "2024-03-07", "2024-02-01"]),
    "the backup dates come newest first");
  await page.waitForFunction(() => document.querySelectorAll("#muDateDbs option").length === 1, null, { timeout: 15000 });
  check(JSON.stringify(await optionTexts(page, "#muDateDbs")) === JSON.stringify(["shop"]),
    "the databases with a backup of the newest date are listed");
  await page.waitForFunction(() => document.querySelectorAll("#muFiles tbody tr").length > 0, null, { timeout: 15000 });
  await page.selectOption("#muFileDb", "shop");
  await page.waitForFunction(() => document.querySelectorAll("#muFiles tbody tr").length === 2, null, { timeout: 15000 });
  const files = await page.$$eval("#muFiles tbody tr td:first-child", (ts) => ts.map((t) => t.textContent));
  check(JSON.stringify(files) === JSON.stringify(["shop_2024-03-08_09-00-00.sql.gz", "shop_2024-03-07_10-00-00.ozk"]),
    "the backup files of the chosen database come newest first");
  // An archive offers its downloads; a file the download routes refuse offers none.
  const archiveRow = page.locator('#muFiles tbody tr[data-file="shop_2024-03-07_10-00-00.ozk"]');
  const otherRow = page.locator('#muFiles tbody tr[data-file="shop_2024-03-08_09-00-00.sql.gz"]');
  check(await archiveRow.locator(".qv-file-archive").count() === 1 && await archiveRow.locator(".qv-file-sql").count() === 1,
    "an archive offers Download archive and Download SQL");
  check(await otherRow.locator(".qv-file-archive, .qv-file-sql").count() === 0, "a compressed dump offers no archive download");
  const [download] = await Promise.all([page.waitForEvent("download"), archiveRow.locator(".qv-file-archive").click()]);
  check(download.suggestedFilename() === "shop_2024-03-07_10-00-00.ozk" && fs.readFileSync(await download.path(), "utf8") === "x",
    "Download archive sends the stored file");
  // Deleting asks with the file, its database, server and date.
  const asked = [];
  page.once("dialog", async (d) => { asked.push(d.message()); await d.dismiss(); });
  await archiveRow.locator(".qv-file-delete").click();
  await page.waitForTimeout(300);
  check(asked[0] === "Delete the backup shop_2024-03-07_10-00-00.ozk of database shop on server Old, made 2024-03-07 10:00:00?",
    `the delete question names what goes (${asked[0]})`);
  check(await archiveRow.count() === 1, "a dismissed delete keeps the file");
  await page.locator("#muFiles tbody tr").first().locator("button").first().click();
  check(await page.locator("#muTargetBtn").isEnabled(), "choosing a file offers the restore into a target");
  await page.waitForFunction(() => document.getElementById("muStatus").textContent !== null, null, { timeout: 15000 });
  await page.screenshot({ path: path.join(artefacts, "multi-ui.png"), fullPage: true });

  // Names that differ only in blanks are shown apart: the pages' one helper
  // marks a blank at a name's ends, and the lists keep the name as the value.
  const shownNames = await page.evaluate(() => [" shop", "shop ", "shop", "my shop", "\u00a0shop\t", ""].map(window.qvShownName));
  check(JSON.stringify(shownNames) === JSON.stringify(["\u2423shop", "shop\u2423", "shop", "my shop", "\u2423shop\u2423", ""]),
    `blanks at a name's ends are marked (${JSON.stringify(shownNames)})`);
  check(JSON.stringify(await page.$$eval("#muDateDbs option", (os) => os.map((o) => [o.value, o.textContent]))) ===
    JSON.stringify([["shop", "shop"]]), "a name without blanks is listed as it is");
  check(await page.locator("#muDate").isVisible() && !(await page.locator("#muNoDates").isVisible()),
    "a date list is shown without the empty text");
  check((await page.locator("#muDatabasesError").count()) === 0, "a listing that worked shows no error line");
  check((await page.title()).startsWith("Backup and restore ·"), `the page has its title (${await page.title()})`);

  await page.waitForFunction(() => document.getElementById("muStatus").textContent.includes("Earlier run completed"),
    null, { timeout: 15000 });
  // "Restore all" over a database that exists asks first, naming it and its
  // server; a cancel sends nothing.
  const replaceDialog = page.locator("#muReplaceDialog.show");
  await page.click("#muRestoreAll");
  await replaceDialog.waitFor({ timeout: 15000 });
  check(JSON.stringify(await page.$$eval("#muReplaceList li", (ls) => ls.map((l) => l.textContent))) ===
    JSON.stringify(["shop on server Old"]), "the dialog names the database and its server");
  await page.click("#muReplaceCancel");
  await replaceDialog.waitFor({ state: "hidden", timeout: 15000 });
  check(!(await page.locator("#muMessage").isVisible()) && (await page.textContent("#muStatus")).includes("Earlier run completed"),
    "a cancelled question starts nothing");
  // An earlier refusal does not outlive the next success.
  await page.click("#muRestoreDateForm button[type=submit]");
  await page.locator("#muError:not(.d-none)").waitFor({ timeout: 15000 });
  check((await page.textContent("#muError")) === "Choose at least one database.", "a restore of no database is refused");
  await page.click("#muRestoreAll");
  await replaceDialog.waitFor({ timeout: 15000 });
  await page.click("#muReplaceConfirm");
  const startedBox = page.locator("#muMessage:not(.d-none)");
  await startedBox.waitFor({ timeout: 15000 });
  check(!(await page.locator("#muError").isVisible()), "the success clears the earlier refusal");
  check((await startedBox.textContent()) === "Restore operation started. Watch the monitor below.",
    "starting a date restore shows the started text");
  check(!(await page.textContent("#muStatus")).includes("Earlier run completed"),
    "the start replaces the earlier run in the monitor before any poll");
  await page.waitForTimeout(2500);
  check(!(await page.textContent("#muStatus")).includes("Earlier run completed"),
    "the earlier run does not come back with the next polls");

  // The repository chosen before "Show" stays chosen.
  await page.selectOption("#muRepo", "1");
  await Promise.all([page.waitForNavigation(), page.click("#muServerForm button[type=submit]")]);
  check(new URL(page.url()).searchParams.get("repository_id") === "1", "Show sends the chosen repository");
  check((await page.inputValue("#muRepo")) === "1", "the chosen repository survives Show");

  // A server on a closed port: the failure, not "no databases".
  await page.goto(url + "/multi_ui?server_id=4");
  const listingError = page.locator("#muDatabasesError");
  check(await listingError.isVisible(), "a failed listing is shown");
  const listingText = (await listingError.textContent()) || "";
  check(/could not be listed/.test(listingText) && /refused/i.test(listingText),
    `the failure names its cause (${listingText.trim()})`);
  check((await page.locator("#muNoDatabases").count()) === 0, "a failed listing is not shown as no databases");
  await page.screenshot({ path: path.join(artefacts, "multi-ui-closed-port.png"), fullPage: true });

  // Every button answers in the alert area, with the server's text or the page's own.
  const errorBox = page.locator("#muError");
  async function answerAfter(action, what) {
    await page.evaluate(() => {
      for (const id of ["muError", "muMessage"]) {
        const box = document.getElementById(id);
        box.textContent = ""; box.classList.add("d-none");
      }
    });
    await action();
    await page.waitForFunction(() => ["muError", "muMessage"].some((id) => {
      const box = document.getElementById(id);
      return !box.classList.contains("d-none") && box.textContent.trim() && !/Starting/.test(box.textContent);
    }), null, { timeout: 20000 });
    const shown = (await errorBox.isVisible()) ? await errorBox.textContent() : await page.textContent("#muMessage");
    check(shown.trim().length > 0, `${what} answers in the alert area (${shown.trim()})`);
    return shown;
  }
  const backup = await answerAfter(() => page.click("#muBackupForm button[type=submit]"), "Start backup");
  check(await errorBox.isVisible(), `a backup of an unreachable server is refused with its text (${backup})`);
  await page.evaluate(() => { document.getElementById("muDate").textContent = ""; });
  const noDate = await answerAfter(() => page.click("#muRestoreDateForm button[type=submit]"), "Restore selected");
  check(noDate === "Choose a backup date first.", "Restore selected without a date says so");
  const noDateAll = await answerAfter(() => page.click("#muRestoreAll"), "Restore all");
  check(noDateAll === "Choose a backup date first.", "Restore all without a date says so");
  const copy = await answerAfter(() => page.click("#muCopyRoles"), "Copy roles");
  check(await errorBox.isVisible(), `copying roles from an unreachable server is an error (${copy})`);
  const dump = await answerAfter(() => page.click("#muDumpRoles"), "Dump roles");
  check(await errorBox.isVisible(), `dumping roles of an unreachable server is an error (${dump})`);
  await page.evaluate(() => { document.getElementById("muRoleDumps").textContent = ""; });
  const noDump = await answerAfter(() => page.click("#muRestoreRoles"), "Restore roles");
  check(noDump === "Choose a roles dump.", "Restore roles without a dump says so");
  await page.screenshot({ path: path.join(artefacts, "multi-ui-answers.png"), fullPage: true });

  await page.goto(url + "/multi_ui?server_id=3&error=restore_server");
  const alert = page.locator("#muError:not(.d-none)");
  await alert.waitFor({ timeout: 15000 });
  check((await alert.textContent()).includes("same server"), "an error code is shown as an alert");
  check(scriptErrors.length === 0, `no script errors (${scriptErrors.join(" | ")})`);

  // Markup in any query value stays data inside the page's script block.
  const dialogs = [];
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  const hostile = encodeURIComponent("</script><script>alert(1)</script>");
  const hostileResp = await page.goto(`${url}/multi_ui?error=${hostile}&server_id=${hostile}&repository_id=${hostile}`);
  const html = await hostileResp.text();
  check(!html.includes("</script><script>alert"), "query values are escaped inside the script block");
  await page.waitForTimeout(500);
  check(dialogs.length === 0, `no dialog opens (${dialogs.join(" | ")})`);

  // The downloads go to the users the download routes let through: "clerk"
  // gets them for "crm", the one database it may work on, and is refused
  // "shop"; "viewer", without the backup right, has neither the page nor a file.
  const archiveOf = (db, file) => `${url}/download_ozk_file?` + new URLSearchParams({ file, database: db, server_id: "3" });
  const shopArchive = archiveOf("shop", "shop_2024-03-07_10-00-00.ozk");
  for (const [user, pass] of [["clerk", "Multi#Clerk1"], ["viewer", "Multi#Viewer1"]]) {
    const ctx = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
    const p = await ctx.newPage();
    await signIn(p, url, user, pass);
    await p.goto(url + "/multi_ui?server_id=3");
    const shop = await ctx.request.get(shopArchive, { maxRedirects: 0 });
    check(shop.status() !== 200 && (await shop.text()) !== "x", `${user}: the shop archive is refused (${shop.status()})`);
    if (user === "clerk") {
      await p.waitForFunction(() => document.querySelectorAll("#muFiles tbody tr").length > 0, null, { timeout: 15000 });
      check(JSON.stringify(await optionTexts(p, "#muFileDb")) === JSON.stringify(["crm"]), "clerk: only crm has backups to show");
      const link = p.locator("#muFiles tbody tr .qv-file-archive");
      check(await link.count() === 1, "clerk: the crm archive offers its download");
      const got = await ctx.request.get(new URL(await link.getAttribute("href"), url).href);
      check(got.status() === 200 && (await got.text()) === "x", `clerk: the crm archive downloads (${got.status()})`);
    } else {
      check(new URL(p.url()).pathname !== "/multi_ui", `viewer: the page is not shown (${new URL(p.url()).pathname})`);
      check(await p.locator(".qv-file-archive, .qv-file-sql").count() === 0, "viewer: no download is offered");
    }
    await ctx.close();
  }
} catch (e) {
  fail(e);
} finally {
  await stopServer(browser, run, "multi-ui-server-output.log");
}
finish();
