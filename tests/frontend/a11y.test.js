// Accessibility: text contrast in both appearances, the smallest window
// without sideways scrolling, keyboard use with a visible focus ring, and
// names for every control.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, testBridge } from './harness.js';

// Text colour on background, as the style sheet pairs them.
const PAIRS = [
  ['--ink', '--paper'], ['--ink', '--surface'], ['--muted', '--paper'], ['--muted', '--surface'],
  ['--teal', '--paper'], ['--teal', '--surface'], ['--teal-strong', '--teal-soft'],
  ['--marigold-text', '--paper'], ['--marigold-text', '--surface'], ['--marigold-text', '--marigold-soft'],
  ['--sindoor', '--paper'], ['--sindoor', '--surface'], ['--sindoor', '--sindoor-soft'],
  ['--ink', '--teal-soft'], ['--ink', '--marigold-soft'], ['--ink', '--sindoor-soft'], ['--muted', '--marigold-soft'],
  ['--on-teal', '--teal'], ['--on-teal', '--teal-strong'], ['--paper', '--ink'],
];

// Runs in the page: relative luminance contrast of two CSS colours.
function pageContrast() {
  const parse = (c) => {
    const n = c.match(/[\d.]+/g).map(Number);
    const scale = c.startsWith('color(') ? 255 : 1;
    return { r: n[0] * scale, g: n[1] * scale, b: n[2] * scale, a: n.length > 3 ? n[3] : 1 };
  };
  const over = (top, bottom, alpha = top.a) => ({ r: top.r * alpha + bottom.r * (1 - alpha),
    g: top.g * alpha + bottom.g * (1 - alpha), b: top.b * alpha + bottom.b * (1 - alpha), a: 1 });
  const lum = ({ r, g, b }) => [r, g, b].map((v) => v / 255)
    .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
    .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const probe = document.createElement('div');
  document.body.append(probe);
  const resolve = (value) => {
    probe.style.color = value;
    return parse(getComputedStyle(probe).color);
  };
  window.contrast = { parse, over, ratio, resolve };
}

// Runs in the page: every visible text that is not part of a disabled or
// switched-off control, with its contrast against what lies behind it.
function textContrasts() {
  const { parse, over, ratio } = window.contrast;
  const out = [];
  for (const el of document.querySelectorAll('#bar *, #view *, #toast')) {
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!own || !el.checkVisibility({ opacityProperty: false })) continue;
    if (el.closest(':disabled, .row.paused .machine-list')) continue;
    let bg = { r: 255, g: 255, b: 255, a: 1 };
    let opacity = 1;
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    for (const e of chain) {
      const cs = getComputedStyle(e);
      const c = parse(cs.backgroundColor);
      if (c.a > 0) bg = over(c, bg);
      opacity *= Number(cs.opacity);
    }
    const fg = over(parse(getComputedStyle(el).color), bg);
    const seen = over(fg, bg, opacity);
    out.push({ text: el.textContent.trim().slice(0, 40), ratio: Math.round(ratio(seen, bg) * 100) / 100 });
  }
  return out;
}

// Opens every row and every "Help and details", and asks the questions, so
// that everything the window can show is on screen.
async function showEverything(page) {
  const closed = page.locator('.row-toggle[aria-expanded=false]');
  while (await closed.count() > 0) await closed.first().click();
  await page.evaluate(() => document.querySelectorAll('details').forEach((d) => { d.open = true; }));
}

const CASES = ['sample=branch', 'sample=server', 'sample=unreachable', 'sample=paused', 'sample=outdated',
  'sample=first', 'sample=down&os=windows', 'sample=branch&noclient=1'];

describe('accessibility', () => {
  let srv;
  let shell;
  let browser;
  before(async () => {
    srv = await startServer();
    shell = await startServer({ extra: { '/bridge.js': testBridge } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser.close();
    await srv.close();
    await shell.close();
  });

  for (const scheme of ['light', 'dark']) {
    test(`text contrast of at least 4.5:1 (${scheme})`, async () => {
      let page = await openPage(browser, srv.url, 'sample=branch', { colorScheme: scheme });
      await page.evaluate(pageContrast);
      const tokens = await page.evaluate((pairs) => pairs.map(([fg, bg]) => {
        const { resolve, ratio } = window.contrast;
        return { pair: fg + ' on ' + bg, ratio: ratio(resolve(`var(${fg})`), resolve(`var(${bg})`)) };
      }), PAIRS);
      assert.deepEqual(tokens.filter((t) => t.ratio < 4.5), []);
      await page.close();

      for (const query of CASES) {
        page = await openPage(browser, srv.url, query, { colorScheme: scheme });
        await showEverything(page);
        if (query === 'sample=server') {
          await page.getByRole('switch', { name: 'Tessaroute on this computer' }).click();
          await page.getByRole('button', { name: 'Leave Harbour Pharmacy' }).click();
        }
        if (query === 'sample=first') await page.getByRole('button', { name: 'Join business' }).click();
        await page.evaluate(pageContrast);
        const texts = await page.evaluate(textContrasts);
        assert.ok(texts.length > 3, query);
        assert.deepEqual(texts.filter((t) => t.ratio < 4.5), [], query);
        await page.close();
      }
    });
  }

  test('the smallest window (400×520) needs no sideways scrolling', async () => {
    for (const query of CASES) {
      const page = await openPage(browser, shell.url, query, { viewport: { width: 400, height: 520 } });
      await showEverything(page);
      if (query === 'sample=branch') {
        // Long names are cut or wrapped, never widen the window.
        const snap = await page.evaluate(() => import('./sample.js').then((m) => m.call('State')));
        snap.service.deviceName = 'A-very-long-host-name-for-a-shop-computer-at-the-front-desk.local';
        const m = snap.service.memberships[0];
        m.businessName = 'The Extraordinarily Long Named Pharmacy and Wellbeing Centre of the Harbour';
        m.config.serverName = 'HEADOFFICEWINDOWSSERVERWITHAVERYLONGNAMEINDEED';
        m.config.machines[1].name = 'Quay-Street-branch-behind-the-fish-market-near-the-old-lighthouse';
        await page.evaluate((s) => testBridge.emit(s), snap);
        await showEverything(page);
      }
      const sizes = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        view: [document.getElementById('view').scrollWidth, document.getElementById('view').clientWidth],
        bar: [document.getElementById('bar').scrollWidth, document.getElementById('bar').clientWidth],
        widest: Math.max(...[...document.querySelectorAll('#view *')].map((e) => e.getBoundingClientRect().right)),
      }));
      assert.ok(sizes.page <= 400, `${query}: page ${sizes.page}`);
      assert.ok(sizes.view[0] <= sizes.view[1], `${query}: view ${sizes.view}`);
      assert.ok(sizes.bar[0] <= sizes.bar[1], `${query}: bar ${sizes.bar}`);
      assert.ok(sizes.widest <= 400, `${query}: something reaches ${sizes.widest}`);
      await page.close();
    }
  });

  test('every control of the list is reached by Tab and shows the focus ring', async () => {
    const page = await openPage(browser, shell.url, 'sample=branch');
    const seen = [];
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press('Tab');
      const f = await page.evaluate(() => {
        const el = document.activeElement;
        const cs = getComputedStyle(el);
        return { key: el.dataset.key, outline: [cs.outlineStyle, cs.outlineWidth, cs.outlineColor, cs.outlineOffset] };
      });
      if (!f.key || seen.some((s) => s.key === f.key)) break;
      seen.push(f);
    }
    assert.deepEqual(seen.map((s) => s.key), ['power', 'row:HARBOUR-PHARMACY-4', 'switch:HARBOUR-PHARMACY-4',
      'row:ALDER-FINCH-2', 'switch:ALDER-FINCH-2', 'join-link', 'login-box']);
    for (const s of seen) assert.deepEqual(s.outline, ['solid', '2px', 'rgb(47, 111, 228)', '2px'], s.key);
    await page.close();
  });

  test('rows, switches and leaving work from the keyboard', async () => {
    const page = await openPage(browser, shell.url, 'sample=branch');
    const focused = () => page.evaluate(() => document.activeElement.dataset.key);
    await page.getByRole('button', { name: /^Harbour Pharmacy/ }).focus();
    await page.keyboard.press('Enter');
    assert.equal(await page.getByRole('button', { name: /^Harbour Pharmacy/ }).getAttribute('aria-expanded'), 'true');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'switch:HARBOUR-PHARMACY-4');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'open:HARBOUR-PHARMACY-4');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'details:HARBOUR-PHARMACY-4');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'leave:HARBOUR-PHARMACY-4');
    await page.keyboard.press('Enter');
    assert.equal(await focused(), 'leave:HARBOUR-PHARMACY-4', 'focus stays on the button after the question');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Yes, leave Harbour Pharmacy');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => testBridge.calls.some((c) => c[0] === 'Leave'));
    // Once done, the leave button has the focus again.
    await page.waitForFunction(() => document.activeElement.dataset.key === 'leave:HARBOUR-PHARMACY-4' &&
      !document.activeElement.disabled);
    await page.getByRole('switch', { name: 'Tessaroute for Alder & Finch Opticians' }).focus();
    await page.keyboard.press('Space');
    await page.waitForFunction(() => testBridge.calls.some((c) => c[0] === 'SetOn'));
    assert.deepEqual(await page.evaluate(() => testBridge.calls.find((c) => c[0] === 'SetOn')), ['SetOn', 'ALDER-FINCH-2', false]);
    // After the call the switch gets the focus back.
    await page.waitForFunction(() => document.activeElement.dataset.key === 'switch:ALDER-FINCH-2');
    await page.close();
  });

  test('the join form is filled and sent from the keyboard', async () => {
    const page = await openPage(browser, shell.url, 'sample=first');
    await page.keyboard.type('tovrik-test-shop');
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const cs = getComputedStyle(document.activeElement);
      return [document.activeElement.id, cs.borderTopColor, cs.boxShadow];
    });
    assert.deepEqual(ring, ['join-code', 'rgb(14, 124, 102)', 'rgb(226, 242, 238) 0px 0px 0px 3px']);
    await page.keyboard.type('hx29tblc');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => testBridge.calls.some((c) => c[0] === 'Join'));
    assert.deepEqual(await page.evaluate(() => testBridge.calls.find((c) => c[0] === 'Join')),
      ['Join', 'TOVRIK-TEST-SHOP', 'HX29-TBLC', 'Harbour-MacBook-Air']);
    await page.close();
  });

  test('switches, fields, marks and lists are named for screen readers', async () => {
    const page = await openPage(browser, srv.url, 'sample=server');
    await page.locator('summary', { hasText: 'Help and details' }).click();
    const named = [
      ['switch', 'Tessaroute on this computer', 1], ['switch', 'Tessaroute for Harbour Pharmacy', 1],
      ['checkbox', 'Open at sign-in', 1], ['list', 'Computers in Harbour Pharmacy', 1],
      ['img', 'OK', 2], ['img', 'Needs attention', 1], ['button', 'Check setup again', 1],
    ];
    for (const [role, name, count] of named) {
      assert.equal(await page.getByRole(role, { name, exact: true }).count(), count, `${role} "${name}"`);
    }
    const tree = await page.locator('body').ariaSnapshot();
    const unnamed = tree.split('\n').filter((l) => /- (button|switch|checkbox|textbox|img)(\s*\[.*\])?:?\s*$/.test(l));
    assert.deepEqual(unnamed, []);
    await page.close();

    const form = await openPage(browser, srv.url, 'sample=first');
    for (const [label, hint] of [['Business ID', null], ['Device code', '8 letters and numbers. Each code works once.'],
      ["This device's name", 'Shown to the business owner in the portal.']]) {
      const box = form.getByRole('textbox', { name: label, exact: true });
      assert.equal(await box.count(), 1, label);
      const described = await box.evaluate((el) => {
        const id = el.getAttribute('aria-describedby');
        return id ? document.getElementById(id).textContent : null;
      });
      assert.equal(described, hint);
    }
    await form.close();
  });
});
