// Browser test of the first run: the real program on a private PostgreSQL
// cluster made as scripts/run.sh makes one (one fresh cluster per language),
// no administrator variables, Debian's Chromium through playwright-core.
// Each walk: "/" leads to the wizard, the database is tested, a weak
// password is refused, the wizard finishes, the sign-in page shows the
// notice and the new administrator reaches the dashboard. Then a second
// installation adopts the English one by the quick import: the import is
// suggested, an empty key is refused, its key is verified, and after a
// restart without database variables its administrator signs in.
//
// Exit codes: 0 passed, 1 failed, 77 skipped.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { artefacts, check, fail, finish, freePort, launchBrowser, makeBase, prerequisites, skip, waitForHealth } from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_PROGRAM", "program");
const PGBIN = "/usr/lib/postgresql/15/bin";
if (!fs.existsSync(`${PGBIN}/initdb`)) skip(`no initdb in ${PGBIN}`);
const asRoot = process.getuid && process.getuid() === 0;
const as = (argv) => (asRoot ? ["runuser", ["-u", "postgres", "--", ...argv]] : [argv[0], argv.slice(1)]);

// A private cluster on a socket folder of its own; answers its connection.
function makeCluster() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-wizard-pg-"));
  fs.chmodSync(dir, 0o755);
  const password = crypto.randomBytes(18).toString("base64url");
  fs.writeFileSync(path.join(dir, "pw"), password, { mode: 0o600 });
  fs.mkdirSync(path.join(dir, "sock"));
  if (asRoot) execFileSync("chown", ["-R", "postgres", dir]);
  const run = (argv) => {
    const [cmd, args] = as(argv);
    execFileSync(cmd, args, { stdio: "ignore" });
  };
  run([`${PGBIN}/initdb`, "-D", path.join(dir, "data"), "-U", "postgres", "--auth=scram-sha-256",
       `--pwfile=${path.join(dir, "pw")}`, "-E", "UTF8", "--locale=C.UTF-8"]);
  run([`${PGBIN}/pg_ctl`, "-D", path.join(dir, "data"), "-l", path.join(dir, "server.log"), "-w", "-o",
       `-k ${path.join(dir, "sock")} -c listen_addresses='' -p 5432`, "start"]);
  return { dir, host: path.join(dir, "sock"), port: "5432", password,
           stop: () => { try { run([`${PGBIN}/pg_ctl`, "-D", path.join(dir, "data"), "-m", "fast", "stop"]); } catch {} } };
}

// The program with only the cluster's connection (or none): no
// administrator variables, no key variable.
async function start(base, cluster) {
  const port = await freePort();
  const env = { ...process.env,
    QUORV_BASE_DIR: base, QUORV_DATA_DIR: path.join(base, "data"), QUORV_TEMP_DIR: path.join(base, "tmp"),
    QUORV_SECRET_KEY: "wizard-test-" + crypto.randomBytes(8).toString("hex"), QUORV_SKIP_BACKGROUND: "1",
    QUORV_WAITRESS_HOST: "127.0.0.1", QUORV_WAITRESS_PORT: String(port) };
  for (const v of ["QUORV_FERNET_KEY", "QUORV_USERNAME", "QUORV_PASSWORD", "QUORV_SERVER", "QUORV_PG_PORT",
                   "QUORV_PGPASSWORD", "QUORV_DB_NAME", "QUORV_PG_ADMIN_USER", "QUORV_IGNORE_CONFIG_LOCAL"]) delete env[v];
  if (cluster) Object.assign(env, { QUORV_SERVER: cluster.host, QUORV_PG_PORT: cluster.port, QUORV_PGPASSWORD: cluster.password });
  const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, url: `http://127.0.0.1:${port}`, output: "" };
  child.stdout.on("data", (d) => (run.output += d));
  child.stderr.on("data", (d) => (run.output += d));
  try {
    await waitForHealth(run.url, child, 60000);
  } catch (e) {
    throw new Error(`${e.message}:\n${run.output}`);
  }
  return run;
}

async function stop(run, name) {
  if (run.child.exitCode === null) {
    run.child.kill("SIGTERM");
    await new Promise((r) => (run.child.exitCode !== null ? r() : run.child.on("exit", r)));
  }
  try { fs.writeFileSync(path.join(artefacts, name), run.output); } catch {}
}

const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `setup-${name}.png`), fullPage: true });

const texts = {
  en: { fresh: "has no application configuration yet", weak: "Weak administrator password", notice: "Setup completed successfully" },
  pl: { fresh: "nie zawiera jeszcze konfiguracji aplikacji", weak: "Słabe hasło administratora", notice: "Konfiguracja zakończona pomyślnie" },
};

const clusters = [];
const runs = [];
const bases = [];
let browser;
try {
  browser = await launchBrowser(chromium);
  const keys = {};
  for (const lang of ["en", "pl"]) {
    const cluster = makeCluster();
    clusters.push(cluster);
    const base = makeBase(`qv-wizard-${lang}-`);
    bases.push(base);
    const run = await start(base, cluster);
    runs.push(run);
    const page = await browser.newPage();
    await page.goto(run.url + "/");
    check(page.url().endsWith("/setup"), `${lang}: "/" leads to the wizard`);
    await page.goto(run.url + `/setup?lang=${lang}`);
    check(await page.inputValue("#pg_host") === cluster.host, `${lang}: the private cluster is prefilled`);
    check(await page.inputValue("#pg_password") === "", `${lang}: no password on the page`);
    await page.click("#testPostgres");
    await page.waitForFunction(() => document.getElementById("testPostgresResult").textContent.length > 1);
    // The program's start has made the database already: it answers, and
    // what the start stored by itself is no configuration.
    const tested = await page.textContent("#testPostgresResult");
    const testedOk = await page.$eval("#testPostgresResult", (e) => e.classList.contains("text-success"));
    check(testedOk && tested.includes(texts[lang].fresh), `${lang}: database tested (${tested})`);
    await shot(page, `${lang}-1-tested`);
    // A plain install proposes the data folder's backups, a container its
    // own backup folder (the page says which it believes it is).
    const proposed = await page.inputValue("#repo_path");
    const container = (await page.locator("#repo_path + .form-text").count()) > 0;
    check(container ? proposed === "/app/backups" : proposed.endsWith("/backups") && proposed !== "/app/backups",
          `${lang}: the backup folder proposed (${proposed}${container ? ", in a container" : ""})`);
    await page.fill("#admin_username", "boss");
    await page.fill("#backup_server_name", "Sales");
    await page.selectOption("#backup_server_engine", "mysql");
    await page.fill("#backup_server_host", "db.example.test");
    await page.fill("#backup_server_port", "3307");
    await page.fill("#backup_server_user", "reader");
    await page.fill("#backup_server_password", "Source#Secret9");
    await page.fill("#admin_password", "weak");
    await page.fill("#admin_password_confirm", "weak");
    await Promise.all([page.waitForNavigation(), page.click("#setupSubmit")]);
    const refused = (await page.textContent("#setupError")) || "";
    check(refused.includes(texts[lang].weak), `${lang}: weak password refused (${refused})`);
    check(await page.inputValue("#admin_username") === "boss", `${lang}: the typed login survives the refusal`);
    const kept = await Promise.all(["#backup_server_name", "#backup_server_engine", "#backup_server_host",
      "#backup_server_port", "#backup_server_user"].map((id) => page.inputValue(id)));
    check(JSON.stringify(kept) === JSON.stringify(["Sales", "mysql", "db.example.test", "3307", "reader"]),
          `${lang}: the typed source server survives the refusal (${kept.join(", ")})`);
    check(await page.inputValue("#backup_server_password") === "" && !(await page.content()).includes("Source#Secret9"),
          `${lang}: the source server's password is not sent back`);
    check(!(await page.locator("body").innerText()).includes("key field"), `${lang}: no word of a key field that is not shown`);
    // Ticked, the box makes the database step's server the source: its
    // fields are off and show the server that is used; unticked, they get
    // back what was typed.
    const sourceIds = ["#backup_server_name", "#backup_server_engine", "#backup_server_host", "#backup_server_port",
      "#backup_server_user"];
    const sourceState = () => Promise.all(sourceIds.map(async (id) => [await page.inputValue(id), await page.isDisabled(id)]));
    await page.check("#backup_server_same_as_app");
    const ticked = await sourceState();
    check(JSON.stringify(ticked) === JSON.stringify([["PostgreSQL", true], ["postgres", true], [cluster.host, true],
      [cluster.port, true], [await page.inputValue("#pg_user"), true]]) && await page.isDisabled("#backup_server_password"),
          `${lang}: ticked, the source fields are off and show the application server (${JSON.stringify(ticked)})`);
    await shot(page, `${lang}-2-same-server`);
    await page.uncheck("#backup_server_same_as_app");
    const unticked = await sourceState();
    check(JSON.stringify(unticked) === JSON.stringify([["Sales", false], ["mysql", false], ["db.example.test", false],
      ["3307", false], ["reader", false]]),
          `${lang}: unticked, the typed source server is back (${JSON.stringify(unticked)})`);
    for (const id of ["#backup_server_name", "#backup_server_host", "#backup_server_port", "#backup_server_user"]) await page.fill(id, "");
    await page.selectOption("#backup_server_engine", "postgres");
    check(!(await page.content()).includes(cluster.password), `${lang}: the page holds no database password`);
    await shot(page, `${lang}-2-refused`);
    await page.fill("#admin_password", "Strong#Pass123");
    await page.fill("#admin_password_confirm", "Strong#Pass123");
    await Promise.all([page.waitForNavigation(), page.click("#setupSubmit")]);
    check(page.url().endsWith("/?setup=ok"), `${lang}: finished (${page.url()})`);
    const notice = (await page.textContent("#setupNotice")) || "";
    check(notice.includes(texts[lang].notice), `${lang}: sign-in notice (${notice})`);
    await shot(page, `${lang}-3-notice`);
    await page.fill("#username", "boss");
    await page.fill("#password", "Strong#Pass123");
    await Promise.all([page.waitForNavigation(), page.click("#loginSubmit")]);
    check(!page.url().includes("/setup") && !(await page.$("#loginSubmit")), `${lang}: dashboard reached (${page.url()})`);
    await shot(page, `${lang}-4-dashboard`);
    keys[lang] = fs.readFileSync(path.join(base, "data", "fernet.key"), "utf8").trim();
    await page.close();
  }

  // A second installation, without any database, adopts the English one.
  const english = clusters[0];
  const base2 = makeBase("qv-wizard-import-");
  bases.push(base2);
  let second = await start(base2, null);
  runs.push(second);
  const page = await browser.newPage();
  await page.goto(second.url + "/setup?lang=en");
  await page.fill("#pg_host", english.host);
  await page.fill("#pg_port", english.port);
  await page.fill("#pg_user", "postgres");
  await page.fill("#pg_password", english.password);
  await page.click("#testPostgres");
  await page.waitForSelector("#importBox:not(.d-none)", { timeout: 20000 });
  check(true, "import: suggested");
  await page.click("#finishImport");
  await page.waitForFunction(() => document.getElementById("importResult").textContent.length > 1);
  const emptyRefused = await page.textContent("#importResult");
  check(emptyRefused.startsWith("Import requires the encryption key"), `import: empty key refused (${emptyRefused})`);
  check(!fs.existsSync(path.join(base2, "data", "app_pg.json")), "import: nothing switched");
  await shot(page, "import-1-refused");
  await page.fill("#importKey", keys.en);
  await Promise.all([page.waitForNavigation(), page.click("#finishImport")]);
  check(page.url().endsWith("/?setup=import_ok"), `import: finished (${page.url()})`);
  await shot(page, "import-2-notice");
  await page.close();
  await stop(second, "setup-import-first.log");
  // The restart reads the database and the key from its own files.
  second = await start(base2, null);
  runs.push(second);
  const again = await browser.newPage();
  await again.goto(second.url + "/");
  await again.fill("#username", "boss");
  await again.fill("#password", "Strong#Pass123");
  await Promise.all([again.waitForNavigation(), again.click("#loginSubmit")]);
  check(!again.url().includes("/setup") && !(await again.$("#loginSubmit")), `import: its administrator on the dashboard after a restart (${again.url()})`);
  await shot(again, "import-3-dashboard");
} catch (e) {
  fail(e);
} finally {
  if (browser) await browser.close();
  for (const [i, run] of runs.entries()) await stop(run, `setup-program-${i}.log`);
  for (const c of clusters) {
    c.stop();
    fs.rmSync(c.dir, { recursive: true, force: true });
  }
  for (const b of bases) fs.rmSync(b, { recursive: true, force: true });
}
finish();
