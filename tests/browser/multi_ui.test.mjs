// Browser test of the multi-operation page: a console with one server and
// one local repository (tests/browser/multi_ui_server.cpp), Debian's
// Chromium driven by playwright-core. The page shows the server, its
// backup dates, its databases and the backup files of a chosen database,
// all filled from the catalogue API, and an error code as an alert.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no node_modules,
// no test database, no server program).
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
  check((await optionTexts(page, "#muServer")).some((t) => t.startsWith("Old (postgres")), "the server is offered");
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
  await page.locator("#muFiles tbody tr").first().locator("button").first().click();
  check(await page.locator("#muTargetBtn").isEnabled(), "choosing a file offers the restore into a target");
  await page.waitForFunction(() => document.getElementById("muStatus").textContent !== null, null, { timeout: 15000 });
  await page.screenshot({ path: path.join(artefacts, "multi-ui.png"), fullPage: true });

  await page.click("#muRestoreAll");
  const startedBox = page.locator("#muMessage:not(.d-none)");
  await startedBox.waitFor({ timeout: 15000 });
  check((await startedBox.textContent()) === "Restore operation started. Watch the monitor below.",
    "starting a date restore shows the started text");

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
} catch (e) {
  fail(e);
} finally {
  await stopServer(browser, run, "multi-ui-server-output.log");
}
finish();
