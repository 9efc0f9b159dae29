// Shared pieces of the browser tests: a static server for the front end's
// files, Debian's headless Chromium, and page helpers that watch for
// console errors and save screenshots as test artefacts.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const frontendDir = path.join(repoRoot, 'desktop/frontend');
export const artifactsDir = path.join(repoRoot, 'build/frontend-artifacts');
export const testBridge = path.join(here, 'fixtures/bridge.js');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png',
};

// Serves `root` on 127.0.0.1 (port 0: chosen by the system). `extra` maps URL paths
// to files outside the root (the test bridge). Every request path is kept.
export function startServer({ root = frontendDir, extra = {}, port = 0 } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    requests.push(urlPath);
    let file = extra[urlPath];
    if (!file) {
      file = path.join(root, urlPath === '/' ? 'index.html' : urlPath);
      if (!file.startsWith(root + path.sep)) file = null;
    }
    fs.readFile(file || '', (err, data) => {
      if (err) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found');
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store' });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      const bound = server.address().port;
      resolve({
        url: `http://127.0.0.1:${bound}/`, port: bound, requests,
        close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
      });
    });
  });
}

// Debian's Chromium, never a downloaded browser; the driver gives it a
// fresh temporary profile (--user-data-dir) of its own.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return { browser, close: () => browser.close() };
}

// Opens the page with `query` in a context of its own (so a fake clock or an
// emulated appearance stays with one test) and waits until the first view
// replaced the loading view. With opts.clock the page gets a paused fake
// clock. page.errors collects console errors and uncaught exceptions;
// page.close() closes the whole context.
export async function openPage(b, baseUrl, query = '', opts = {}) {
  const context = await b.browser.newContext({
    viewport: opts.viewport || { width: 460, height: 680 },
    colorScheme: opts.colorScheme || 'light',
    reducedMotion: opts.reducedMotion || 'no-preference',
  });
  const page = await context.newPage();
  page.close = () => context.close();
  page.errors = [];
  page.on('console', (msg) => {
    // Without a desktop shell the page's probe for its bridge is a 404.
    if (msg.type() === 'error' && !msg.location().url.endsWith('/bridge.js')) page.errors.push(msg.text());
  });
  page.on('pageerror', (err) => page.errors.push(String(err)));
  if (opts.clock) await page.clock.install();
  await page.goto(baseUrl + (query ? '?' + query : ''));
  await page.waitForSelector('#view > :not(.loading)');
  // From here the page's timers run only when the test moves the clock.
  if (opts.clock) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  return page;
}

export async function saveScreenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, name + '.png') });
}

// The text a person sees in the main area, with runs of blanks collapsed.
export async function viewText(page) {
  return (await page.locator('#view').innerText()).replace(/\s+/g, ' ');
}
