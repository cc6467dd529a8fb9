// Browser test of the operations monitor: a console with one running job
// (tests/browser/operations_server.cpp), Debian's Chromium driven by
// playwright-core. The page shows the job with its progress, phase and log;
// Stop ends the job and its child process, and the job moves to the
// recently finished list as cancelled.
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
const serverProgram = process.env.QV_OPERATIONS_SERVER || "";
const artefacts = process.env.QV_ARTEFACT_DIR || path.join(os.tmpdir(), "qv-browser-artefacts");
const chromiumPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}
if (!fs.existsSync(chromiumPath)) skip(`no Chromium at ${chromiumPath}`);
if (!serverProgram || !fs.existsSync(serverProgram)) skip("operations server not built (QV_OPERATIONS_SERVER)");
for (const v of ["QUORV_TEST_PG_HOST", "QUORV_TEST_PG_PORT", "QUORV_TEST_PG_PASSWORD"]) {
  if (!process.env[v]) skip(`${v} not set`);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  skip("playwright-core not installed (npm ci in tests/browser)");
}

// The session cookie: base64url(JSON, members sorted, ASCII) "."
// base64url(HMAC-SHA256(secret, "quorvane-session\n" + payload)).
function asciiJson(value) {
  if (Array.isArray(value)) return "[" + value.map(asciiJson).join(",") + "]";
  if (value && typeof value === "object") {
    return "{" + Object.keys(value).sort().map((k) => asciiJson(k) + ":" + asciiJson(value[k])).join(",") + "}";
  }
  return JSON.stringify(value).replace(/[\u007f-\uffff]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}
function signSession(data, secret) {
  const payload = Buffer.from(asciiJson(data), "utf8").toString("base64url");
  const mac = crypto.createHmac("sha256", secret).update("quorvane-session\n" + payload).digest("base64url");
  return payload + "." + mac;
}
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

const failures = [];
function check(cond, message) {
  console.log(`  ${cond ? "ok  " : "FAIL"} ${message}`);
  if (!cond) failures.push(message);
}

const secret = "ops-browser-secret-" + crypto.randomBytes(8).toString("hex");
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
    const pid = /CHILD (\d+)/.exec(text);
    if (port && pid) resolve({ port: Number(port[1]), pid: Number(pid[1]) });
  });
  child.on("exit", (code) => reject(new Error(`server exited with ${code}: ${output}`)));
});

let browser;
try {
  const { port, pid } = await started;
  const url = `http://127.0.0.1:${port}`;
  fs.mkdirSync(artefacts, { recursive: true });
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"] });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addCookies([
    { name: "session", value: signSession({ user: "admin", role: "admin", permissions: null, lang: "en" }, secret),
      domain: "127.0.0.1", path: "/", httpOnly: true, sameSite: "Lax" },
  ]);
  const page = await context.newPage();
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

  await card.locator("button.qv-stop").click();
  await page.locator("#opsRunning [data-job-id='browser-demo']").waitFor({ state: "detached", timeout: 15000 });
  const recent = page.locator("#opsRecent tr[data-job-id='browser-demo']");
  await recent.waitFor({ timeout: 15000 });
  check((await recent.locator(".badge").textContent()) === "cancelled", "the stopped job is listed as cancelled");
  check(!alive(pid), "the job's child process is gone");
  check(!(await page.locator("#opsStopAll").isEnabled()), "Stop all is off when nothing runs");

  await recent.locator("[data-details]").click();
  await page.locator("#opsDetail:not(.d-none)").waitFor({ timeout: 15000 });
  const log = await page.locator("#opsDetailLog").textContent();
  check(log.includes("dump step 1"), "the detail view shows the job's whole log");
  check((await page.locator("#opsDetailTitle").textContent()).includes("cancelled"), "the detail view names the final status");
  await page.screenshot({ path: path.join(artefacts, "operations-stopped.png"), fullPage: true });

  const status = await page.evaluate(async () => (await fetch("/status")).json());
  check(status.jobs.length === 0 && status.recent_jobs[0].status === "cancelled", "/status agrees with the page");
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
    fs.writeFileSync(path.join(artefacts, "operations-server-output.log"), output);
  } catch {}
}
if (failures.length) {
  console.log(`${failures.length} check(s) failed; artefacts in ${artefacts}`);
  process.exit(1);
}
console.log(`all checks passed; screenshots in ${artefacts}`);
process.exit(0);
