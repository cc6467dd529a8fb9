// Browser test of the dashboard and the charts page: a console with a chart
// cache of two databases (tests/browser/dashboard_server.cpp), Debian's
// Chromium driven by playwright-core. Both pages draw their charts, the
// size drop is drawn red, and dismissing an alert removes it for good.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no node_modules,
// no test database, no server program).
import path from "node:path";
import { artefacts, check, fail, finish, launchBrowser, prerequisites, signIn, startServer, stopServer } from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_DASHBOARD_SERVER", "dashboard server");
const run = startServer(program, "dashboard-browser-secret-");
const RED = "#dc3545";

// Per drawn canvas: its database and the colours of its size points.
async function drawnCharts(page) {
  return page.$$eval("#qvCharts canvas", (canvases) => canvases.map((c) => {
    const chart = window.Chart && window.Chart.getChart(c);
    return { db: c.getAttribute("data-chart-db"), colors: chart ? chart.data.datasets[0].pointBackgroundColor : null };
  }));
}

let browser;
try {
  const { port } = await run.started;
  const url = `http://127.0.0.1:${port}`;
  browser = await launchBrowser(chromium);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  page.on("response", (r) => { if (r.status() >= 500) consoleErrors.push(`${r.status()} ${r.url()}`); });
  await signIn(page, url, "root", "Root#Dash1");

  let resp = await page.goto(url + "/dashboard");
  check(resp.status() === 200, "the dashboard answers 200");
  await page.waitForSelector("#qvCharts[data-drawn='1']", { timeout: 15000 });
  let charts = await drawnCharts(page);
  check(charts.length === 2 && charts.every((c) => Array.isArray(c.colors)), "the dashboard draws both charts");
  const shop = charts.find((c) => c.db === "shop");
  check(shop && shop.colors[2] === RED && shop.colors[0] !== RED, "the size drop of shop is red, the others are not");
  check((await page.locator("[data-alert][data-db='crm'][data-kind='stale']").count()) === 1, "crm's stale backup raises an alert");
  check((await page.locator("#dbScoreValue").textContent()).trim().length > 0, "the recovery score is shown");
  await page.screenshot({ path: path.join(artefacts, "dashboard-1280.png"), fullPage: true });

  await page.click("[data-alert][data-db='crm'][data-kind='stale'] [data-dismiss-alert]");
  await page.waitForFunction(() => !document.querySelector("[data-alert][data-db='crm'][data-kind='stale']"), null, { timeout: 15000 });
  check(true, "dismissing removes the alert at once");
  await page.reload();
  check((await page.locator("[data-alert][data-db='crm'][data-kind='stale']").count()) === 0, "the dismissed alert stays away after a reload");
  check((await page.locator("[data-alert][data-db='shop'][data-kind='size_drop']").count()) === 1, "the other alert stays");

  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForSelector("#qvCharts[data-drawn='1']", { timeout: 15000 });
  await page.screenshot({ path: path.join(artefacts, "dashboard-390.png"), fullPage: true });
  const dashWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  check(dashWidth <= 390, `the dashboard with alerts and charts fits 390 px (${dashWidth})`);
  check((await page.locator("[data-alert][data-kind='size_drop']").first().innerText()).includes("Backup size dropped"),
        "an alert's kind reads as words");

  await page.setViewportSize({ width: 1280, height: 900 });
  resp = await page.goto(url + "/charts");
  check(resp.status() === 200, "the charts page answers 200");
  await page.waitForSelector("#qvCharts[data-drawn='1']", { timeout: 15000 });
  charts = await drawnCharts(page);
  check(charts.length === 2, "the charts page draws both databases");
  const shopChart = charts.find((c) => c.db === "shop");
  check(shopChart && shopChart.colors[2] === RED, "the charts page draws the anomaly red");
  await page.screenshot({ path: path.join(artefacts, "charts-1280.png"), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(artefacts, "charts-390.png"), fullPage: true });
  const chartsWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  check(chartsWidth <= 390, `the charts page fits 390 px (${chartsWidth})`);
  await page.click("#chRefresh");
  await page.waitForFunction(() => !document.getElementById("chMessage").classList.contains("d-none"), null, { timeout: 15000 });
  check((await page.locator("#chMessage").textContent()).includes("Odświeżanie cache wykresów"), "the refresh button starts a rebuild");

  check(consoleErrors.length === 0, `no console errors (${consoleErrors.join("; ")})`);
} catch (e) {
  fail(e);
} finally {
  await stopServer(browser, run, "dashboard-server-output.log");
}
finish();
