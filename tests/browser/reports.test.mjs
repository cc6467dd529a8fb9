// Browser test of the reports page: a console with stored reports of two
// users (tests/browser/reports_server.cpp), Debian's Chromium driven by
// playwright-core. A user signed in through the form sees the own reports,
// filters them by kind, previews one (its CSV as a table, text shown as
// text) and opens its PDF inline.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no node_modules,
// no test database, no server program).
import path from "node:path";
import { artefacts, check, fail, finish, launchBrowser, prerequisites, signIn, startServer, stopServer } from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_REPORTS_SERVER", "reports server");

const run = startServer(program, "reports-browser-secret-");

// How long a step may wait for its condition: a loaded machine makes the
// page slower, never wrong.
const patience = 120000;

// Applies the filter form and waits for the answer to the list it asked
// for (the list before it may already show the awaited number of rows).
async function applyFilters(page) {
  const answered = page.waitForResponse((r) => r.url().includes("/api/reports?"), { timeout: patience });
  await page.click("#repApply");
  await answered;
}

async function rowTitles(page) {
  return page.$$eval("#repRows tr td:nth-child(3)", (cells) => cells.map((c) => c.textContent));
}

let browser;
try {
  const { port } = await run.started;
  const url = `http://127.0.0.1:${port}`;
  browser = await launchBrowser(chromium);

  // A made-up session cookie opens nothing.
  const forged = await browser.newContext();
  await forged.addCookies([{ name: "session", value: "forged.value", url }]);
  const forgedPage = await forged.newPage();
  await forgedPage.goto(url + "/reports");
  check(new URL(forgedPage.url()).pathname === "/", "a forged cookie is sent to the sign-in page");
  await forged.close();

  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  context.setDefaultTimeout(patience);
  context.setDefaultNavigationTimeout(patience);
  const page = await context.newPage();
  await signIn(page, url, "ann", "Ann#Reports1");
  const scriptErrors = [];
  page.on("pageerror", (e) => scriptErrors.push(String(e)));

  const resp = await page.goto(url + "/reports");
  check(resp.status() === 200, "reports page answers 200");
  await page.waitForFunction(() => document.querySelectorAll("#repRows tr").length === 2, null, { timeout: patience });
  const titles = await rowTitles(page);
  check(titles.includes("Restore of shop") && titles.includes("Backup of pg1"), "the own reports are listed");
  check(!titles.some((t) => t.includes("bob")), "another user's report is not listed");

  // Asking for bob's reports still lists only the own.
  await page.fill("#repUser", "bob");
  await applyFilters(page);
  await page.waitForFunction(() => document.querySelectorAll("#repRows tr").length === 2, null, { timeout: patience });
  check((await rowTitles(page)).every((t) => !t.includes("bob")), "naming another user still lists only the own");
  await page.fill("#repUser", "");

  await page.selectOption("#repType", "restore");
  await applyFilters(page);
  await page.waitForFunction(() => document.querySelectorAll("#repRows tr").length === 1, null, { timeout: patience });
  check((await rowTitles(page))[0] === "Restore of shop", "the kind filter leaves the restore report");
  await page.screenshot({ path: path.join(artefacts, "reports-list.png"), fullPage: true });

  await page.click("#repRows tr .rep-preview");
  await page.locator("#repPreview:not(.d-none)").waitFor({ timeout: patience });
  const headers = await page.$$eval("#repPreviewTable thead th", (c) => c.map((x) => x.textContent));
  check(JSON.stringify(headers) === JSON.stringify(["Repository", "Target database", "Status"]), "the preview shows the CSV headers");
  const cells = await page.$$eval("#repPreviewTable tbody td", (c) => c.map((x) => x.textContent));
  check(cells.includes("shop_copy") && cells.includes("<b>bold</b>"), "the preview shows the CSV rows, markup as text");
  check((await page.locator("#repPreviewTable b").count()) === 0, "no markup from the CSV reaches the page");
  check(await page.locator("#repPreviewPdf").isVisible(), "the preview offers the PDF");
  await page.screenshot({ path: path.join(artefacts, "reports-preview.png"), fullPage: true });

  // Opening the PDF: a new tab whose answer is the PDF, inline.
  const pdfAnswer = new Promise((resolve) => {
    context.on("response", (r) => {
      if (r.url().includes("/download?format=pdf&inline=1")) resolve(r);
    });
  });
  await page.click("#repPreviewPdf");
  const answer = await Promise.race([pdfAnswer, new Promise((r) => setTimeout(() => r(null), patience))]);
  check(answer !== null, "the PDF is requested when opened");
  if (answer) {
    const h = answer.headers();
    check(answer.status() === 200, "the PDF answers 200");
    check(h["content-type"] === "application/pdf", "the PDF is sent as application/pdf");
    check(h["content-disposition"] === 'inline; filename="raport_restore_1.pdf"', `the PDF is shown inline (${h["content-disposition"]})`);
    check(h["x-content-type-options"] === "nosniff", "the PDF carries nosniff");
    check(h["cache-control"] === "private, max-age=60", "the PDF may be kept privately for a minute");
  }
  check(scriptErrors.length === 0, `no script errors (${scriptErrors.join(" | ")})`);
} catch (e) {
  fail(e);
} finally {
  await stopServer(browser, run, "reports-server-output.log");
}
finish();
