// Browser test of the reports page: a console with stored reports of two
// users (tests/browser/reports_server.cpp), Debian's Chromium driven by
// playwright-core. A user signed in through the form sees the own reports,
// filters them by kind, previews one (its CSV as a table, text shown as
// text) and opens its PDF inline.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no node_modules,
// no test database, no server program).
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.QV_SOURCE_DIR || path.resolve(here, "..", "..");
const serverProgram = process.env.QV_REPORTS_SERVER || "";
const artefacts = process.env.QV_ARTEFACT_DIR || path.join(os.tmpdir(), "qv-browser-artefacts");
const chromiumPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}
if (!fs.existsSync(chromiumPath)) skip(`no Chromium at ${chromiumPath}`);
if (!serverProgram || !fs.existsSync(serverProgram)) skip("reports server not built (QV_REPORTS_SERVER)");
for (const v of ["QUORV_TEST_PG_HOST", "QUORV_TEST_PG_PORT", "QUORV_TEST_PG_PASSWORD"]) {
  if (!process.env[v]) skip(`${v} not set`);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  skip("playwright-core not installed (npm ci in tests/browser)");
}

const failures = [];
function check(cond, message) {
  console.log(`  ${cond ? "ok  " : "FAIL"} ${message}`);
  if (!cond) failures.push(message);
}

const secret = "reports-browser-secret-" + crypto.randomBytes(8).toString("hex");
const child = spawn(serverProgram, [], {
  env: { ...process.env, QV_SOURCE_DIR: sourceDir, QV_SECRET: secret },
  stdio: ["ignore", "pipe", "pipe"],
});
let output = "";
child.stderr.on("data", (d) => (output += d));
const started = new Promise((resolve, reject) => {
  let text = "";
  child.stdout.on("data", (d) => {
    output += d;
    text += d;
    const port = /PORT (\d+)/.exec(text);
    if (port) resolve(Number(port[1]));
  });
  child.on("exit", (code) => reject(new Error(`server exited with ${code}: ${output}`)));
});

async function rowTitles(page) {
  return page.$$eval("#repRows tr td:nth-child(3)", (cells) => cells.map((c) => c.textContent));
}

let browser;
try {
  const port = await started;
  const url = `http://127.0.0.1:${port}`;
  fs.mkdirSync(artefacts, { recursive: true });
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"] });

  // A made-up session cookie opens nothing.
  const forged = await browser.newContext();
  await forged.addCookies([{ name: "session", value: "forged.value", url }]);
  const forgedPage = await forged.newPage();
  await forgedPage.goto(url + "/reports");
  check(new URL(forgedPage.url()).pathname === "/", "a forged cookie is sent to the sign-in page");
  await forged.close();

  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.goto(url + "/");
  await page.fill("#username", "ann");
  await page.fill("#password", "Ann#Reports1");
  await Promise.all([page.waitForNavigation(), page.click("#loginSubmit")]);
  await page.goto(url + "/?lang=en");
  const scriptErrors = [];
  page.on("pageerror", (e) => scriptErrors.push(String(e)));

  const resp = await page.goto(url + "/reports");
  check(resp.status() === 200, "reports page answers 200");
  await page.waitForFunction(() => document.querySelectorAll("#repRows tr").length === 2, null, { timeout: 15000 });
  const titles = await rowTitles(page);
  check(titles.includes("Restore of shop") && titles.includes("Backup of pg1"), "the own reports are listed");
  check(!titles.some((t) => t.includes("bob")), "another user's report is not listed");

  // Asking for bob's reports still lists only the own.
  await page.fill("#repUser", "bob");
  await page.click("#repApply");
  await page.waitForFunction(() => document.querySelectorAll("#repRows tr").length === 2, null, { timeout: 15000 });
  check((await rowTitles(page)).every((t) => !t.includes("bob")), "naming another user still lists only the own");
  await page.fill("#repUser", "");

  await page.selectOption("#repType", "restore");
  await page.click("#repApply");
  await page.waitForFunction(() => document.querySelectorAll("#repRows tr").length === 1, null, { timeout: 15000 });
  check((await rowTitles(page))[0] === "Restore of shop", "the kind filter leaves the restore report");
  await page.screenshot({ path: path.join(artefacts, "reports-list.png"), fullPage: true });

  await page.click("#repRows tr .rep-preview");
  await page.locator("#repPreview:not(.d-none)").waitFor({ timeout: 15000 });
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
  const answer = await Promise.race([pdfAnswer, new Promise((r) => setTimeout(() => r(null), 15000))]);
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
  console.log(`FAIL ${e.stack || e}`);
  failures.push(String(e));
} finally {
  if (browser) await browser.close();
  if (child.exitCode === null) {
    child.kill("SIGTERM");
    await new Promise((r) => (child.exitCode !== null ? r() : child.on("exit", r)));
  }
  try {
    fs.mkdirSync(artefacts, { recursive: true });
    fs.writeFileSync(path.join(artefacts, "reports-server-output.log"), output);
  } catch {}
}
if (failures.length) {
  console.log(`${failures.length} check(s) failed; artefacts in ${artefacts}`);
  process.exit(1);
}
console.log(`all checks passed; screenshots in ${artefacts}`);
process.exit(0);
