// Browser test of the in-app update: the real program as a container
// installation, a plain-http release server on loopback (allowed by
// QUORV_UPDATE_ALLOW_HTTP) offering 9.9.9 with an update package, and a
// stand-in Docker Engine on an AF_UNIX socket. The administrator sees the
// offered version, clicks Update and follows the polled progress to
// "restarting"; the Engine saw the image load and the helper container.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, no node_modules,
// no test database, no program).
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import {
  artefacts, check, fail, finish, launchBrowser, makeBase, prerequisites, signIn, startProgram, stopProgram,
  waitForHealth,
} from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_PROGRAM", "program");

const tag = crypto.randomBytes(4).toString("hex");
const base = makeBase("qv-browser-update-");
const dbName = `qv_browser_update_${tag}`;
const password = "Adm1n#Upd" + tag;
const compose = path.join(base, "compose");
fs.mkdirSync(compose);
fs.writeFileSync(path.join(compose, ".env"), "QUORV_FERNET_KEY=keep\nQUORV_IMAGE=app:1\n");

// The update package: a ZIP holding the image archive.
const zipPath = path.join(base, "Quorvane-Docker-9.9.9.zip");
execFileSync("python3", ["-c",
  "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('images/Quorvane-app-9.9.9.tar', b'i' * 300000)",
  zipPath]);
const zip = fs.readFileSync(zipPath);
const sha = crypto.createHash("sha256").update(zip).digest("hex");

const release = http.createServer((req, res) => {
  if (req.url === "/release_manifest.json") {
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify({
      latest_version: "9.9.9",
      release_notes_url: "http://127.0.0.1/notes/9.9.9",
      channels: { docker: { image: "app:9.9.9", compose_package_url: `http://127.0.0.1:${release.address().port}/pkg.zip`, sha256: sha } },
    }));
  } else if (req.url === "/pkg.zip") {
    res.setHeader("Content-Length", zip.length);
    res.end(zip);
  } else {
    res.statusCode = 404;
    res.end();
  }
});
await new Promise((r) => release.listen(0, "127.0.0.1", r));

// The stand-in Engine.
const seen = [];
const sock = path.join(base, "docker.sock");
const engine = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    seen.push({ method: req.method, url: req.url, size: body.length });
    const u = req.url.replace(/^\/v1\.41/, "");
    const json = (status, value) => { res.statusCode = status; res.end(JSON.stringify(value)); };
    if (u === "/_ping") return res.end("OK");
    if (u === "/containers/quorvane/json") {
      return json(200, { Id: "a".repeat(64), Name: "/quorvane", HostConfig: { Binds: [`${sock}:/var/run/docker.sock`] } });
    }
    if (u === "/images/load") return res.end(JSON.stringify({ stream: "Loaded image: app:9.9.9\n" }) + "\n");
    if (u.startsWith("/images/")) return json(200, { Config: { Entrypoint: ["/app/quorvane"] } });
    if (u.startsWith("/containers/create")) return json(201, { Id: "b".repeat(64) });
    if (req.method === "DELETE") { res.statusCode = 404; return res.end("{}"); }
    if (u.endsWith("/start")) { res.statusCode = 204; return res.end(); }
    json(404, { message: "page not found" });
  });
});
await new Promise((r) => engine.listen(sock, r));

Object.assign(process.env, {
  QUORV_UPDATE_MANIFEST_URL: `http://127.0.0.1:${release.address().port}/release_manifest.json`,
  QUORV_UPDATE_ALLOW_HTTP: "1",
  QUORV_DISTRIBUTION: "docker",
  QUORV_COMPOSE_DIR: compose,
  QUORV_DOCKER_SOCK: sock,
});
const run = await startProgram(program, { base, dbName, password });
let browser;
try {
  await waitForHealth(run.url, run.child, 60000);
  browser = await launchBrowser(chromium);
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  const scriptErrors = [];
  page.on("pageerror", (e) => scriptErrors.push(String(e)));
  await signIn(page, run.url, "admin", password);
  // The first page may come before the background check has ended.
  let offered = false;
  for (let i = 0; i < 50 && !offered; i++) {
    await page.goto(run.url + "/connections_ui");
    offered = (await page.locator("#qvUpdateApply").count()) > 0;
    if (!offered) await new Promise((r) => setTimeout(r, 200));
  }
  check(offered, "the navigation bar offers the update");
  check((await page.locator("#qvUpdateVersion").textContent()).trim() === "9.9.9", "it names the offered version");
  check((await page.locator("#qvUpdateVersion").getAttribute("href")) === "http://127.0.0.1/notes/9.9.9",
    "it links the release notes");
  await page.click("#qvUpdateApply");
  await page.locator('#qvUpdateProgress[data-status="restarting"]').waitFor({ timeout: 60000 });
  const text = await page.locator("#qvUpdateProgress").textContent();
  check(text.startsWith("restarting 100%"), `the progress reaches restarting (${text})`);
  await page.screenshot({ path: path.join(artefacts, "update-restarting.png"), fullPage: true });
  check(seen.some((s) => s.url === "/v1.41/images/load" && s.size === 300000), "the Engine loaded the image archive");
  check(seen.some((s) => s.url === "/v1.41/containers/create?name=quorvane-updater"), "the helper container was created");
  check(fs.readFileSync(path.join(compose, ".env"), "utf8") === "QUORV_FERNET_KEY=keep\nQUORV_IMAGE=app:9.9.9\n",
    "the compose settings name the new image");
  check(scriptErrors.length === 0, `no script errors (${scriptErrors.join("; ")})`);
} catch (e) {
  fail(e);
} finally {
  await stopProgram(browser, run, { base, dbName });
  release.close();
  engine.close();
}
finish();
