// Drives the sign-in pages in Chromium.
//
// Usage: node sign_in_flow.cjs BASE_URL STAGE USER PASSWORD
//   STAGE "throttle": five wrong passwords, then the throttle text.
//   STAGE "session":  sign in, switch the language to Polish, sign out.
// Prints one JSON line with what it saw; exits non-zero on a failed step.
'use strict';
const { chromium } = require('playwright-core');

const [base, stage, user, password] = process.argv.slice(2);

async function submit(page, name, pass) {
  await page.fill('#username', name);
  await page.fill('#password', pass);
  await Promise.all([page.waitForLoadState('domcontentloaded'), page.click('#loginSubmit')]);
}

// On a narrow window the navigation is folded into its menu button.
async function openNavigation(page) {
  const toggler = page.locator('nav .navbar-toggler');
  if (await toggler.isVisible()) {
    await toggler.click();
    await page.locator('#qvNav.show').waitFor({ state: 'visible', timeout: 5000 });
  }
}

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium' });
  const seen = { stage };
  try {
    const page = await browser.newPage();
    await page.goto(base + '/?lang=en');
    if (stage === 'throttle') {
      seen.wrong = [];
      for (let i = 0; i < 5; i++) {
        await submit(page, user, 'wrong-password');
        seen.wrong.push(await page.textContent('#loginError'));
      }
      await submit(page, user, password);
      seen.throttle = await page.textContent('#loginError');
    } else {
      await submit(page, user, password);
      seen.after_login = new URL(page.url()).pathname;
      seen.lang_before = await page.getAttribute('html', 'lang');
      await openNavigation(page);
      await page.click('#qvLangPl');
      // The switch stores the choice, then shows the page again.
      await page.waitForFunction(() => document.documentElement.lang === 'pl', null, { timeout: 15000 });
      await page.waitForLoadState('load');
      seen.lang_after = await page.getAttribute('html', 'lang');
      // Sign out through the user menu.
      await openNavigation(page);
      await page.click('#qvUserMenu');
      await Promise.all([page.waitForURL((u) => new URL(u).pathname === '/'), page.click('.qv-menu a[href="/logout"]')]);
      seen.after_logout = new URL(page.url()).pathname;
      seen.login_form = (await page.$('#loginSubmit')) !== null;
      const me = await page.evaluate(async () => (await fetch('/api/me')).status);
      seen.me_after_logout = me;
    }
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(seen));
})().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
