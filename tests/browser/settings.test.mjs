// Browser test of the settings page: the real program against the test
// PostgreSQL, Debian's Chromium driven by playwright-core. A database server
// is tested and added through its form, shown with its live status, the
// application settings and the report branding are saved, and the client
// probe names its pg_dump; screenshots are saved as artefacts.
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

const base = makeBase("qv-browser-settings-");
const dbName = `qv_browser_settings_${process.pid}`;
const run = await startProgram(program, { base, dbName, password: "Settings#Admin1" });
const { child, url } = run;
const pgUser = process.env.QUORV_TEST_PG_USER || "postgres";

function psql(sql) {
  return execFileSync(psqlProgram, ["-X", "-At", "-h", process.env.QUORV_TEST_PG_HOST, "-p", process.env.QUORV_TEST_PG_PORT,
    "-U", pgUser, "-d", dbName, "-c", sql], { env: { ...process.env, PGPASSWORD: process.env.QUORV_TEST_PG_PASSWORD } })
    .toString().trim();
}

let browser;
try {
  await waitForHealth(url, child, 60000);
  browser = await launchBrowser(chromium);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await signIn(page, url, "admin", "Settings#Admin1");
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });

  console.log("/settings");
  const resp = await page.goto(url + "/settings");
  check(resp.status() === 200, "settings page answers 200");

  // The test button first, with a wrong password: the adapter's refusal is shown.
  await page.locator("#srvName").fill("Test PostgreSQL");
  await page.locator("#srvEngine").selectOption("postgres");
  await page.locator("#srvHost").fill(process.env.QUORV_TEST_PG_HOST);
  await page.locator("#srvPort").fill(process.env.QUORV_TEST_PG_PORT);
  await page.locator("#srvUser").fill(pgUser);
  await page.locator("#srvPassword").fill("not-the-password");
  await page.locator("#testServerButton").click();
  await page.locator("#testServerAnswer.text-danger").waitFor({ timeout: 20000 });
  check((await page.locator("#testServerAnswer").textContent()).startsWith("❌ "), "a refused login is shown as an error");

  // Then the right password: the success text.
  await page.locator("#srvPassword").fill(process.env.QUORV_TEST_PG_PASSWORD || "");
  await page.locator("#testServerButton").click();
  await page.locator("#testServerAnswer.text-success").waitFor({ timeout: 20000 });
  check((await page.locator("#testServerAnswer").textContent()).trim() === "✅ Połączenie z serwerem bazy danych działa poprawnie.",
        "the test answer is shown beside the form");
  await page.screenshot({ path: path.join(artefacts, "settings-server-test.png"), fullPage: true });

  // Adding it lists it as online; the password field comes back empty.
  await Promise.all([page.waitForLoadState("load"), page.locator("#addServerButton").click()]);
  const row = page.locator("#serversTable tbody tr", { hasText: "Test PostgreSQL" });
  check(await row.count() === 1, "the added server is listed");
  check((await row.locator(".server-status").textContent()).trim() === "🟢 Online", "the added server is online");
  check(await page.locator("#srvPassword").inputValue() === "", "the password field is empty");
  check(psql("SELECT count(*) FROM db_servers WHERE name='Test PostgreSQL'") === "1", "the server is stored");
  check(!(await page.content()).includes(process.env.QUORV_TEST_PG_PASSWORD || "\u0000none"), "the password is not on the page");
  await page.screenshot({ path: path.join(artefacts, "settings-servers.png"), fullPage: true });

  // The application settings form stores and shows a Gotify token as the mask.
  await page.locator("#setGotifyToken").fill("browser-token-1");
  await Promise.all([page.waitForURL(url + "/settings"), page.locator("#saveSettingsButton").click()]);
  check(await page.locator("#setGotifyToken").inputValue() === "(ustawione)", "the stored token is shown masked");
  check(!(await page.content()).includes("browser-token-1"), "the token is not on the page");
  await page.screenshot({ path: path.join(artefacts, "settings-app.png"), fullPage: true });

  // Report branding is saved in the background and its answer shown; the
  // client probe names the pg_dump the added server would be backed up with.
  await page.locator("#brandHeader").fill("Browser Reports");
  await page.locator("#saveBrandingButton").click();
  await page.locator("#brandingAnswer.text-success").waitFor({ timeout: 20000 });
  check((await page.locator("#brandingAnswer").textContent()).trim() === "Ustawienia raportów zapisane", "the branding answer is shown");
  check(psql("SELECT count(*) FROM settings WHERE key='report_content_json'") === "1", "the report layout is stored");
  await page.locator("#probeServer").selectOption({ label: "Test PostgreSQL (postgres)" });
  await page.locator("#probeButton").click();
  await page.locator("#pgToolsAnswer.text-success").waitFor({ timeout: 20000 });
  check((await page.locator("#pgToolsAnswer").textContent()).includes("pg_dump"), "the probe shows the choice");
  await page.screenshot({ path: path.join(artefacts, "settings-branding-tools.png"), fullPage: true });

  check(consoleErrors.length === 0, `no script errors (${consoleErrors.join(" | ")})`);
} catch (e) {
  fail(e);
} finally {
  await stopProgram(browser, run, { base, dbName });
}
finish();
