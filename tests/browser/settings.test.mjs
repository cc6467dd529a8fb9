// Browser test of the settings page: the real program against the test
// PostgreSQL, Debian's Chromium driven by playwright-core. A database server
// is tested and added through its form, shown with its live status, the
// application settings and the report branding are saved, and the client
// probe names its pg_dump; a delete of a server, a repository or a user
// asks with its name; screenshots are saved as artefacts.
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
  await page.locator("#probeServer").selectOption({ label: "Test PostgreSQL (PostgreSQL)" });
  await page.locator("#probeButton").click();
  await page.locator("#pgToolsAnswer.text-success").waitFor({ timeout: 20000 });
  check((await page.locator("#pgToolsAnswer").textContent()).includes("pg_dump"), "the probe shows the choice");
  await page.screenshot({ path: path.join(artefacts, "settings-branding-tools.png"), fullPage: true });

  // A delete asks with the name of what goes, in the page's language; a name
  // with quotes and markup stays text. A dismissed question keeps the row.
  const odd = `PG "A" <b>x</b> & 'y'`;
  psql(`INSERT INTO db_servers (name, engine, host, port, username) VALUES ('${odd.replace(/'/g, "''")}', 'postgres', '127.0.0.1', 1, 'u')`);
  psql(`INSERT INTO repositories (name, path, storage_type) VALUES ('Store <i>"B"</i>', '/nonexistent/qv', 'filesystem')`);
  await page.locator("#newUser").fill("clerk");
  await page.locator("#newPassword").fill("Clerk#Settings1");
  await page.locator("#newPassword2").fill("Clerk#Settings1");
  await Promise.all([page.waitForLoadState("load"), page.locator("#addUserForm button.btn-primary").click()]);
  const asked = [];
  page.on("dialog", async (d) => { asked.push(d.message()); await (asked.accept ? d.accept() : d.dismiss()); });
  async function question(table, name) {
    asked.length = 0;
    await page.locator(`#${table} tbody tr`, { hasText: name }).locator("button.btn-outline-danger").click();
    await page.waitForTimeout(300);
    return asked[0];
  }
  for (const lang of ["en", "pl"]) {
    await page.goto(`${url}/?lang=${lang}`);
    await page.goto(url + "/settings");
    const cases = [
      ["serversTable", "PG \"A\"", { en: `Delete server “${odd}”?`, pl: `Usunąć serwer „${odd}”?` }],
      ["reposTable", "Store", { en: 'Delete repository “Store <i>"B"</i>”?', pl: 'Usunąć repozytorium „Store <i>"B"</i>”?' }],
      ["usersTable", "clerk", { en: "Delete user “clerk”?", pl: "Usunąć użytkownika „clerk”?" }],
    ];
    for (const [table, hasText, texts] of cases) {
      const shown = await question(table, hasText);
      check(shown === texts[lang], `${table} ${lang}: the question names what goes (${shown})`);
    }
  }
  check(psql(`SELECT count(*) FROM db_servers WHERE name LIKE 'PG "A"%'`) === "1", "a dismissed delete keeps the server");
  asked.accept = true;
  await Promise.all([page.waitForNavigation(), question("serversTable", 'PG "A"')]);
  check(psql(`SELECT count(*) FROM db_servers WHERE name LIKE 'PG "A"%'`) === "0", "an accepted delete removes the server");
  await page.goto(`${url}/?lang=en`);

  check(consoleErrors.length === 0, `no script errors (${consoleErrors.join(" | ")})`);
} catch (e) {
  fail(e);
} finally {
  await stopProgram(browser, run, { base, dbName });
}
finish();
