// Browser test of the operations monitor: a console with one running job
// (tests/browser/operations_server.cpp), Debian's Chromium driven by
// playwright-core. The page shows the job with its progress, phase and log;
// Stop ends the job and its child process, and the job moves to the
// recently finished list and, without a reload, to the history as
// cancelled. A backup plan stopped during its second database reads as
// stopped, with its first database OK and the second stopped, never as an
// error.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no node_modules,
// no test database, no server program).
import path from "node:path";
import { alive, artefacts, check, fail, finish, launchBrowser, prerequisites, signIn, startServer, stopServer } from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_OPERATIONS_SERVER", "operations server");

const run = startServer(program, "ops-browser-secret-", { pid: /CHILD (\d+)/ });

let browser;
try {
  const { port, pid } = await run.started;
  const url = `http://127.0.0.1:${port}`;
  browser = await launchBrowser(chromium);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  // Signing in is the only way to a session; then the pages in English.
  await signIn(page, url, "admin", "Ops#Admin1");
  const scriptErrors = [];
  page.on("pageerror", (e) => scriptErrors.push(String(e)));
  page.on("dialog", (d) => d.accept());

  const resp = await page.goto(url + "/operations");
  check(resp.status() === 200, "operations page answers 200");
  const card = page.locator("#opsRunning .qv-job[data-job-id='browser-demo']");
  await card.waitFor({ timeout: 15000 });
  check((await card.locator("strong").textContent()) === "Backup shop", "the running job is shown with its label");
  await page.waitForFunction(() => {
    const c = document.querySelector("#opsRunning .qv-job .qv-job-message");
    return c && c.textContent === "Backing up shop";
  }, null, { timeout: 15000 });
  check((await card.locator(".progress").getAttribute("aria-valuenow")) !== null, "the job shows a progress bar");
  check((await card.textContent()).includes("Phase: dump"), "the job shows its phase");
  check((await card.locator("pre.qv-log").textContent()).includes("dump step"), "the job shows its last log lines");
  check((await page.locator("#opsRunning b").count()) === 0, "text from the job is shown as text, not markup");
  check(await page.locator("#opsStopAll").isEnabled(), "Stop all is offered while a job runs");
  check(alive(pid), "the job's child process runs");
  await page.screenshot({ path: path.join(artefacts, "operations-running.png"), fullPage: true });

  // The plan's card: its name once although the server has the same name,
  // and one figure for its bar and the bar's text.
  const planCard = page.locator("#opsRunning .qv-job[data-job-id='plan-5-browser']");
  await page.waitForFunction(() => {
    const c = document.querySelector("#opsRunning .qv-job[data-job-id='plan-5-browser']");
    return c && /bigdemo/.test(c.textContent);
  }, null, { timeout: 15000 });
  const planTitle = await planCard.locator("strong").evaluate((s) => s.parentNode.firstChild.textContent + "|" + s.parentNode.children.length);
  check(planTitle === "Local PG|2", `the plan's card names its server once (${planTitle})`);
  const bar = await planCard.locator(".progress").evaluate((b) => [b.getAttribute("aria-valuenow"), b.firstChild.textContent, b.firstChild.style.width]);
  check(Number(bar[0]) > 0 && bar[1] === bar[0] + "%" && bar[2] === bar[0] + "%", `the plan's bar shows the figure its text says (${bar.join(" ")})`);
  await planCard.locator("button.qv-stop").click();
  // The run ends at once when stopped: its card leaves "Stopping…" at once too.
  await page.locator("#opsRunning [data-job-id='plan-5-browser']").waitFor({ state: "detached", timeout: 3000 });
  const planRow = page.locator("#opsRecent tr[data-job-id='plan-5-browser']");
  await planRow.waitFor({ timeout: 15000 });
  check((await planRow.locator(".badge").textContent()) === "cancelled", "the stopped plan is listed as cancelled");
  await planRow.locator("[data-details]").click();
  await page.locator("#opsDetail:not(.d-none)").waitFor({ timeout: 15000 });
  const planSummary = await page.locator("#opsDetailSummary").textContent();
  check(planSummary.includes("Plan Local PG stopped (OK: 1, errors: 0, stopped: 1)"), `the plan's details say it was stopped and what it did (${planSummary})`);
  const headings = await page.locator("#opsDetailRows thead th").allTextContents();
  const resultRows = await page.locator("#opsDetailRows tbody tr").evaluateAll((rows) => rows.map((r) => Array.from(r.cells, (c) => c.textContent)));
  const [dbAt, statusAt] = [headings.indexOf("Database"), headings.indexOf("Status")];
  const statusOf = Object.fromEntries(resultRows.map((cells) => [cells[dbAt], cells[statusAt]]));
  check(resultRows.length === 2 && statusOf.orders === "OK" && statusOf.bigdemo === "Stopped",
    `the first database is OK, the second stopped (${headings.join(" | ")}: ${JSON.stringify(resultRows)})`);
  check(!resultRows.flat().some((c) => /ERROR|CANCELLED/.test(c)), "no result row reads as an error");
  await page.screenshot({ path: path.join(artefacts, "operations-plan-stopped.png"), fullPage: true });
  await page.locator("#opsDetailClose").click();

  await card.locator("button.qv-stop").click();
  await page.locator("#opsRunning [data-job-id='browser-demo']").waitFor({ state: "detached", timeout: 15000 });
  const recent = page.locator("#opsRecent tr[data-job-id='browser-demo']");
  await recent.waitFor({ timeout: 15000 });
  check((await recent.locator(".badge").textContent()) === "cancelled", "the stopped job is listed as cancelled");
  check(!alive(pid), "the job's child process is gone");
  check(!(await page.locator("#opsStopAll").isEnabled()), "Stop all is off when nothing runs");
  // The history follows without a reload: both stopped runs are listed there
  // as cancelled, with their type in words.
  for (const [id, kind] of [["browser-demo", "Backup"], ["plan-5-browser", null]]) {
    const entry = page.locator(`#opsHistoryTable tbody tr[data-job-id='${id}']`);
    await entry.waitFor({ timeout: 15000 });
    const cells = await entry.locator("td").allTextContents();
    check(cells[2] === "cancelled" && (kind === null || cells[1] === kind) && await entry.isVisible(),
      `the history lists ${id} once stopped, before any reload (${cells.join(" | ")})`);
  }
  check(await page.locator("#opsHistoryEmpty").isHidden(), "the history no longer says it is empty");

  await recent.locator("[data-details]").click();
  await page.locator("#opsDetail:not(.d-none)").waitFor({ timeout: 15000 });
  const log = await page.locator("#opsDetailLog").textContent();
  check(log.includes("dump step 1"), "the detail view shows the job's whole log");
  check((await page.locator("#opsDetailTitle").textContent()).includes("cancelled"), "the detail view names the final status");
  // The details open right under their own row, and stay there while the list refreshes.
  const underRow = () => page.evaluate(() => {
    const holder = document.getElementById("opsDetailRow");
    const prev = holder && holder.previousElementSibling;
    return !!(holder && holder.contains(document.getElementById("opsDetail")) && prev &&
              prev.querySelector("[data-details]") && prev.querySelector("[data-details]").getAttribute("data-details"));
  });
  check(await underRow(), "the details panel opens under the row it belongs to");
  await page.waitForTimeout(4500);
  check(await underRow() && await page.locator("#opsDetail:not(.d-none)").isVisible(), "the details stay open under their row across a refresh");
  await page.screenshot({ path: path.join(artefacts, "operations-stopped.png"), fullPage: true });

  // The history table after a reload: the job's type and server, and a
  // status badge that is visible (a coloured background) and carries its
  // sign, in the table and in the recent list alike.
  await page.goto(url + "/operations");
  const stored = page.locator("#opsHistoryTable tr[data-job-id='browser-demo']");
  await stored.waitFor({ timeout: 15000 });
  const cells = await stored.locator("td").allTextContents();
  check(cells[1] === "Backup" && cells[3] === "Main server", `the history row names type and server (${cells.join(" | ")})`);
  check(await stored.locator("td[data-kind='backup']").count() === 1, "the type keeps its code for scripts");
  for (const badge of [stored.locator(".badge"), page.locator("#opsRecent tr[data-job-id='browser-demo'] .badge")]) {
    await badge.waitFor({ timeout: 15000 });
    const look = await badge.evaluate((b) => {
      const st = getComputedStyle(b);
      return { bg: st.backgroundColor, fg: st.color, sign: getComputedStyle(b, "::before").content };
    });
    check(!["rgba(0, 0, 0, 0)", "rgb(255, 255, 255)", "transparent"].includes(look.bg) && look.bg !== look.fg,
      `the status badge has a colour of its own (${look.bg} on ${look.fg})`);
    check(look.sign && look.sign !== "none" && look.sign !== "normal", `the status badge carries a sign (${look.sign})`);
  }
  await page.screenshot({ path: path.join(artefacts, "operations-history.png"), fullPage: true });

  const status = await page.evaluate(async () => (await fetch("/status")).json());
  check(status.jobs.length === 0 && status.recent_jobs[0].status === "cancelled", "/status agrees with the page");
  const finishedCell = (await recent.locator("td").nth(4).textContent()) || "";
  check(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(finishedCell) && finishedCell === status.recent_jobs[0].finished_text,
    `the finish time is the server's display text (${finishedCell})`);
  check(scriptErrors.length === 0, `no script errors (${scriptErrors.join(" | ")})`);
} catch (e) {
  fail(e);
} finally {
  await stopServer(browser, run, "operations-server-output.log");
}
finish();
