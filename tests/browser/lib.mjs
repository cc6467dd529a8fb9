// What the browser tests share: the prerequisites (skipping with 77 when one
// is missing), the check reporter, starting the console or a small test
// server, signing in through the form, and stopping and cleaning up.
//
// Not a test of its own: every *.test.mjs imports it.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.QV_SOURCE_DIR || path.resolve(here, "..", "..");
export const artefacts = process.env.QV_ARTEFACT_DIR || path.join(os.tmpdir(), "qv-browser-artefacts");
export const chromiumPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";
export const psqlProgram = fs.existsSync("/usr/lib/postgresql/15/bin/psql") ? "/usr/lib/postgresql/15/bin/psql" : "psql";

export function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}

// Skips unless Chromium, the program named by `variable`, the test
// PostgreSQL and playwright-core are all there. `what` names the program in
// the skip message. Returns the program's path and playwright's chromium.
export async function prerequisites(variable, what) {
  const program = process.env[variable] || "";
  if (!fs.existsSync(chromiumPath)) skip(`no Chromium at ${chromiumPath}`);
  if (!program || !fs.existsSync(program)) skip(`${what} not built (${variable})`);
  for (const v of ["QUORV_TEST_PG_HOST", "QUORV_TEST_PG_PORT", "QUORV_TEST_PG_PASSWORD"]) {
    if (!process.env[v]) skip(`${v} not set`);
  }
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch {
    skip("playwright-core not installed (npm ci in tests/browser)");
  }
  return { program, chromium };
}

// ---- reporting -------------------------------------------------------------

export const failures = [];

export function check(cond, message) {
  console.log(`  ${cond ? "ok  " : "FAIL"} ${message}`);
  if (!cond) failures.push(message);
}

// An exception that ended the test body counts as a failure.
export function fail(e) {
  console.log(`FAIL ${e.stack || e}`);
  failures.push(String(e));
}

// Prints the summary and ends the process: 1 when a check failed, else 0.
export function finish() {
  if (failures.length) {
    console.log(`${failures.length} check(s) failed; artefacts in ${artefacts}`);
    process.exit(1);
  }
  console.log(`all checks passed; screenshots in ${artefacts}`);
  process.exit(0);
}

// A Fernet token of `text` under the base64url key `keyText` (an
// installation key file's content), as the console stores a secret.
export function fernetToken(keyText, text) {
  const key = Buffer.from(keyText.trim().replace(/-/g, "+").replace(/_/g, "/"), "base64");
  const iv = crypto.randomBytes(16);
  const cipher = crypto.createCipheriv("aes-128-cbc", key.subarray(16), iv);
  const body = Buffer.concat([cipher.update(Buffer.from(text, "utf8")), cipher.final()]);
  const head = Buffer.alloc(9);
  head[0] = 0x80;
  head.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000)), 1);
  const signed = Buffer.concat([head, iv, body]);
  const mac = crypto.createHmac("sha256", key.subarray(0, 16)).update(signed).digest();
  return Buffer.concat([signed, mac]).toString("base64").replace(/\+/g, "-").replace(/\//g, "_");
}

// ---- processes -------------------------------------------------------------

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

export async function waitForHealth(url, child, ms) {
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

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// A fresh installation folder under the test run's scratch folder
// (QUORV_TEST_TMP, else the system's): templates and static files linked
// from the source tree, an empty logs folder.
export function makeBase(prefix) {
  const base = fs.mkdtempSync(path.join(process.env.QUORV_TEST_TMP || os.tmpdir(), prefix));
  fs.symlinkSync(path.join(sourceDir, "templates"), path.join(base, "templates"));
  fs.symlinkSync(path.join(sourceDir, "static"), path.join(base, "static"));
  fs.mkdirSync(path.join(base, "logs"));
  return base;
}

// Starts the console program on a free port with its own database `dbName`
// on the test PostgreSQL and the administrator "admin" with `password`.
// Returns { child, url, output } (output grows while the program runs).
export async function startProgram(program, { base, dbName, password }) {
  const port = await freePort();
  const secret = "browser-test-secret-" + crypto.randomBytes(8).toString("hex");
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
    QUORV_PASSWORD: password,
    QUORV_SKIP_BACKGROUND: "1",
    QUORV_WAITRESS_HOST: "127.0.0.1",
    QUORV_WAITRESS_PORT: String(port),
  };
  delete env.QUORV_FERNET_KEY;
  const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, url: `http://127.0.0.1:${port}`, output: "" };
  child.stdout.on("data", (d) => (run.output += d));
  child.stderr.on("data", (d) => (run.output += d));
  return run;
}

// Starts a small test server that prints "PORT <n>" once it listens.
// `extra` maps more names to patterns it must print too (one number each).
// Returns { child, started, output }: `started` resolves to { port, ...extra }
// and rejects when the server exits first.
export function startServer(program, secretPrefix, extra = {}) {
  const secret = secretPrefix + crypto.randomBytes(8).toString("hex");
  const child = spawn(program, [], {
    env: { ...process.env, QV_SOURCE_DIR: sourceDir, QV_SECRET: secret },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const run = { child, output: "" };
  child.stderr.on("data", (d) => (run.output += d));
  run.started = new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (d) => {
      run.output += d;
      text += d;
      const port = /PORT (\d+)/.exec(text);
      const found = Object.entries(extra).map(([name, pattern]) => [name, pattern.exec(text)]);
      if (port && found.every(([, m]) => m)) {
        resolve({ port: Number(port[1]), ...Object.fromEntries(found.map(([name, m]) => [name, Number(m[1])])) });
      }
    });
    child.on("exit", (code) => reject(new Error(`server exited with ${code}: ${run.output}`)));
  });
  return run;
}

export async function launchBrowser(chromium) {
  fs.mkdirSync(artefacts, { recursive: true });
  return chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"] });
}

// Signs in through the sign-in form (the only way to a session), then
// switches the session to English.
export async function signIn(page, url, username, password) {
  await page.goto(url + "/");
  await page.fill("#username", username);
  await page.fill("#password", password);
  await Promise.all([page.waitForNavigation(), page.click("#loginSubmit")]);
  await page.goto(url + "/?lang=en");
}

async function stopChild(child) {
  if (child.exitCode === null) {
    child.kill("SIGTERM");
    await new Promise((r) => (child.exitCode !== null ? r() : child.on("exit", r)));
  }
}

// Closes the browser, stops a test server and keeps its output as
// `logName` among the artefacts.
export async function stopServer(browser, run, logName) {
  if (browser) await browser.close();
  await stopChild(run.child);
  keepOutput(run, logName);
}

// Saves what a child printed among the artefacts; a failure to save never
// stops the clean-up that follows.
function keepOutput(run, logName) {
  try {
    fs.mkdirSync(artefacts, { recursive: true });
    fs.writeFileSync(path.join(artefacts, logName), run.output);
  } catch {}
}

// Closes the browser, stops the console program, keeps its output, drops
// its database and removes the installation folder.
export async function stopProgram(browser, run, { base, dbName }) {
  if (browser) await browser.close();
  await stopChild(run.child);
  keepOutput(run, "program-output.log");
  // Remove the test database.
  try {
    execFileSync(psqlProgram, ["-h", process.env.QUORV_TEST_PG_HOST, "-p", process.env.QUORV_TEST_PG_PORT, "-U", "postgres",
      "-d", "postgres", "-c", `DROP DATABASE IF EXISTS "${dbName}" WITH (FORCE)`],
      { env: { ...process.env, PGPASSWORD: process.env.QUORV_TEST_PG_PASSWORD }, stdio: "ignore" });
  } catch (e) {
    console.log(`warning: could not drop ${dbName}: ${e}`);
  }
  fs.rmSync(base, { recursive: true, force: true });
}
