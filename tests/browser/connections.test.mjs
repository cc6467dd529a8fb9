// Browser test of the connections page: the real program on a free port
// against the test PostgreSQL, one registered server (the test PostgreSQL
// itself, its password stored under the installation key), a psql child
// holding a session open with pg_sleep, Debian's Chromium driven by
// playwright-core. The administrator lists the sessions, searches them and
// ends the child's session; the server confirms it is gone.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no node_modules,
// no test database, no program).
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {
  artefacts, check, fail, finish, launchBrowser, makeBase, prerequisites, psqlProgram, signIn, startProgram,
  stopProgram, waitForHealth,
} from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_PROGRAM", "program");

const tag = crypto.randomBytes(4).toString("hex");
const base = makeBase("qv-browser-conn-");
const dbName = `qv_browser_conn_${tag}`;
const salesDb = `qvbr_sales_${tag}`;
const password = "Adm1n#Conn" + tag;
const pgEnv = { ...process.env, PGPASSWORD: process.env.QUORV_TEST_PG_PASSWORD };
const pgArgs = ["-h", process.env.QUORV_TEST_PG_HOST, "-p", process.env.QUORV_TEST_PG_PORT, "-U",
  process.env.QUORV_TEST_PG_USER || "postgres"];

function sql(db, text) {
  return execFileSync(psqlProgram, [...pgArgs, "-d", db, "-tA", "-v", "ON_ERROR_STOP=1", "-c", text],
    { env: pgEnv, encoding: "utf8" }).trim();
}

// A Fernet token of `text` under the base64url key `keyText`.
function fernetToken(keyText, text) {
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

async function waitFor(cond, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

const run = await startProgram(program, { base, dbName, password });
let browser;
let sleeper;
try {
  await waitForHealth(run.url, run.child, 60000);
  const keyFile = path.join(base, "data", "fernet.key");
  check(await waitFor(() => fs.existsSync(keyFile), 15000), "the installation key is on disk");
  const token = fernetToken(fs.readFileSync(keyFile, "utf8"), process.env.QUORV_TEST_PG_PASSWORD);
  sql(dbName, `INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (1, 'Main', 'postgres', ` +
    `'${process.env.QUORV_TEST_PG_HOST}', ${Number(process.env.QUORV_TEST_PG_PORT)}, '${pgArgs[5]}', '${token}'::bytea)`);
  sql("postgres", `CREATE DATABASE ${salesDb}`);

  // The session to end: psql sleeping in the sales database.
  const appName = `qv_browser_sleep_${tag}`;
  sleeper = spawn(psqlProgram, [...pgArgs, "-d", salesDb, "-c", "SELECT pg_sleep(120)"],
    { env: { ...pgEnv, PGAPPNAME: appName }, stdio: "ignore" });
  let pid = "";
  await waitFor(() => {
    pid = sql("postgres", `SELECT pid FROM pg_stat_activity WHERE application_name = '${appName}'`);
    return pid !== "";
  }, 15000);
  check(pid !== "", "the sleeping session runs");

  browser = await launchBrowser(chromium);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const scriptErrors = [];
  page.on("pageerror", (e) => scriptErrors.push(String(e)));
  page.on("dialog", (d) => d.accept());
  await signIn(page, run.url, "admin", password);

  const resp = await page.goto(run.url + "/connections_ui");
  check(resp.status() === 200, "the connections page answers 200");
  const rowSel = `tr[data-pid="${pid}"]`;
  const row = `#connGroups ${rowSel}`;
  await page.locator(row).first().waitFor({ timeout: 20000 });
  const header = await page.locator(".qv-conn-group", { has: page.locator(rowSel) }).first().locator(".card-header").textContent();
  check(header.startsWith("Main (") && header.endsWith(`/ ${salesDb}`), `the session sits under its server and database (${header})`);
  const options = await page.$$eval("#connServer option", (o) => o.map((x) => x.textContent));
  check(options.some((t) => t.startsWith("Main [POSTGRES] (")), "the server choice lists the registered server");
  await page.screenshot({ path: path.join(artefacts, "connections-list.png"), fullPage: true });

  // Search: the sales database's name finds it, another word hides it.
  await page.fill("#connSearch", "no-such-session-" + tag);
  await page.click("#connRefresh");
  check(await waitFor(async () => (await page.locator(row).count()) === 0, 15000), "a search for another word hides the session");
  check(await page.locator("#connEmpty").isVisible(), "an empty listing says so");
  await page.fill("#connSearch", salesDb.toUpperCase());
  await page.click("#connRefresh");
  check(await waitFor(async () => (await page.locator(row).count()) > 0, 15000), "a search for its database finds it");
  check((await page.$$eval(".qv-conn-group .card-header", (h) => h.map((x) => x.textContent)))
    .every((t) => t.includes(salesDb)), "only matching groups are shown");

  // End it (the confirmation is accepted).
  await page.locator(`${row} .qv-end-session`).first().click();
  await page.locator("#connNotice:not(.d-none)").waitFor({ timeout: 15000 });
  const notice = await page.locator("#connNotice").textContent();
  check(notice === `Połączenie ${pid} zakończone.`, `the page confirms the end (${notice})`);
  check(await waitFor(() => sql("postgres", `SELECT count(*) FROM pg_stat_activity WHERE pid = ${pid}`) === "0", 10000),
    "the backend is gone");
  check(await waitFor(async () => (await page.locator(row).count()) === 0, 15000), "the listing no longer shows it");
  await page.screenshot({ path: path.join(artefacts, "connections-ended.png"), fullPage: true });
  check(scriptErrors.length === 0, `no script errors (${scriptErrors.join("; ")})`);
} catch (e) {
  fail(e);
} finally {
  if (sleeper && sleeper.exitCode === null) sleeper.kill("SIGTERM");
  try {
    sql("postgres", `DROP DATABASE IF EXISTS ${salesDb} WITH (FORCE)`);
  } catch {}
  await stopProgram(browser, run, { base, dbName });
}
finish();
