// Browser test of every signed-in page as a desktop and a phone show it: the
// real program against the test PostgreSQL, each page at 1400 and 390 px in
// English and Polish. Every page has a title of its own, fits a 390 px
// screen (tables scroll inside their card, their cells break between words
// and their rows' actions stay on screen), shows words instead of internal
// codes, and the dashboard's recent activity is in the application's time
// zone (one 14 hours from UTC here). Screenshots of each page at both widths
// are kept with the artefacts.
//
// Exit codes: 0 passed, 1 failed, 77 skipped.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import path from "node:path";
import {
  artefacts, check, fail, finish, launchBrowser, makeBase, prerequisites, psqlProgram, signIn, startProgram,
  stopProgram, waitForHealth,
} from "./lib.mjs";

const { program, chromium } = await prerequisites("QV_PROGRAM", "program");

const tag = crypto.randomBytes(4).toString("hex");
const base = makeBase("qv-browser-layout-");
const dbName = `qv_browser_layout_${tag}`;
const password = "Layout#Adm1n-" + tag;
const pgEnv = { ...process.env, PGPASSWORD: process.env.QUORV_TEST_PG_PASSWORD };
const pgArgs = ["-h", process.env.QUORV_TEST_PG_HOST, "-p", process.env.QUORV_TEST_PG_PORT, "-U",
  process.env.QUORV_TEST_PG_USER || "postgres"];

function sql(text) {
  return execFileSync(psqlProgram, [...pgArgs, "-d", dbName, "-tA", "-v", "ON_ERROR_STOP=1", "-c", text],
    { env: pgEnv, encoding: "utf8" }).trim();
}

const pages = [
  "/dashboard", "/charts", "/operations", "/history_html", "/logs", "/plans", "/reports", "/connections_ui",
  "/settings", "/multi_ui", "/changelog", "/setup",
];

// Codes that a page may keep in attributes for its scripts but never shows.
const codes = [
  "no_backup_data", "age_days=", "critical=", "local_only", "login_failed", "backup_key_view", "roles_dump",
  "show_logo", "show_header_text", "show_generated_at", "server_backup", "test_restore",
];

// The tables whose cells must wrap between words and whose rows' actions
// must stay on a 390 px screen, with the least number of action buttons
// the seeded rows give them.
const narrowTables = {
  "/settings": { serversTable: 2, reposTable: 3, usersTable: 1 },
  "/plans": { plansTable: 5 },
  "/operations": { opsHistoryTable: 1, opsRecentTable: 0 },
  "/logs": { auditTable: 0 },
};

// At 390 px: cells break only between words (a word of up to 24 letters
// stays on one line), their styles say so, and every action button lies
// within the screen. Returns the faults found, by kind.
function narrowLayout(page, ids) {
  return page.evaluate(({ ids, limit }) => {
    const out = { broken: [], styles: [], off: [], few: [] };
    for (const [id, least] of Object.entries(ids)) {
      const table = document.getElementById(id);
      if (!table) { out.few.push(`${id} missing`); continue; }
      for (const td of table.querySelectorAll("tbody td")) {
        const cs = getComputedStyle(td);
        if (cs.wordBreak !== "normal" || cs.overflowWrap === "anywhere") out.styles.push(`${id}: ${cs.wordBreak}/${cs.overflowWrap}`);
        const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          for (const m of n.data.matchAll(/[^\s\-\/:.,·]+/g)) {
            if (m[0].length > 24) continue;
            const r = document.createRange();
            r.setStart(n, m.index);
            r.setEnd(n, m.index + m[0].length);
            const lines = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.bottom)));
            if (lines.size > 1) out.broken.push(`${id}: ${m[0]}`);
          }
        }
      }
      const buttons = [...table.querySelectorAll("td.qv-actions .btn, td.qv-actions summary")]
        .filter((b) => b.getBoundingClientRect().width > 0);
      if (buttons.length < least) out.few.push(`${id} has ${buttons.length} action buttons`);
      for (const b of buttons) {
        const box = b.getBoundingClientRect();
        if (box.left < 0 || box.right > limit + 0.5) out.off.push(`${id}: ${b.textContent.trim()} at ${Math.round(box.left)}-${Math.round(box.right)}`);
      }
    }
    return out;
  }, { ids, limit: 390 });
}

const run = await startProgram(program, { base, dbName, password });
let browser;
try {
  await waitForHealth(run.url, run.child, 60000);
  // Audit rows at a known UTC time, and a finished server backup.
  sql(`INSERT INTO audit_log (timestamp, user_name, ip_address, action_type, details, success) VALUES
       ('2026-06-01 03:04:05', 'admin', '127.0.0.1', 'login_failed', 'layout test', false),
       ('2026-06-01 03:04:06', 'admin', '127.0.0.1', 'backup_key_view', 'layout test', true),
       ('2026-06-01 03:04:07', 'admin', '127.0.0.1', 'roles_dump', 'layout test', true)`);
  // Rows with names of several words in every table the narrow check reads.
  sql(`INSERT INTO db_servers (id, name, engine, host, port, username) VALUES
       (1, 'Main postgres server', 'postgres', '127.0.0.1', 1, 'backup operator')`);
  sql(`INSERT INTO repositories (id, name, path, storage_type) VALUES
       (1, 'Weekly repository of backups', '/srv/qv-layout/weekly backups', 'filesystem')`);
  sql(`INSERT INTO users (username, password_hash, role) VALUES ('backup operator', 'x', 'user')`);
  sql(`INSERT INTO backup_plans (name, server_id, repository_id, plan_mode, schedule_type, databases_json)
       VALUES ('Weekly test restore of the shop', 1, 1, 'test_restore', 'manual', '[]')`);
  const jobsTable = sql("SELECT to_regclass('operation_jobs') IS NOT NULL");
  if (jobsTable === "t") {
    const now = Date.now() / 1000;
    sql(`INSERT INTO operation_jobs (id, label, kind, status, started_at, finished_at, elapsed_sec, server_name)
         VALUES ('layout-${tag}', 'Backup of every database', 'server_backup', 'completed', ${now - 60}, ${now}, 60, 'Main')`);
  }

  browser = await launchBrowser(chromium);
  const desk = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const deskPage = await desk.newPage();
  await signIn(deskPage, run.url, "admin", password);

  // The application zone is set through the settings form (the stored zone
  // may be any of the zone database; the list offers the common ones, so the
  // test adds the one it needs); the settings page says it saved.
  await deskPage.goto(run.url + "/settings");
  await deskPage.locator("#setTimezone").evaluate((el) => el.appendChild(new Option("Kiritimati", "Pacific/Kiritimati")));
  await deskPage.locator("#setTimezone").selectOption("Pacific/Kiritimati");
  await Promise.all([deskPage.waitForNavigation(), deskPage.locator("#saveSettingsButton").click()]);
  check((await deskPage.locator(".alert-success").allTextContents()).some((t) => t.includes("Settings saved.")),
        "saving the settings shows a notice");

  // Stored 03:04:05 UTC is 17:04:05 in a zone 14 hours east of UTC.
  let shown = "";
  for (let i = 0; i < 40 && !shown.includes("2026-06-01 17:04:05"); i++) {
    await deskPage.goto(run.url + "/dashboard");
    shown = (await deskPage.locator("body").innerText()) || "";
    if (!shown.includes("2026-06-01 17:04:05")) await new Promise((r) => setTimeout(r, 250));
  }
  check(shown.includes("2026-06-01 17:04:05"), "the dashboard's recent activity shows the application zone's time");
  check(!shown.includes("2026-06-01 03:04:05"), "the dashboard's recent activity shows no UTC time");

  const contexts = [
    { name: "1400", ctx: desk, page: deskPage, width: 1400 },
  ];
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const phonePage = await phone.newPage();
  await signIn(phonePage, run.url, "admin", password);
  contexts.push({ name: "390", ctx: phone, page: phonePage, width: 390 });

  const errors = [];
  for (const c of contexts) c.page.on("pageerror", (e) => errors.push(`${c.name}: ${e}`));

  for (const lang of ["en", "pl"]) {
    for (const c of contexts) {
      await c.page.goto(run.url + "/?lang=" + lang);
      for (const route of pages) {
        const resp = await c.page.goto(run.url + route);
        const where = `${route} ${lang} ${c.name} px`;
        check(resp.status() === 200, `${where}: answers 200 (${resp.status()})`);
        await c.page.waitForLoadState("networkidle").catch(() => {});
        const title = await c.page.title();
        check(/^\S.* · Quorvane$/.test(title) && !title.startsWith("·"), `${where}: has a title of its own ("${title}")`);
        {
          // Every page fits its window, the phone's and the desktop's.
          const limit = c.width;
          const width = await c.page.evaluate(() => document.documentElement.scrollWidth);
          // The elements that stick out, named in the message when one does.
          const wide = width <= limit ? [] : await c.page.evaluate((limit) => {
            const name = (el) => `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}.${[...el.classList].join(".")}`;
            // Outside every scrolling box: what widens the page itself.
            const clipped = (el) => {
              for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
                if (["auto", "scroll", "hidden"].includes(getComputedStyle(p).overflowX)) return true;
              }
              return false;
            };
            return Array.from(document.querySelectorAll("body *"))
              .filter((el) => el.getBoundingClientRect().right > limit + 0.5 && !clipped(el))
              .slice(0, 4).map(name);
          }, limit);
          check(width <= limit, `${where}: fits the screen (scroll width ${width}${wide.length ? "; " + wide.join(", ") : ""})`);
        }
        if (c.width === 390 && narrowTables[route]) {
          const faults = await narrowLayout(c.page, narrowTables[route]);
          check(faults.broken.length === 0 && faults.styles.length === 0,
            `${where}: table cells break between words only (${[...faults.broken, ...faults.styles].slice(0, 6).join(", ")})`);
          check(faults.off.length === 0 && faults.few.length === 0,
            `${where}: every row's actions are on screen (${[...faults.off, ...faults.few].slice(0, 6).join(", ")})`);
          for (const id of Object.keys(narrowTables[route])) {
            await c.page.locator(`#${id}`).locator("xpath=ancestor::section[1]").screenshot({ path: path.join(artefacts, `${id}-${lang}-390.png`) });
          }
        }
        const text = await c.page.locator("body").innerText();
        const found = codes.filter((code) => text.includes(code));
        check(found.length === 0, `${where}: shows no internal codes (${found.join(", ")})`);
        const file = `${route.replace(/\//g, "") || "root"}-${lang}-${c.name}.png`;
        await c.page.screenshot({ path: path.join(artefacts, file), fullPage: true });
      }
    }
  }

  // The score factors and the settings' report groups read as words.
  await deskPage.goto(run.url + "/?lang=en");
  await deskPage.goto(run.url + "/dashboard");
  const details = await deskPage.locator("#dbScore td[data-detail]").allTextContents();
  check(details.length > 0 && details.every((d) => !/^[a-z_]+(=\d+)?$/.test(d.trim())),
        `score factor details are words (${details.join(" | ")})`);
  const actions = await deskPage.locator("td[data-action]").allTextContents();
  check(actions.includes("Failed sign-in") && actions.includes("Roles dump"), `activity actions are words (${actions.join(" | ")})`);
  await deskPage.goto(run.url + "/settings");
  const groups = (await deskPage.locator("#brandingForm .fw-semibold").allTextContents()).map((g) => g.trim());
  check(groups.length > 0 && groups.every((g) => !/^[a-z_]+$/.test(g)), `report groups are words (${groups.join(" | ")})`);
  check(await deskPage.locator("#setActiveRepo").evaluate((el) => el.tagName) === "SELECT", "the active repository is a select");
  check(await deskPage.locator("#setActiveServer").evaluate((el) => el.tagName) === "SELECT", "the active server is a select");
  check(await deskPage.locator("#setGotifyToken").getAttribute("type") === "password", "the Gotify token is a password field");
  const usage = await deskPage.locator("#repoUsage").innerText();
  check(!/\d{7,} B/.test(usage), `repository usage carries units (${usage.trim()})`);
  if (jobsTable === "t") {
    await deskPage.goto(run.url + "/operations");
    check((await deskPage.locator("#opsHistoryTable td[data-kind='server_backup']").innerText()).trim() === "Server backup",
          "the operation type reads as words");
  }
  check(errors.length === 0, `no script errors (${errors.join(" | ")})`);
} catch (e) {
  fail(e);
} finally {
  await stopProgram(browser, run, { base, dbName });
}
finish();
