// The schedule card and the WATCH, VAULT, SIGNATURES and MODELS screens against the real backend,
// served by the test shell with a data folder of its own and the test seams of the backends.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {after, before, test} = require('node:test');
const {SIZES, launchBrowser, screenshot} = require('./harness');
const {EICAR, withShellPage} = require('./shell_process');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Runs a quick scan that moves what it finds to the vault, and waits for its verdict.
async function quickScanIntoVault(page) {
  await page.check('#opt-q');
  await page.click('#scan-go');
  await page.locator('#result .green', {hasText: 'in vault'}).first().waitFor({timeout: 60000});
}

test('VAULT lists what a scan moved, restores it in place and deletes through the confirm box', async () => {
  const markupName = '<img src=x onerror="window.owned=1">.com';
  await withShellPage(browser, {
    prepare: (tree) => {
      fs.writeFileSync(path.join(tree.home, 'Downloads', markupName), EICAR);
      fs.writeFileSync(path.join(tree.home, 'Desktop', 'second.com'), EICAR);
    },
    viewport: SIZES.minimum,
  }, async ({page, tree}) => {
    const first = path.join(tree.home, 'Downloads', markupName);
    const second = path.join(tree.home, 'Desktop', 'second.com');
    await quickScanIntoVault(page);
    assert.equal(fs.existsSync(first), false);

    await page.keyboard.press('3');
    const rows = page.locator('#vault tbody tr');
    await rows.nth(1).waitFor();
    assert.deepEqual((await rows.locator('code').allInnerTexts()).sort(), [second, first].sort());
    assert.equal(await page.locator('#vault img').count(), 0);
    assert.equal(await page.evaluate(() => window.owned), undefined);
    assert.match(await page.locator('#vault').innerText(), /Page\.Test\.Eicar/);
    assert.equal(await page.locator('#vault > p.dim code').innerText(), path.join(tree.data, 'quarantine'));
    await screenshot(page, 'vault-real-940x620.png');

    const row = rows.filter({hasText: markupName});
    await row.locator('button', {hasText: 'RESTORE'}).click();
    await page.locator('#modal').waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('shell').inert), true);
    await page.locator('#m-ok').dblclick();
    await page.locator('.toast', {hasText: 'Restored to ' + first}).waitFor();
    assert.equal(fs.readFileSync(first, 'latin1'), EICAR, 'the file is back in place');
    await page.waitForFunction(() => document.querySelectorAll('#vault tbody tr').length === 1);
    await page.locator('#nav-vault', {hasText: '1'}).waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.toast.err').count(), 0, 'a double click restored once');

    await rows.first().locator('button', {hasText: 'DELETE'}).click();
    assert.equal(await page.locator('#m-body').innerText(), `Delete ${second} from the vault? This cannot be undone.`);
    await page.click('#m-ok');
    await page.locator('.toast', {hasText: 'Deleted for good'}).waitFor();
    await page.locator('#vault .empty', {hasText: 'EMPTY'}).waitFor();
    assert.equal(fs.readdirSync(path.join(tree.data, 'quarantine')).length, 0);
    assert.equal(fs.existsSync(second), false);
  });
});
