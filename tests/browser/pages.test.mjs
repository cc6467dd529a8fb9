// Browser test of the shell's pages: the real program on a free port against
// the test PostgreSQL, Debian's Chromium driven by playwright-core, signed
// in through the sign-in form as the configuration administrator,
// screenshots saved as artefacts.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no
// node_modules, no test database, no program).
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {
  artefacts, check, fail, finish, launchBrowser, makeBase, prerequisites, signIn, startProgram, stopProgram,
  waitForHealth,
} from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_PROGRAM", "program");

// ---- the installation ------------------------------------------------------

const base = makeBase("qv-browser-");
const now = new Date();
const pad = (n) => String(n).padStart(2, "0");
const stamp = (d) =>
  `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
const daysAgo = (n) => new Date(now.getTime() - n * 86400000);
const historyLines = ["Data,Typ,Baza,Plik,Status,Użytkownik"];
const dbs = ["sklep", "crm", "księgowość", "magazyn"];
for (let i = 0; i < 70; i++) {
  historyLines.push(
    [stamp(daysAgo(i * 3 + 1)), i % 4 === 0 ? "restore" : "backup", dbs[i % 4], `${dbs[i % 4]}_${i}.ozk`,
     i % 9 === 0 ? "ERROR" : "OK", i % 2 ? "anna" : "admin"].join(","));
}
historyLines.push([stamp(daysAgo(400)), "backup", "stara_baza", "old.ozk", "OK", "admin"].join(","));
fs.writeFileSync(path.join(base, "logs", "history.csv"), historyLines.join("\n") + "\n");
fs.writeFileSync(path.join(base, "release_notes.json"), JSON.stringify([
  { version: "1.0.44", date: "2026-12-01", title: "Reports and logs", changes: ["Audit filters on the logs page", "History table with column filters"] },
  { version: "1.0.43", date: "2026-11-10", changes: ["Faster start-up"] },
]));
fs.writeFileSync(path.join(base, "logs", "restore_error.log"), "2026-01-01 10:00:00 restore of crm failed: <disk full>\n");

const adminPassword = "Browser#Admin1-" + crypto.randomBytes(4).toString("hex");
const dbName = `qv_browser_${process.pid}`;
const run = await startProgram(program, { base, dbName, password: adminPassword });
const { child, url } = run;

let browser;
try {
  await waitForHealth(url, child, 60000);
  browser = await launchBrowser(chromium);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  // Signing in is the only way to a session (the server keeps its authority);
  // then the pages in English.
  await signIn(page, url, "admin", adminPassword);
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });

  console.log("/logs");
  let resp = await page.goto(url + "/logs");
  check(resp.status() === 200, "logs page answers 200");
  check((await page.locator("#appLog").textContent()).includes("START - Aplikacja Quorvane uruchomiona") ||
        (await page.locator("#appLog").textContent()).includes("Aplikacja Quorvane uruchomiona"),
        "application log shows the start records");
  check((await page.locator("#errorLog").textContent()).includes("restore of crm failed: <disk full>"),
        "error log shows restore_error.log, escaped as text");
  check(await page.locator("#auditTable thead th").count() === 6, "audit table has six columns");
  check(await page.locator("nav.navbar a.nav-link[href='/logs']").count() === 1, "navigation offers the logs page");
  const bootstrapLoaded = await page.evaluate(() => typeof window.bootstrap === "object");
  check(bootstrapLoaded, "Bootstrap script loaded from /static/vendor");
  const navBg = await page.locator("nav.navbar").evaluate((el) => getComputedStyle(el).backgroundColor);
  check(navBg !== "rgba(0, 0, 0, 0)", "styles applied to the navigation bar");
  const fits = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  check(await fits(), "logs page fits the window width");
  await page.screenshot({ path: path.join(artefacts, "logs-en.png"), fullPage: true });

  // The audit filter form keeps what was asked.
  await page.goto(url + "/logs?success=1&from=2026-01-01#audit");
  check(await page.locator("#fSuccess").inputValue() === "1", "audit filter keeps the outcome");
  check(await page.locator("#fFrom").inputValue() === "2026-01-01", "audit filter keeps the start date");

  console.log("/history_html");
  resp = await page.goto(url + "/history_html");
  check(resp.status() === 200, "history page answers 200");
  const heads = await page.locator("#historyTable thead tr:first-child th").allTextContents();
  check(JSON.stringify(heads.map((h) => h.trim())) === JSON.stringify(["Date", "Type", "Database", "File", "Status", "User"]),
        `English headings (${heads.join(", ")})`);
  check(await page.locator("#historyTable tbody tr").count() === 70, "records of the last 365 days only (70 of 71)");
  check(await page.locator("#historyTable tbody tr:visible").count() === 50, "first page shows 50 rows");
  await page.locator("select[data-col='2']").selectOption("crm");
  const crmRows = await page.locator("#historyTable tbody tr:visible").count();
  check(crmRows > 0 && crmRows < 50, `column filter narrows the table (${crmRows} rows)`);
  const dbCells = await page.locator("#historyTable tbody tr:visible td:nth-child(3)").allTextContents();
  check(dbCells.every((c) => c === "crm"), "filtered rows all name the chosen database");
  await page.locator("select[data-col='2']").selectOption("");
  await page.locator("#historyTable thead tr:first-child th[data-col='2']").click();
  const sorted = await page.locator("#historyTable tbody tr:visible td:nth-child(3)").allTextContents();
  check(sorted[0] === "crm", "clicking a heading sorts the column");
  await page.screenshot({ path: path.join(artefacts, "history-en.png"), fullPage: true });

  // Language switch: the session's language changes and the page follows.
  const switched = page.waitForResponse((r) => r.url().endsWith("/api/set_language"));
  await page.locator("#qvLangPl").click();
  const setLang = await switched;
  check(setLang.status() === 200, "language switch stores the choice");
  await page.waitForLoadState("load");
  await page.waitForFunction(() => document.documentElement.lang === "pl");
  const headsPl = await page.locator("#historyTable thead tr:first-child th").allTextContents();
  check(JSON.stringify(headsPl.map((h) => h.trim())) === JSON.stringify(["Data", "Typ", "Baza danych", "Plik", "Status", "Użytkownik"]),
        `Polish headings after the switch (${headsPl.join(", ")})`);
  check((await page.locator("h1").textContent()).includes("Historia operacji"), "page title in Polish");
  await page.screenshot({ path: path.join(artefacts, "history-pl.png"), fullPage: true });
  await page.goto(url + "/logs");
  check((await page.locator("h1").first().textContent()).trim() === "Logi", "logs page in Polish after the switch");
  check(await fits(), "Polish logs page fits the window width");
  await page.screenshot({ path: path.join(artefacts, "logs-pl.png"), fullPage: true });

  // General pages in the shared frame.
  resp = await page.goto(url + "/changelog");
  check(resp.status() === 200, "changelog answers 200");
  check(await page.locator("section.card").count() === 2, "changelog lists both releases in file order");
  await page.screenshot({ path: path.join(artefacts, "changelog-pl.png"), fullPage: true });
  resp = await page.goto(url + "/connections_ui");
  check(resp.status() === 200, "the connections page answers 200 in the shared frame");
  check(await page.locator("#qvUserMenu").count() === 1, "the connections page has the shared navigation");
  await page.screenshot({ path: path.join(artefacts, "connections-pl.png") });
  resp = await page.goto(url + "/documentation");
  check(new URL(page.url()).pathname === "/static/docs/index.html", "documentation opens the static start page");

  // Without a session the pages send the browser to the sign-in page, the
  // pages of later features too.
  const anon = await browser.newContext();
  const anonPage = await anon.newPage();
  await anonPage.goto(url + "/history_html");
  check(new URL(anonPage.url()).pathname === "/", "without a session /history_html leads to the sign-in page");
  await anonPage.goto(url + "/dashboard");
  check(new URL(anonPage.url()).pathname === "/", "without a session /dashboard leads to the sign-in page");
  check(await anonPage.locator("#loginSubmit").count() === 1, "the sign-in form is shown");
  await anon.close();

  // The user menu opens and signs out, on a desktop and on a phone.
  const widths = [
    { name: "desktop", viewport: { width: 1400, height: 900 } },
    { name: "phone", viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
  ];
  for (const w of widths) {
    const ctx = await browser.newContext({ viewport: w.viewport, isMobile: !!w.isMobile, hasTouch: !!w.hasTouch });
    const p = await ctx.newPage();
    await signIn(p, url, "admin", adminPassword);
    const errors = [];
    p.on("pageerror", (e) => errors.push(String(e)));
    await p.goto(url + "/logs");
    const toggler = p.locator("nav .navbar-toggler");
    if (await toggler.isVisible()) {
      await toggler.click();
      await p.locator("#qvNav.show").waitFor({ state: "visible", timeout: 5000 });
    }
    const menuButton = p.locator("#qvUserMenu");
    await menuButton.click();
    const logout = p.locator(".qv-menu .dropdown-menu a[href='/logout']");
    let opened = true;
    try {
      await logout.waitFor({ state: "visible", timeout: 5000 });
    } catch {
      opened = false;
    }
    check(opened, `${w.name}: the user menu opens`);
    check(await menuButton.getAttribute("aria-expanded") === "true", `${w.name}: the menu button says it is open`);
    check(await p.locator(".qv-menu a[href='/changelog']").isVisible(), `${w.name}: the menu offers the changelog`);
    await p.screenshot({ path: path.join(artefacts, `user-menu-${w.name}.png`) });
    if (opened) {
      // A click elsewhere closes it; a second open leads to the sign-out.
      await p.locator("main").click({ position: { x: 5, y: 5 } });
      check(!(await logout.isVisible()), `${w.name}: a click elsewhere closes the menu`);
      await menuButton.click();
      await Promise.all([p.waitForURL((u) => new URL(u).pathname === "/"), logout.click()]);
      check(new URL(p.url()).pathname === "/", `${w.name}: "Log out" leads to the sign-in page`);
      const me = await p.evaluate(async () => (await fetch("/api/me")).status);
      check(me === 401, `${w.name}: signed out after "Log out" (/api/me ${me})`);
    }
    check(errors.length === 0, `${w.name}: no script errors (${errors.join(" | ")})`);

    // The 404 page of the shared layout fits the window.
    const missing = await p.goto(url + "/no-such-page");
    check(missing.status() === 404, `${w.name}: /no-such-page answers 404`);
    check(await p.locator(".qv-error").count() === 1 && await p.locator("nav.navbar").count() === 1,
          `${w.name}: the 404 page is in the shared layout`);
    const bg = await p.locator("nav.navbar").evaluate((el) => getComputedStyle(el).backgroundColor);
    check(bg !== "rgba(0, 0, 0, 0)", `${w.name}: the 404 page is styled`);
    check(await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
          `${w.name}: the 404 page fits the window width`);
    await p.screenshot({ path: path.join(artefacts, `not-found-${w.name}.png`), fullPage: true });
    await ctx.close();
  }

  check(consoleErrors.length === 0, `no script errors (${consoleErrors.join(" | ")})`);
} catch (e) {
  fail(e);
} finally {
  await stopProgram(browser, run, { base, dbName });
}
finish();
