// The look: colour tokens in both appearances, reduced motion, and the
// page's security policy with its own font.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, launchBrowser, openPage } from './harness.js';

const TOKENS = {
  '--ink': ['#172033', '#e8ecf3'],
  '--muted': ['#5b6578', '#9aa4b8'],
  '--paper': ['#f4f6f9', '#0f1522'],
  '--surface': ['#ffffff', '#161e2e'],
  '--line': ['#dde2ea', '#273248'],
  '--teal': ['#0e7c66', '#3cc0a4'],
  '--teal-strong': ['#0a6553', '#5fd3ba'],
  '--teal-soft': ['#e2f2ee', '#11352f'],
  '--marigold': ['#a86e06', '#e8b04a'],
  '--marigold-soft': ['#fbf0d9', '#3a2c12'],
  '--sindoor': ['#b33a26', '#f07a63'],
  '--sindoor-soft': ['#fbe6e1', '#3d1a14'],
  '--focus': ['#2f6fe4', '#7aa7ff'],
  '--radius': ['14px', '14px'],
  '--radius-sm': ['10px', '10px'],
};
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;

describe('look', () => {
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

  for (const [scheme, col] of [['light', 0], ['dark', 1]]) {
    test(`${scheme} appearance takes the ${scheme} tokens`, async () => {
      const page = await openPage(browser, srv.url, 'sample=branch', { colorScheme: scheme });
      const got = await page.evaluate((names) => {
        const cs = getComputedStyle(document.documentElement);
        return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()]));
      }, Object.keys(TOKENS));
      assert.deepEqual(got, Object.fromEntries(Object.entries(TOKENS).map(([k, v]) => [k, v[col]])));
      const onTeal = scheme === 'dark' ? '#06201a' : '#ffffff';
      const colours = await page.evaluate(() => {
        const c = (sel, prop = 'color') => getComputedStyle(document.querySelector(sel))[prop];
        return { body: c('body', 'backgroundColor'), text: c('body'), power: c('.power.on'),
          powerBg: c('.power.on', 'backgroundColor'), primary: c('.btn.primary:not(:disabled)') };
      });
      assert.deepEqual(colours, { body: rgb(TOKENS['--paper'][col]), text: rgb(TOKENS['--ink'][col]),
        power: rgb(onTeal), powerBg: rgb(TOKENS['--teal'][col]), primary: rgb(onTeal) });
      await page.close();
    });
  }

  for (const motion of ['no-preference', 'reduce']) {
    test(`busy spinner with reduced motion ${motion}`, async () => {
      const page = await openPage(browser, srv.url, 'sample=unreachable', { clock: true, reducedMotion: motion });
      await page.getByRole('button', { name: 'Open Head office PC' }).click();
      const spin = await page.locator('.btn .spinner').evaluate((el) => {
        const cs = getComputedStyle(el);
        return { name: cs.animationName, duration: cs.animationDuration, timing: cs.animationTimingFunction,
          running: el.getAnimations().length, width: el.offsetWidth };
      });
      assert.equal(spin.width, 14, 'the spinner is shown either way');
      if (motion === 'reduce') {
        assert.equal(spin.name, 'none');
        assert.equal(spin.running, 0);
      } else {
        assert.deepEqual([spin.name, spin.duration, spin.timing, spin.running], ['spin', '0.8s', 'linear', 1]);
      }
      await page.close();
    });
  }

  test('the security policy refuses other origins and the own font still loads', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tr-foreign-'));
    fs.writeFileSync(path.join(dir, 'evil.js'), 'window.foreignRan = true;');
    fs.writeFileSync(path.join(dir, 'evil.css'), 'body { background: rgb(255, 0, 0) !important; }');
    const foreign = await startServer({ root: dir });
    try {
      const page = await openPage(browser, srv.url, 'sample=branch');
      const result = await page.evaluate(async (origin) => {
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
        const script = document.createElement('script');
        script.src = origin + 'evil.js';
        const link = document.createElement('link');
        link.rel = 'stylesheet';
        link.href = origin + 'evil.css';
        const inline = document.createElement('script');
        inline.textContent = 'window.inlineRan = true;';
        document.head.append(script, link, inline);
        await new Promise((resolve) => {
          const t0 = Date.now();
          (function poll() {
            if (violations.length >= 3 || Date.now() - t0 > 5000) resolve();
            else setTimeout(poll, 20);
          }());
        });
        await document.fonts.ready;
        const face = [...document.fonts].find((f) => f.family.replace(/"/g, '') === 'Anek Latin');
        const width = (style) => {
          const span = document.createElement('span');
          span.textContent = 'Tessaroute keeps this device connected';
          span.style.position = 'absolute';
          span.style.fontFamily = '"Anek Latin"';
          span.style.fontSize = '20px';
          Object.assign(span.style, style);
          document.body.append(span);
          const w = span.getBoundingClientRect().width;
          span.remove();
          return w;
        };
        return {
          violations: violations.sort(),
          foreignRan: Boolean(window.foreignRan),
          inlineRan: Boolean(window.inlineRan),
          background: getComputedStyle(document.body).backgroundColor,
          fontStatus: face && face.status,
          fontUsable: document.fonts.check('16px "Anek Latin"'),
          narrow: width({ fontStretch: '75%' }),
          wide: width({ fontStretch: '125%' }),
          thin: width({ fontWeight: '100' }),
          bold: width({ fontWeight: '800' }),
        };
      }, foreign.url);
      assert.deepEqual(result.violations, ['script-src-elem', 'script-src-elem', 'style-src-elem']);
      assert.equal(result.foreignRan, false);
      assert.equal(result.inlineRan, false);
      assert.equal(result.background, rgb('#f4f6f9'));
      assert.deepEqual(foreign.requests, [], 'nothing is fetched from the other origin');
      assert.equal(result.fontStatus, 'loaded');
      assert.ok(result.fontUsable);
      assert.ok(srv.requests.includes('/fonts/anek-latin.woff2'));
      // The one file carries both axes: width and weight change the text's width.
      assert.ok(result.wide > result.narrow * 1.2, `width axis: ${result.narrow} → ${result.wide}`);
      assert.ok(result.bold > result.thin * 1.05, `weight axis: ${result.thin} → ${result.bold}`);
      await page.close();
    } finally {
      await foreign.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('the product mark and the Mac title bar room', async () => {
    const page = await openPage(browser, srv.url, 'sample=branch');
    const mark = await page.evaluate(() => {
      const svg = document.querySelector('#bar svg');
      const cs = (sel, p) => getComputedStyle(svg.querySelector(sel))[p];
      const r = svg.getBoundingClientRect();
      return { size: [r.width, r.height], box: svg.getAttribute('viewBox'),
        path: svg.querySelector('path').getAttribute('d'), stroke: cs('path', 'stroke'),
        branch: cs('circle:first-of-type', 'fill'), server: cs('circle:last-of-type', 'fill'),
        pad: getComputedStyle(document.getElementById('bar')).paddingLeft };
    });
    assert.deepEqual(mark, { size: [22, 22], box: '0 0 32 32', path: 'M9 22.5C13 22.5 15 9.5 23 9.5',
      stroke: rgb('#0e7c66'), branch: rgb('#172033'), server: rgb('#0e7c66'), pad: '84px' });
    await page.close();
    const win = await openPage(browser, srv.url, 'sample=branch&os=windows');
    assert.equal(await win.evaluate(() => getComputedStyle(document.getElementById('bar')).paddingLeft), '18px');
    await win.close();
  });
});
