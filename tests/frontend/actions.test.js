// What the window's controls do: which bridge method each one calls, the
// in-place questions before switching off or leaving, busy buttons, and
// how pushed snapshots are shown.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, testBridge, viewText } from './harness.js';

const BRANCH = 'HARBOUR-PHARMACY-4';
const OTHER = 'ALDER-FINCH-2';
const SERVER = 'HARBOUR-PHARMACY-1';
const QUIET = ['State', 'DeviceName', 'LaunchAtLogin'];

const actions = (page) => page.evaluate((quiet) => testBridge.calls.filter((c) => !quiet.includes(c[0])), QUIET);
const sampleState = (page) => page.evaluate(() => import('./sample.js').then((m) => m.call('State')));
const emit = (page, snap) => page.evaluate((s) => testBridge.emit(s), snap);
const waitForCall = (page, method) => page.waitForFunction((m) => testBridge.calls.some((c) => c[0] === m), method);
const row = (page, name) => page.locator('.row', { has: page.getByRole('button', { name, exact: false }) });

describe('window actions', () => {
  let srv;
  let browser;
  before(async () => {
    srv = await startServer({ extra: { '/bridge.js': testBridge } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser.close();
    await srv.close();
  });
  const open = (query, opts) => openPage(browser, srv.url, query, opts);

  test('the page uses the shell bridge when there is one', async () => {
    const page = await open('sample=branch');
    const calls = await page.evaluate(() => testBridge.calls.map((c) => c[0]));
    assert.deepEqual(calls.slice(0, 2).sort(), ['DeviceName', 'State']);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a branch switches off with one click, disabled until done', async () => {
    const page = await open('sample=branch', { clock: true });
    const sw = page.getByRole('switch', { name: 'Tessaroute for Harbour Pharmacy' });
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await sw.click();
    assert.deepEqual(await actions(page), [['SetOn', BRANCH, false]]);
    assert.ok(await sw.isDisabled());
    await page.clock.runFor(400);
    await page.waitForFunction(() => !document.querySelector('[data-key="switch:HARBOUR-PHARMACY-4"]').disabled);
    await page.close();
  });

  test('a main server asks before switching off', async () => {
    const page = await open('sample=server');
    const sw = page.getByRole('switch', { name: 'Tessaroute for Harbour Pharmacy' });
    const q = "Branches won't be able to connect to this computer until you switch it back on.";
    await sw.click();
    assert.ok((await viewText(page)).includes(q));
    await sw.click();
    assert.ok(!(await viewText(page)).includes(q), 'a second click withdraws the question');
    await sw.click();
    await page.getByRole('button', { name: 'Keep on' }).click();
    assert.ok(!(await viewText(page)).includes(q));
    assert.deepEqual(await actions(page), []);
    await sw.click();
    await page.getByRole('button', { name: 'Switch off' }).click();
    await waitForCall(page, 'SetOn');
    assert.deepEqual(await actions(page), [['SetOn', SERVER, false]]);
    await page.waitForFunction((t) => !document.getElementById('view').innerText.includes(t), q);
    await page.close();
  });

  test('the asked question opens a closed row', async () => {
    const page = await open('sample=server');
    await page.getByRole('button', { name: /^Harbour Pharmacy/ }).click();
    assert.equal(await page.locator('.row-body').isVisible(), false);
    await page.getByRole('switch', { name: 'Tessaroute for Harbour Pharmacy' }).click();
    assert.ok(await page.getByRole('button', { name: 'Keep on' }).isVisible());
    await page.close();
  });

  const POWER = [
    { name: 'branches only: one click', query: 'sample=branch', clicks: 1,
      calls: [['SetOn', BRANCH, false], ['SetOn', OTHER, false]] },
    { name: 'some already off', query: 'sample=paused', clicks: 1, calls: [['SetOn', OTHER, false]] },
    { name: 'a main server: a second click', query: 'sample=server', clicks: 2, calls: [['SetOn', SERVER, false]],
      question: "This computer is the main server of Harbour Pharmacy. Their branches won't be able to connect until you switch it back on." },
    { name: 'all off: switches all on', query: 'sample=branch', allOff: true, clicks: 1,
      calls: [['SetOn', BRANCH, true], ['SetOn', OTHER, true]] },
  ];
  for (const c of POWER) {
    test(`power button, ${c.name}`, async () => {
      const page = await open(c.query);
      if (c.allOff) {
        const snap = await sampleState(page);
        for (const m of snap.service.memberships) m.paused = true;
        await emit(page, snap);
      }
      const power = page.getByRole('switch', { name: 'Tessaroute on this computer' });
      assert.equal(await power.innerText(), c.allOff ? 'OFF' : 'ON');
      assert.equal(await power.getAttribute('aria-checked'), String(!c.allOff));
      await power.click();
      if (c.question) {
        assert.ok((await viewText(page)).includes(c.question));
        assert.deepEqual(await actions(page), []);
        await power.click();
      }
      await page.waitForFunction((n) => testBridge.calls.filter((x) => x[0] === 'SetOn').length === n, c.calls.length);
      assert.deepEqual(await actions(page), c.calls);
      await page.close();
    });
  }

  test('"Switch off" in the all-off question switches everything off', async () => {
    const page = await open('sample=server');
    await page.getByRole('switch', { name: 'Tessaroute on this computer' }).click();
    await page.locator('.device + .question').getByRole('button', { name: 'Switch off' }).click();
    await waitForCall(page, 'SetOn');
    assert.deepEqual(await actions(page), [['SetOn', SERVER, false]]);
    await page.close();
  });

  test('leaving takes two clicks', async () => {
    const page = await open('sample=branch', { clock: true });
    await page.getByRole('button', { name: /^Harbour Pharmacy/ }).click();
    const r = row(page, 'Harbour Pharmacy');
    await r.locator('summary', { hasText: 'Help and details' }).click();
    await r.getByRole('button', { name: 'Leave Harbour Pharmacy' }).click();
    const note = 'This computer will disconnect from Harbour Pharmacy. Joining again needs a new device code.';
    assert.ok((await viewText(page)).includes(note));
    assert.deepEqual(await actions(page), []);
    const yes = r.getByRole('button', { name: 'Yes, leave Harbour Pharmacy' });
    await yes.click();
    assert.deepEqual(await actions(page), [['Leave', BRANCH]]);
    const busy = r.locator('[data-key="leave:HARBOUR-PHARMACY-4"]');
    assert.equal(await busy.innerText(), 'Waiting for an administrator…');
    assert.ok(await busy.isDisabled());
    assert.ok(!(await viewText(page)).includes(note), 'the question is cleared');
    await page.clock.runFor(400);
    await page.waitForFunction(() => !document.querySelector('[data-key="leave:HARBOUR-PHARMACY-4"]').disabled);
    const snap = await sampleState(page);
    snap.busy = 'leave:' + BRANCH;
    await emit(page, snap);
    assert.equal(await busy.innerText(), 'Leaving…');
    assert.ok(await busy.isDisabled());
    await page.close();
  });

  test('rows and "Help and details" stay as the user left them across renders', async () => {
    const page = await open('sample=branch');
    await page.getByRole('button', { name: /^Alder & Finch/ }).click();
    await row(page, 'Alder & Finch').locator('summary', { hasText: 'Help and details' }).click();
    await emit(page, await sampleState(page));
    const expanded = (name) => page.getByRole('button', { name }).getAttribute('aria-expanded');
    assert.equal(await expanded(/^Alder & Finch/), 'true');
    assert.equal(await expanded(/^Harbour Pharmacy/), 'false');
    assert.equal(await row(page, 'Alder & Finch').locator('details').getAttribute('open'), '');
    await page.close();

    const single = await open('sample=server');
    assert.equal(await single.getByRole('button', { name: /^Harbour Pharmacy/ }).getAttribute('aria-expanded'), 'true');
    await single.getByRole('button', { name: /^Harbour Pharmacy/ }).click();
    await emit(single, await sampleState(single));
    assert.equal(await single.getByRole('button', { name: /^Harbour Pharmacy/ }).getAttribute('aria-expanded'), 'false');
    await single.close();
  });

  test('an error of a call shows as a toast without its "Error:"', async () => {
    const page = await open('sample=branch');
    await page.evaluate(() => { testBridge.failures.SetOn = "Error: the Tessaroute service isn't running"; });
    await page.getByRole('switch', { name: 'Tessaroute for Alder & Finch Opticians' }).click();
    const toast = page.getByRole('alert');
    await toast.waitFor();
    assert.equal(await toast.innerText(), "the Tessaroute service isn't running");
    await page.close();
  });

  const BUTTONS = [
    { query: 'sample=unreachable', name: 'Open Head office PC', busy: 'Opening…', call: ['OpenServer', BRANCH] },
    { query: 'sample=unreachable&noclient=1', name: 'Get Windows App to open the server', busy: 'Opening…',
      call: ['GetRemoteClient'] },
    { query: 'sample=server', details: true, name: 'Check setup again', busy: 'Starting…', call: ['RunSetup', SERVER] },
    { query: 'sample=down&os=windows', name: 'Start Tessaroute', busy: 'Waiting for an administrator…',
      call: ['RepairService'] },
    { query: 'sample=outdated', name: 'Update', busy: 'Updating…', call: ['RepairService'] },
  ];
  for (const c of BUTTONS) {
    test(`"${c.name}" calls ${c.call[0]} and is busy meanwhile`, async () => {
      const page = await open(c.query, { clock: true });
      if (c.details) await page.locator('summary', { hasText: 'Help and details' }).click();
      const btn = page.getByRole('button', { name: c.name, exact: true });
      const key = await btn.getAttribute('data-key');
      await btn.click();
      assert.deepEqual(await actions(page), [c.call]);
      const busy = page.locator(`[data-key="${key}"]`);
      assert.equal(await busy.innerText(), c.busy);
      assert.ok(await busy.isDisabled());
      assert.equal(await busy.locator('.spinner').count(), 1);
      await page.clock.runFor(400);
      await page.waitForFunction((k) => !document.querySelector(`[data-key="${k}"]`).disabled, key);
      assert.equal(await busy.innerText(), c.name);
      await page.close();
    });
  }

  test('"Open at sign-in" shows and sets launching at sign-in', async () => {
    const page = await open('sample=branch');
    const box = page.getByRole('checkbox', { name: 'Open at sign-in' });
    await page.waitForFunction(() => document.getElementById('login-box').checked);
    await box.uncheck();
    await waitForCall(page, 'SetLaunchAtLogin');
    assert.deepEqual(await actions(page), [['SetLaunchAtLogin', false]]);
    await page.close();
  });

  // Pushed snapshots of one branch: what its row says.
  const one = (snap) => { snap.service.memberships = snap.service.memberships.slice(0, 1); return snap.service.memberships[0]; };
  const STATES = [
    { name: 'node error', edit: (m) => { m.status.phase = 'error'; },
      shows: ['Harbour Pharmacy Not connected', 'Not connected. Trying again…', 'Not connected'] },
    { name: 'starting', edit: (m) => { m.status.phase = 'starting'; }, shows: ['Connecting…', 'Connecting'] },
    { name: 'server switched off at head office', edit: (m) => {
      m.config.serverOnline = false;
      m.config.machines[0].paused = true;
    }, shows: ['Harbour Pharmacy Server off', 'Head office PC is switched off',
      'It connects again when someone switches it back on at head office.'] },
    { name: 'no server address or name', edit: (m) => { m.config.serverAddress = ''; m.config.serverName = ''; },
      shows: ['Server offline', 'the main server is offline', "You'll connect automatically as soon as it's back on.",
        'Main server address Offline'], disabled: 'Open main server', details: true },
    { name: 'no probe result yet', edit: (m) => { delete m.status.serverReachable; },
      shows: ['Harbour Pharmacy Connected', 'Connected to Head office PC'] },
    { name: 'main server in error', edit: (m) => { m.role = 'server'; m.status.phase = 'error'; },
      shows: ['Not connected. Trying again…'], hides: ['Open Head office PC'] },
    { name: 'no machine list', edit: (m) => { m.config.machines = null; },
      shows: ['Head office PC Main server Online', 'Mac branch You Online'] },
    { name: 'no machine list, switched off', edit: (m) => { m.config.machines = []; m.paused = true; },
      shows: ['Harbour Pharmacy Off', 'Switched off. Switch on to connect.', 'Mac branch You Switched off', '1 network'],
      hides: ['Open Head office PC'] },
    { name: 'setup running', edit: (m) => { m.role = 'server'; m.status.setupRunning = true; }, details: true,
      disabled: 'Checking…' },
    { name: 'update offered', edit: (m, s) => { s.update = { version: '0.3.0', url: 'https://example.invalid/' }; },
      shows: ['Tessaroute 0.3.0 is available. Download'] },
  ];
  for (const c of STATES) {
    test(`pushed snapshot: ${c.name}`, async () => {
      const page = await open('sample=branch');
      const snap = await sampleState(page);
      c.edit(one(snap), snap);
      await emit(page, snap);
      if (c.details) await page.locator('summary', { hasText: 'Help and details' }).click();
      const text = await viewText(page);
      for (const s of c.shows || []) assert.ok(text.includes(s), `shows ${JSON.stringify(s)} in: ${text}`);
      for (const s of c.hides || []) assert.ok(!text.includes(s), `does not show ${JSON.stringify(s)}`);
      if (c.disabled) assert.ok(await page.getByRole('button', { name: c.disabled }).isDisabled());
      await page.close();
    });
  }

  test('device card sums up every switched-on business', async () => {
    const page = await open('sample=branch');
    const cases = [
      [['online', 'starting'], false, 'Connecting'],
      [['error', 'starting'], false, 'Not connected'],
      [['error', 'online'], true, 'Online'],
      [['online', 'online'], false, 'Online'],
    ];
    for (const [phases, firstOff, want] of cases) {
      const snap = await sampleState(page);
      snap.service.memberships.forEach((m, i) => { m.status.phase = phases[i]; });
      snap.service.memberships[0].paused = firstOff;
      await emit(page, snap);
      assert.equal(await page.locator('.device .state').innerText(), want, phases.join());
    }
    const snap = await sampleState(page);
    snap.service.deviceName = '';
    snap.service.memberships.forEach((m) => { m.paused = true; });
    await emit(page, snap);
    assert.equal(await page.locator('.device .state').innerText(), 'Off');
    assert.equal(await page.locator('.device-title').innerText(), 'This computer');
    await page.close();
  });

  test('an outdated service with no businesses asks to finish the update', async () => {
    const page = await open('sample=outdated', { clock: true });
    const snap = await sampleState(page);
    snap.service.memberships = [];
    await emit(page, snap);
    assert.ok((await viewText(page)).includes('Finish updating Tessaroute This device runs an older Tessaroute service (0.1.0). ' +
      'Update it to 0.2.0 to see your businesses here. Your connections are kept. Update Tessaroute'));
    await page.getByRole('button', { name: 'Update Tessaroute' }).click();
    assert.deepEqual(await actions(page), [['RepairService']]);
    // The service's busy marker changes the view's key: the button stays busy.
    await emit(page, { ...snap, busy: 'service' });
    assert.equal(await page.getByRole('button', { name: 'Waiting for an administrator…' }).isDisabled(), true);
    await page.close();
  });

  test('a rebuilt list keeps its scroll position and the keyboard focus', async () => {
    const page = await open('sample=server', { viewport: { width: 400, height: 520 } });
    await page.locator('summary', { hasText: 'Help and details' }).click();
    const view = page.locator('#view');
    await view.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    const top = await view.evaluate((el) => el.scrollTop);
    assert.ok(top > 100);
    await page.getByRole('button', { name: 'Leave Harbour Pharmacy' }).focus();
    await emit(page, await sampleState(page));
    assert.equal(await view.evaluate((el) => el.scrollTop), top);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'leave:' + SERVER);
    await page.close();
  });
});
