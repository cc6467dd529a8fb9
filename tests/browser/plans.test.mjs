// Browser test of the plans page: the real program on a free port against
// the test PostgreSQL, Debian's Chromium driven by playwright-core, an
// administrator's session cookie signed with the test secret. A plan is
// added through the page's form, listed, disabled and enabled again, and
// deleted; screenshots are saved as artefacts.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no
// node_modules, no test database, no program).
import path from "node:path";
import {
  artefacts, check, fail, finish, launchBrowser, makeBase, prerequisites, psqlProgram, signIn, startProgram, stopProgram,
  waitForHealth,
} from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_PROGRAM", "program");

// ---- the installation ------------------------------------------------------

const base = makeBase("qv-browser-plans-");

const dbName = `qv_browser_plans_${process.pid}`;
const run = await startProgram(program, { base, dbName, password: "Plans#Admin1" });
const { child, url } = run;

let browser;
try {
  await waitForHealth(url, child, 60000);
  browser = await launchBrowser(chromium);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  // Signing in is the only way to a session; then the pages in English.
  await signIn(page, url, "admin", "Plans#Admin1");
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  // The editor's deliberate refusal below (400) is the only failed load allowed.
  page.on("console", (m) => { if (m.type() === "error" && !m.text().includes("status of 400")) consoleErrors.push(m.text()); });
  const dialogs = [];
  page.on("dialog", (d) => { dialogs.push(d.message()); d.accept(); });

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
  check(dialogs[dialogs.length - 1] === "Delete plan “Alpha weekly”?", `the question names the plan (${dialogs[dialogs.length - 1]})`);
  const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  check(fits, "plans page fits the window width");

  // The plan editor: a registered server and repository, a weekly plan, then an edit.
  const { execFileSync } = await import("node:child_process");
  const psql = (sqlText) => execFileSync(psqlProgram, ["-h", process.env.QUORV_TEST_PG_HOST, "-p", process.env.QUORV_TEST_PG_PORT,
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

  // The add form's cron: a repeating text is a cron plan, a text that cannot run is refused.
  await page.locator("#planName").fill("Quarter hours");
  await page.locator("#planCron").fill("*/15 * * * *");
  await Promise.all([page.waitForLoadState("load"), page.locator("#addPlanButton").click()]);
  const quarter = page.locator("#plansTable tbody tr", { hasText: "Quarter hours" });
  check((await quarter.locator(".plan-schedule").textContent()).includes("Cron expression"),
        `the typed cron sets the schedule (${(await quarter.locator(".plan-schedule").textContent()).trim()})`);
  check(psql("SELECT schedule_type || ' ' || schedule_cron FROM backup_plans WHERE name='Quarter hours'") === "cron */15 * * * *",
        "stored as a cron plan");
  await page.locator("#planName").fill("Never valid");
  await page.locator("#planCron").fill("99 * * * *");
  await Promise.all([page.waitForLoadState("load"), page.locator("#addPlanButton").click()]);
  check((await page.locator("#planError").textContent()).includes("Nieprawidłowa godzina harmonogramu"),
        "a cron that cannot run is refused with the editor's text");
  check(psql("SELECT count(*) FROM backup_plans WHERE name='Never valid'") === "0", "the refused plan is not stored");

  // The editor: no databases ticked is refused before anything is sent; the
  // only server of an engine is preselected as the test target.
  await page.goto(url + "/plans");
  await page.locator("#newPlanButton").click();
  await page.locator("#planEditor.show").waitFor();
  await page.locator("#peName").fill("Nothing chosen");
  await page.locator(".pe-server").first().check();
  await page.locator(".pe-repo").first().check();
  await page.locator("#peScopeSelected").check();
  await page.locator("#peSave").click();
  await page.locator("#peError:not(.d-none)").waitFor();
  check((await page.locator("#peError").textContent()).includes("Choose at least one database."),
        "the editor refuses a selection without databases");
  check(psql("SELECT count(*) FROM backup_plans WHERE name='Nothing chosen'") === "0", "nothing is stored");
  await page.locator("#peScopeAll").check();
  await page.locator("#peMode").selectOption("test_restore");
  const prodId = psql("SELECT id FROM db_servers WHERE name='Prod'");
  check(await page.locator(".pe-target[data-engine='postgres']").inputValue() === prodId,
        "the only PostgreSQL server is the preselected test target");
  await page.keyboard.press("Escape");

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
  fail(e);
} finally {
  await stopProgram(browser, run, { base, dbName });
}
finish();
