// The WATCH screen's state word against the real backend: a watch that is on but that nothing
// will start says why instead of reading STARTING.
'use strict';

const assert = require('node:assert/strict');
const {after, before, test} = require('node:test');
const {launchBrowser} = require('./harness');
const {withShellPage} = require('./shell_process');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test('removing the last folder of a running watch shows its error, not STARTING', async () => {
  await withShellPage(browser, {}, async ({page}) => {
    const folders = page.locator('#w-folders li');
    await page.keyboard.press('2');
    await folders.nth(2).waitFor();
    await page.click('#w-switch');
    await page.locator('#w-state.green', {hasText: 'ON'}).waitFor({timeout: 20000});

    for (let left = 3; left > 0; --left) {
      await folders.first().locator('button', {hasText: 'REMOVE'}).click();
      await page.waitForFunction((count) => document.querySelectorAll('#w-folders li').length === count, left - 1);
    }
    await page.locator('#w-events .pink', {hasText: 'no folders to watch'}).waitFor({timeout: 10000});
    // Through several polls the switch stays on and the state word says the watch is off.
    for (let poll = 0; poll < 3; ++poll) {
      assert.equal(await page.locator('#w-switch').getAttribute('aria-pressed'), 'true');
      assert.equal(await page.locator('#w-state').innerText(), 'OFF');
      await page.waitForTimeout(1100);
    }
    assert.equal(await page.locator('#w-events .pink', {hasText: 'no folders to watch'}).count(), 1);
  });
});
