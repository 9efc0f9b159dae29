// Each sample case shows the view and the texts a person would see, in
// light and dark, without console errors; screenshots of every case are
// kept as test artefacts.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, saveScreenshot, viewText } from './harness.js';

const FIRST_JOIN = ['Connect this device to your business',
  "Ask your business owner for the Business ID and a device code. Both are in the Tessaroute portal, next to this device's name.",
  'Business ID', 'Device code', '8 letters and numbers. Each code works once.', "This device's name",
  'Shown to the business owner in the portal.', 'Join business',
  'Joining needs an administrator of this computer: it will ask for their password.'];

const CASES = [
  { name: 'branch', query: 'sample=branch', shows: ['Harbour-MacBook-Air', '2 networks', 'Online', 'Networks',
    'Harbour Pharmacy Connected', 'Alder & Finch Opticians Server offline', 'Join a network', 'Open at sign-in',
    'Tessaroute 0.2.0'], hides: ['Cancel', 'Connected to Head office PC'] },
  { name: 'server', query: 'sample=server', shows: ['1 network', 'Harbour Pharmacy Online',
    'Branches can connect to this computer', 'In this network', 'Head office PC You Main server Online',
    'Quay Street Online', 'Old Town Switched off', 'Mac branch Online', 'Market Square Not set up',
    'Something on this computer needs fixing. Open Help and details below, or send it to your IT person.',
    'Help and details'], hides: ['Open Head office PC', 'Get Windows App'] },
  { name: 'first', query: 'sample=first', shows: FIRST_JOIN, hides: ['Cancel', 'Networks'] },
  { name: 'down-mac', query: 'sample=down', shows: FIRST_JOIN, hides: ["isn't running"] },
  { name: 'down-windows', query: 'sample=down&os=windows', shows: ["Tessaroute isn't running in the background",
    'It keeps this device connected to the main server, even when this window is closed. Starting it needs an administrator of this computer.',
    'Start Tessaroute', 'Join a business instead'], hides: ['Business ID'] },
  { name: 'outdated', query: 'sample=outdated', shows: [
    "Tessaroute's background service is version 0.1.0. Update it to match this app (0.2.0). Update",
    'Harbour Pharmacy Connected', 'Connected to Head office PC', 'Open Head office PC'], hides: ['Finish updating'] },
  { name: 'unreachable', query: 'sample=unreachable', shows: ["Harbour Pharmacy Can't open", "Can't open Head office PC",
    "It's online but not accepting connections. Ask whoever looks after it to check Tessaroute there.",
    'Open Head office PC'], hides: ['Connected to'] },
  { name: 'paused', query: 'sample=paused', shows: ['2 networks', 'Online', 'Harbour Pharmacy Off',
    'Alder & Finch Opticians Server offline'], hides: [] },
  { name: 'unknown-case', query: 'sample=nonsense&os=windows', shows: ['FRONTDESK-PC', '2 networks',
    'Harbour Pharmacy Connected'], hides: [] },
];

describe('sample cases', () => {
  let srv;
  let browser;
  before(async () => {
    srv = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser.close();
    await srv.close();
  });

  for (const c of CASES) {
    for (const scheme of ['light', 'dark']) {
      test(`${c.name} (${scheme})`, async () => {
        const page = await openPage(browser, srv.url, c.query, { colorScheme: scheme });
        const text = await viewText(page);
        for (const s of c.shows) assert.ok(text.includes(s), `shows ${JSON.stringify(s)} in: ${text}`);
        for (const s of c.hides) assert.ok(!text.includes(s), `does not show ${JSON.stringify(s)}`);
        assert.equal(await page.title(), 'Tessaroute');
        assert.equal(await page.locator('#bar').innerText(), 'Tessaroute');
        assert.equal(await page.locator('#device-name').textContent(), '');
        const mac = await page.evaluate(() => document.documentElement.classList.contains('mac'));
        assert.equal(mac, !c.query.includes('os=windows'));
        await page.evaluate(() => document.fonts.ready);
        await saveScreenshot(page, `${c.name}-${scheme}`);
        assert.deepEqual(page.errors, []);
        await page.close();
      });
    }
  }

  test('the page structure the desktop shell relies on', async () => {
    const page = await openPage(browser, srv.url, 'sample=branch');
    const facts = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      viewport: document.querySelector('meta[name="viewport"]').content,
      live: document.getElementById('view').getAttribute('aria-live'),
      toastRole: document.getElementById('toast').getAttribute('role'),
      toastHidden: document.getElementById('toast').hidden,
      loading: document.getElementById('tpl-loading').content.textContent.trim(),
      lastScript: [...document.body.children].filter((e) => e.tagName === 'SCRIPT').pop().getAttribute('src'),
    }));
    assert.deepEqual(facts, {
      lang: 'en', charset: 'UTF-8',
      csp: "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; font-src 'self'; connect-src 'self' ws: wss:",
      viewport: 'width=device-width, initial-scale=1', live: 'polite', toastRole: 'alert', toastHidden: true,
      loading: 'Looking for Tessaroute on this device…', lastScript: 'app.js',
    });
    await page.close();
  });

  test('noclient offers Windows App instead of opening the server', async () => {
    const page = await openPage(browser, srv.url, 'sample=unreachable&noclient=1');
    const text = await viewText(page);
    assert.ok(text.includes('Get Windows App to open the server'));
    assert.ok(!text.includes('Open Head office PC'));
    await page.close();
  });
});
