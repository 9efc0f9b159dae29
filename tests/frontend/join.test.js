// The join form: live formatting of the code, its checks before sending,
// the sample's answers after 0.8 s, and a "state" event while typing.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, testBridge } from './harness.js';

const INVALID = "That device code isn't valid or has expired. Ask for a new one in the portal.";

describe('join form', () => {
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

  test('typing formats the device code and the Business ID', async () => {
    const page = await openPage(browser, srv.url, 'sample=first');
    const code = page.getByLabel('Device code');
    const cases = [
      ['hx29tblc', 'HX29-TBLC'],
      ['hx 29.tb-lc!', 'HX29-TBLC'],
      ['abcd1234xyz', 'ABCD-1234'],
      ['abcd', 'ABCD'],
      ['abcde', 'ABCD-E'],
      ['--..', ''],
    ];
    for (const [typed, shown] of cases) {
      await code.fill('');
      await code.pressSequentially(typed);
      assert.equal(await code.inputValue(), shown, `typing ${typed}`);
    }
    // Backspace right after the dash takes the letter before it.
    await code.fill('');
    await code.pressSequentially('abcde');
    await code.press('Backspace');
    await code.press('Backspace');
    assert.equal(await code.inputValue(), 'ABC');
    // Typing in the middle keeps the caret after the typed letter.
    await code.fill('');
    await code.pressSequentially('abcdefgh');
    await code.press('Home');
    await code.press('ArrowRight');
    await code.press('Delete');
    await code.pressSequentially('x');
    assert.equal(await code.inputValue(), 'AXCD-EFGH');
    assert.equal(await code.evaluate((el) => el.selectionStart), 2);
    // A pasted code with blanks is not cut by the field's length limit.
    await code.fill('');
    await code.evaluate((el) => {
      const data = new DataTransfer();
      data.setData('text', ' hx 29 tb lc ');
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    assert.equal(await code.inputValue(), 'HX29-TBLC');
    const id = page.getByLabel('Business ID');
    await id.pressSequentially('tovrik-test-shop');
    assert.equal(await id.inputValue(), 'TOVRIK-TEST-SHOP');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('missing Business ID or a short code is refused before sending', async () => {
    const page = await openPage(browser, shell.url, 'sample=first');
    const error = page.locator('.form-error');
    assert.ok(await page.getByLabel('Business ID').evaluate((el) => el === document.activeElement),
      'the Business ID field has the focus when the form shows');
    assert.equal(await error.isVisible(), false);
    await page.getByLabel('Device code').fill('HX29-TBLC');
    await page.getByRole('button', { name: 'Join business' }).click();
    assert.equal(await error.innerText(), 'Enter the Business ID.');
    assert.ok(await page.getByLabel('Business ID').evaluate((el) => el === document.activeElement));

    await page.getByLabel('Business ID').fill('  TOVRIK-TEST-SHOP ');
    await page.getByLabel('Device code').fill('');
    await page.getByLabel('Device code').pressSequentially('hx29tbl');
    await page.getByLabel('Device code').press('Enter');
    assert.equal(await error.innerText(), 'Enter the whole device code, like HX29-TBLC.');
    assert.ok(await page.getByLabel('Device code').evaluate((el) => el === document.activeElement));
    const calls = await page.evaluate(() => testBridge.calls.map((c) => c[0]));
    assert.ok(!calls.includes('Join'), 'nothing is sent');

    await page.getByLabel('Device code').pressSequentially('c');
    await page.getByLabel("This device's name").fill('  Front desk Mac  ');
    await page.getByRole('button', { name: 'Join business' }).click();
    await page.waitForFunction(() => testBridge.calls.some((c) => c[0] === 'Join'));
    const join = await page.evaluate(() => testBridge.calls.find((c) => c[0] === 'Join'));
    assert.deepEqual(join, ['Join', 'TOVRIK-TEST-SHOP', 'HX29-TBLC', 'Front desk Mac']);
    await page.close();
  });

  test('an invalid code is answered in the form after 0.8 s', async () => {
    const page = await openPage(browser, srv.url, 'sample=first', { clock: true });
    await page.getByLabel('Business ID').fill('TOVRIK-TEST-SHOP');
    await page.getByLabel('Device code').pressSequentially('zz99zz99');
    const send = page.locator('button[type=submit]');
    await send.click();
    await page.clock.runFor(790);
    assert.equal(await page.locator('.form-error').isVisible(), false);
    assert.equal(await send.innerText(), 'Waiting for an administrator…');
    assert.ok(await send.isDisabled());
    assert.equal(await send.locator('.spinner').count(), 1);
    await page.clock.runFor(20);
    await page.locator('.form-error').waitFor();
    assert.equal(await page.locator('.form-error').innerText(), INVALID);
    assert.equal(await page.locator('.form-error').getAttribute('role'), 'alert');
    assert.equal(await send.innerText(), 'Join business');
    assert.ok(await send.isEnabled());
    assert.equal(await page.getByLabel('Device code').inputValue(), 'ZZ99-ZZ99', 'the form keeps what was typed');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the sample code joins, announces it in a toast that hides after 7 s', async () => {
    const page = await openPage(browser, srv.url, 'sample=first', { clock: true });
    await page.getByLabel('Business ID').fill('HARBOUR-PHARMACY');
    await page.getByLabel('Device code').fill('HX29-TBLC');
    await page.getByRole('button', { name: 'Join business' }).click();
    await page.clock.runFor(800);
    const toast = page.getByRole('alert').filter({ hasText: 'Joined' });
    await toast.waitFor();
    assert.equal(await toast.innerText(), 'Joined Harbour Pharmacy. Connecting now.');
    assert.equal(await toast.getAttribute('id'), 'toast');
    await page.clock.runFor(6900);
    assert.ok(await toast.isVisible());
    await page.clock.runFor(200);
    assert.equal(await page.locator('#toast').isVisible(), false);
    await page.close();
  });

  test('a "state" event while typing leaves the form and its contents alone', async () => {
    const page = await openPage(browser, shell.url, 'sample=first');
    await page.getByLabel('Business ID').fill('TOVRIK');
    await page.getByLabel('Device code').pressSequentially('hx2');
    const form = await page.locator('form.join').elementHandle();
    await page.evaluate(async () => {
      const snap = await (await import('./sample.js')).call('State');
      snap.service.deviceName = 'Renamed.local';
      testBridge.emit(snap);
      testBridge.emit({ ...snap, busy: 'join' });
    });
    assert.ok(await form.evaluate((el) => el.isConnected), 'the same form stays on screen');
    assert.equal(await page.getByLabel('Business ID').inputValue(), 'TOVRIK');
    assert.equal(await page.getByLabel('Device code').inputValue(), 'HX2');
    assert.ok(await page.getByLabel('Device code').evaluate((el) => el === document.activeElement));
    await page.getByLabel('Device code').pressSequentially('9tblc');
    assert.equal(await page.getByLabel('Device code').inputValue(), 'HX29-TBLC');
    await page.close();
  });

  test('"Join a network" opens the form, "Cancel" goes back to the list', async () => {
    const page = await openPage(browser, srv.url, 'sample=branch');
    await page.getByRole('button', { name: 'Join a network' }).click();
    assert.equal(await page.locator('h1').innerText(), 'Join another business');
    assert.equal(await page.getByLabel("This device's name").inputValue(), 'Harbour-MacBook-Air');
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.locator('.rows .row').count(), 2);
    await page.close();
  });

  test('"Join a business instead" leaves the service-down view', async () => {
    const page = await openPage(browser, srv.url, 'sample=down&os=windows');
    await page.getByRole('button', { name: 'Join a business instead' }).click();
    assert.equal(await page.locator('h1').innerText(), 'Connect this device to your business');
    assert.equal(await page.getByLabel("This device's name").inputValue(), 'MacBook');
    await page.close();
  });
});
