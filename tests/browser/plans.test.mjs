// Browser test of the plans page: the real program on a free port against
// the test PostgreSQL, Debian's Chromium driven by playwright-core, an
// administrator's session cookie signed with the test secret. A plan is
// added through the page's form, listed, disabled and enabled again, and
// deleted; screenshots are saved as artefacts.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no
// node_modules, no test database, no program).
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.QV_SOURCE_DIR || path.resolve(here, "..", "..");
const binary = process.env.QV_PROGRAM || "";
const artefacts = process.env.QV_ARTEFACT_DIR || path.join(os.tmpdir(), "qv-browser-artefacts");
const chromiumPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}

if (!fs.existsSync(chromiumPath)) skip(`no Chromium at ${chromiumPath}`);
if (!binary || !fs.existsSync(binary)) skip("program not built (QV_PROGRAM)");
for (const v of ["QUORV_TEST_PG_HOST", "QUORV_TEST_PG_PORT", "QUORV_TEST_PG_PASSWORD"]) {
  if (!process.env[v]) skip(`${v} not set`);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  skip("playwright-core not installed (npm ci in tests/browser)");
}

// ---- helpers ---------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

async function waitForHealth(url, child, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`program exited with ${child.exitCode}`);
    try {
      const r = await fetch(url + "/healthz");
      if (r.ok && (await r.text()) === "ok") return;
    } catch {}
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error("program did not answer /healthz");
}

const failures = [];
function check(cond, message) {
  if (cond) {
    console.log(`  ok   ${message}`);
  } else {
    console.log(`  FAIL ${message}`);
    failures.push(message);
  }
}

// ---- the installation ------------------------------------------------------

const base = fs.mkdtempSync(path.join(os.tmpdir(), "qv-browser-plans-"));
fs.symlinkSync(path.join(sourceDir, "templates"), path.join(base, "templates"));
fs.symlinkSync(path.join(sourceDir, "static"), path.join(base, "static"));
fs.mkdirSync(path.join(base, "logs"));

const port = await freePort();
const secret = "browser-test-secret-" + crypto.randomBytes(8).toString("hex");
const dbName = `qv_browser_plans_${process.pid}`;
const env = {
  ...process.env,
  QUORV_BASE_DIR: base,
  QUORV_DATA_DIR: path.join(base, "data"),
  QUORV_TEMP_DIR: path.join(base, "tmp"),
  QUORV_IGNORE_CONFIG_LOCAL: "1",
  QUORV_SERVER: process.env.QUORV_TEST_PG_HOST,
  QUORV_PG_PORT: process.env.QUORV_TEST_PG_PORT,
  QUORV_PGPASSWORD: process.env.QUORV_TEST_PG_PASSWORD,
  QUORV_DB_NAME: dbName,
  QUORV_SECRET_KEY: secret,
  QUORV_USERNAME: "admin",
  QUORV_PASSWORD: "Plans#Admin1",
  QUORV_SKIP_BACKGROUND: "1",
  QUORV_WAITRESS_HOST: "127.0.0.1",
  QUORV_WAITRESS_PORT: String(port),
};
delete env.QUORV_FERNET_KEY;
const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
let output = "";
child.stdout.on("data", (d) => (output += d));
child.stderr.on("data", (d) => (output += d));
const url = `http://127.0.0.1:${port}`;

let browser;
let exitCode = 0;
try {
  await waitForHealth(url, child, 60000);
  fs.mkdirSync(artefacts, { recursive: true });
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"] });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  // Signing in is the only way to a session; then the pages in English.
  await page.goto(url + "/");
  await page.fill("#username", "admin");
  await page.fill("#password", "Plans#Admin1");
  await Promise.all([page.waitForNavigation(), page.click("#loginSubmit")]);
  await page.goto(url + "/?lang=en");
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  // The editor's deliberate refusal below (400) is the only failed load allowed.
  page.on("console", (m) => { if (m.type() === "error" && !m.text().includes("status of 400")) consoleErrors.push(m.text()); });
  page.on("dialog", (d) => d.accept());

  console.log("/plans");
  let resp = await page.goto(url + "/plans");
  check(resp.status() === 200, "plans page answers 200");
  check(await page.locator("#plansEmpty").count() === 1, "an empty table says there are no plans");
  check((await page.locator("#appTimezone").textContent()).trim().length > 0, "the application time zone is shown");

  // Two plans through the add form; the listing is ordered by name.
  for (const [name, cron] of [["Zeta nightly", "30 2 * * *"], ["Alpha weekly", "0 3 * * 6"]]) {
    await page.locator("#planName").fill(name);
    await page.locator("#planCron").fill(cron);
    await page.locator("#planRetention").fill("14");
    await Promise.all([page.waitForLoadState("load"), page.locator("#addPlanButton").click()]);
  }
  const names = (await page.locator("#plansTable tbody .plan-name").allTextContents()).map((t) => t.trim());
  check(JSON.stringify(names) === JSON.stringify(["Alpha weekly", "Zeta nightly"]), `plans listed by name (${names.join(", ")})`);
  const zeta = page.locator("#plansTable tbody tr", { hasText: "Zeta nightly" });
  check((await zeta.textContent()).includes("14 dni"), "retention shown from the stored days");
  check((await zeta.locator(".plan-state").textContent()).trim() === "Enabled", "a new plan is enabled");
  await page.screenshot({ path: path.join(artefacts, "plans-list.png"), fullPage: true });

  // Disable, then enable again.
  await Promise.all([page.waitForLoadState("load"), zeta.locator(".plan-toggle").click()]);
  check((await page.locator("#plansTable tbody tr", { hasText: "Zeta nightly" }).locator(".plan-state").textContent()).trim() === "Disabled",
        "the toggle disables the plan");
  check((await page.locator("#plansTable tbody tr", { hasText: "Alpha weekly" }).locator(".plan-state").textContent()).trim() === "Enabled",
        "the other plan stays enabled");
  await page.screenshot({ path: path.join(artefacts, "plans-disabled.png"), fullPage: true });
  await Promise.all([page.waitForLoadState("load"),
    page.locator("#plansTable tbody tr", { hasText: "Zeta nightly" }).locator(".plan-toggle").click()]);
  check((await page.locator("#plansTable tbody tr", { hasText: "Zeta nightly" }).locator(".plan-state").textContent()).trim() === "Enabled",
        "a second toggle enables it again");

  // Delete after the confirmation.
  await Promise.all([page.waitForLoadState("load"),
    page.locator("#plansTable tbody tr", { hasText: "Alpha weekly" }).locator(".plan-delete").click()]);
  const left = (await page.locator("#plansTable tbody .plan-name").allTextContents()).map((t) => t.trim());
  check(JSON.stringify(left) === JSON.stringify(["Zeta nightly"]), `the deleted plan is gone (${left.join(", ")})`);
  const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  check(fits, "plans page fits the window width");

  // The plan editor: a registered server and repository, a weekly plan, then an edit.
  const { execFileSync } = await import("node:child_process");
  const psqlBin = fs.existsSync("/usr/lib/postgresql/15/bin/psql") ? "/usr/lib/postgresql/15/bin/psql" : "psql";
  const psql = (sqlText) => execFileSync(psqlBin, ["-h", process.env.QUORV_TEST_PG_HOST, "-p", process.env.QUORV_TEST_PG_PORT,
    "-U", "postgres", "-d", dbName, "-v", "ON_ERROR_STOP=1", "-Atc", sqlText],
    { env: { ...process.env, PGPASSWORD: process.env.QUORV_TEST_PG_PASSWORD } }).toString().trim();
  psql("INSERT INTO db_servers (name, engine, host, port, username) VALUES ('Prod', 'postgres', '127.0.0.1', 5432, 'postgres')");
  psql(`INSERT INTO repositories (name, path) VALUES ('Local', '${base}/repo')`);
  await page.goto(url + "/plans");
  await page.locator("#newPlanButton").click();
  await page.locator("#planEditor.show").waitFor();
  await page.locator("#peName").fill("Editor weekly");
  await page.locator("#peSave").click();
  await page.locator("#peError:not(.d-none)").waitFor();
  check((await page.locator("#peError").textContent()).includes("Wybierz co najmniej jeden serwer"),
        "the editor shows the refusal of a plan without servers");
  await page.locator(".pe-server").first().check();
  await page.locator(".pe-repo").first().check();
  await page.locator("#peSchedule").selectOption("weekly");
  await page.locator("#peTime").fill("23:45");
  await page.locator("#peWeekday").selectOption("4");
  await page.screenshot({ path: path.join(artefacts, "plans-editor.png"), fullPage: true });
  await Promise.all([page.waitForURL(url + "/plans"), page.waitForLoadState("load"), page.locator("#peSave").click()]);
  await page.locator("#plansTable tbody tr", { hasText: "Editor weekly" }).waitFor();
  const weekly = page.locator("#plansTable tbody tr", { hasText: "Editor weekly" });
  check((await weekly.textContent()).includes("23:45") && (await weekly.textContent()).includes("Prod"),
        "the saved plan is listed with its start time and server");
  check(psql("SELECT schedule_cron FROM backup_plans WHERE name='Editor weekly'") === "45 23 * * 4", "stored as the cron text 45 23 * * 4");
  await weekly.locator(".plan-edit").click();
  await page.locator("#planEditor.show").waitFor();
  check(await page.locator("#peName").inputValue() === "Editor weekly", "the editor reads the plan back");
  check(await page.locator("#peTime").inputValue() === "23:45", "the editor reads the time back");
  check(await page.locator("#peWeekday").inputValue() === "4", "the editor reads the weekday back");
  await page.locator("#peName").fill("Editor renamed");
  await Promise.all([page.waitForURL(url + "/plans"), page.waitForLoadState("load"), page.locator("#peSave").click()]);
  await page.locator("#plansTable tbody tr", { hasText: "Editor renamed" }).waitFor();
  check(psql("SELECT count(*) FROM backup_plans WHERE name='Editor renamed' AND schedule_cron='45 23 * * 4'") === "1",
        "the edit replaced the plan in place");

  // The page in Polish.
  await page.goto(url + "/?lang=pl");
  await page.goto(url + "/plans");
  check((await page.locator("#addPlanButton").textContent()).trim() === "Dodaj plan", "add button in Polish");
  await page.screenshot({ path: path.join(artefacts, "plans-pl.png"), fullPage: true });

  // Without a session the page leads to the sign-in page.
  const anon = await browser.newContext();
  const anonPage = await anon.newPage();
  await anonPage.goto(url + "/plans");
  check(new URL(anonPage.url()).pathname === "/", "without a session /plans leads to the sign-in page");
  await anon.close();

  check(consoleErrors.length === 0, `no script errors (${consoleErrors.join(" | ")})`);
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failures.push(String(e));
} finally {
  if (browser) await browser.close();
  child.kill("SIGTERM");
  await new Promise((r) => (child.exitCode !== null ? r() : child.on("exit", r)));
  fs.writeFileSync(path.join(artefacts, "program-output.log"), output);
  // Remove the test database.
  try {
    const { execFileSync } = await import("node:child_process");
    const psql = fs.existsSync("/usr/lib/postgresql/15/bin/psql") ? "/usr/lib/postgresql/15/bin/psql" : "psql";
    execFileSync(psql, ["-h", process.env.QUORV_TEST_PG_HOST, "-p", process.env.QUORV_TEST_PG_PORT, "-U", "postgres",
      "-d", "postgres", "-c", `DROP DATABASE IF EXISTS "${dbName}" WITH (FORCE)`],
      { env: { ...process.env, PGPASSWORD: process.env.QUORV_TEST_PG_PASSWORD }, stdio: "ignore" });
  } catch (e) {
    console.log(`warning: could not drop ${dbName}: ${e}`);
  }
  fs.rmSync(base, { recursive: true, force: true });
}
if (failures.length) {
  console.log(`${failures.length} check(s) failed; artefacts in ${artefacts}`);
  exitCode = 1;
} else {
  console.log(`all checks passed; screenshots in ${artefacts}`);
}
process.exit(exitCode);
