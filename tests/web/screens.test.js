// The schedule card and the WATCH, VAULT, SIGNATURES and MODELS screens against the real backend,
// served by the test shell with a data folder of its own and the test seams of the backends.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {after, before, test} = require('node:test');
const {SIZES, launchBrowser, screenshotsAtBothSizes} = require('./harness');
const {EICAR, withShellPage} = require('./shell_process');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Text that the page shows for `unix` through its own slot-name function.
const pageSlotName = (page, unix) => page.evaluate((slot) => slotName(slot).toUpperCase(), unix);

test('the schedule card saves a schedule, shows its next slot and zone, and its run', async () => {
  await withShellPage(browser, {
    prepare: (tree) => fs.writeFileSync(path.join(tree.home, 'Downloads', 'eicar.com'), EICAR),
    env: () => ({BRACKWEN_SCHEDULE_TICK: '1', TZ: 'UTC'}),
  }, async ({page}) => {
    await page.click('#sched summary');
    await page.locator('#s-zone', {hasText: 'Times are this computer\'s: UTC+00:00.'}).waitFor();
    assert.equal(await page.locator('#s-sum').innerText(), 'OFF');
    assert.equal(await page.locator('#s-runs').innerText(), 'No scheduled scans have run yet.');

    // The next whole minute (in UTC, the shell's zone) with time left to save it, written with
    // seconds, which the page drops.
    const now = Date.now() / 1000;
    let slot = (Math.floor(now / 60) + 1) * 60;
    if (slot - now < 10) slot += 60;
    const hhmm = new Date(slot * 1000).toISOString().slice(11, 16);
    // Typed as four digits, as a user would.
    await page.fill('#s-time', hhmm.replace(':', ''));
    await page.click('#s-switch');
    const atClock = await page.evaluate(([h, m]) => window.clock(h, m).toUpperCase(), hhmm.split(':').map(Number));
    const saved = `EVERY DAY AT ${atClock} · QUICK · NEXT ${await pageSlotName(page, slot)}`;
    await page.locator('#s-sum.green', {hasText: saved}).waitFor();
    assert.equal(await page.locator('#s-switch').getAttribute('aria-pressed'), 'true');
    await screenshotsAtBothSizes(page, 'schedule-saved', '#sched');

    // The slot's scan runs by itself; its row and its report come to the open page.
    const row = page.locator('#s-runs tbody tr');
    await row.filter({hasText: 'quick'}).locator('.pink', {hasText: '1'}).waitFor({timeout: 150000});
    assert.ok((await row.first().innerText()).toUpperCase().startsWith(await pageSlotName(page, slot)));
    await page.locator('#result .verdict.hit', {hasText: 'Scheduled '}).waitFor({timeout: 10000});
    await page.locator('#s-sum', {hasText: 'NEXT ' + await pageSlotName(page, slot + 86400)}).waitFor({timeout: 10000});
    await screenshotsAtBothSizes(page, 'schedule-ran', '#sched');
  });
});

test('WATCH adds the picked folder, catches a file written while another screen shows, and removes the folder', async () => {
  const markupName = '<img src=x onerror="window.owned=1">.com';
  await withShellPage(browser, {
    prepare: (tree) => fs.mkdirSync(path.join(tree.root, 'picked')),
    env: (tree) => ({BRACKWEN_TEST_PICKED_FOLDER: path.join(tree.root, 'picked')}),
  }, async ({page, tree, shell}) => {
    const picked = path.join(tree.root, 'picked');
    const folders = page.locator('#w-folders li');
    await page.keyboard.press('2');
    await page.locator('#w-state', {hasText: 'OFF'}).waitFor();
    await folders.nth(2).waitFor();
    assert.deepEqual(await folders.locator('code').allInnerTexts(),
      ['Downloads', 'Desktop', 'Documents'].map((name) => path.join(tree.home, name)));

    await page.click('#w-add');
    await folders.filter({hasText: picked}).waitFor();
    await page.click('#w-switch');
    await page.locator('#w-state.green', {hasText: 'ON'}).waitFor({timeout: 20000});
    await page.locator('#nav-watch', {hasText: 'ON'}).waitFor({timeout: 10000});

    // A catch while SCAN shows: the window asks for attention, a toast names the file and the
    // rail's pill counts it until WATCH is shown. The worker adds its folder watches just after
    // it reports running: the file is written again until the watch has seen it.
    await page.keyboard.press('1');
    const unseen = page.locator('#nav-watch.pink');
    for (let attempt = 0; await unseen.count() === 0; ++attempt) {
      assert.ok(attempt < 8, 'the watch never caught the file');
      fs.writeFileSync(path.join(picked, markupName), EICAR);
      await unseen.waitFor({timeout: 5000}).catch(() => {});
    }
    assert.equal(await unseen.innerText(), '1');
    await page.locator('.toast.err', {hasText: `The watch caught ${path.join(picked, markupName)}: Page.Test.Eicar. It was left in place`}).waitFor();
    assert.equal(shell.output().match(/attention requested/g).length, 1, 'one request for the one catch');
    await screenshotsAtBothSizes(page, 'watch-caught-on-scan');
    await page.keyboard.press('2');
    const caught = page.locator('#w-events tbody tr');
    await caught.first().waitFor();
    await page.locator('#nav-watch:not(.pink)', {hasText: 'ON'}).waitFor();
    assert.equal(await caught.locator('code').first().innerText(), path.join(picked, markupName));
    assert.match(await caught.first().innerText(), /Page\.Test\.Eicar[\s\S]*left in place/);
    assert.equal(await page.locator('#w-events img').count(), 0);
    assert.equal(await page.evaluate(() => window.owned), undefined);
    assert.match(await page.locator('#w-count').innerText(), /^\d+ files? scanned since /);
    await screenshotsAtBothSizes(page, 'watch-caught', '.card:has(#w-folders)');

    // REMOVE redraws the list from its answer; later polls agree with it.
    await folders.filter({hasText: picked}).locator('button', {hasText: 'REMOVE'}).click();
    await page.waitForFunction((gone) => ![...document.querySelectorAll('#w-folders code')]
      .some((node) => node.innerText === gone), picked);
    await page.waitForTimeout(2500);
    assert.equal(await folders.count(), 3);
    assert.equal(await folders.filter({hasText: picked}).count(), 0);

    await page.click('#w-switch');
    await page.locator('#w-state', {hasText: 'OFF'}).waitFor({timeout: 20000});
    assert.equal(await page.locator('#w-count').innerText(), '');
  });
});

test('a REMOVE held down across watch polls removes its folder', async () => {
  await withShellPage(browser, {}, async ({page, tree}) => {
    let polls = 0;
    page.on('requestfinished', (request) => { if (request.url().endsWith('/invoke/watch_status')) polls += 1; });
    const desktop = path.join(tree.home, 'Desktop');
    await page.keyboard.press('2');
    const button = page.locator('#w-folders li', {hasText: desktop}).locator('button', {hasText: 'REMOVE'});
    const box = await button.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const before = polls;
    while (polls < before + 2) await page.waitForTimeout(100);
    await page.mouse.up();
    await page.waitForFunction((gone) => ![...document.querySelectorAll('#w-folders code')]
      .some((node) => node.innerText === gone), desktop, {timeout: 10000});
    const settings = JSON.parse(fs.readFileSync(path.join(tree.data, 'app-settings.json'), 'utf8'));
    assert.deepEqual(settings.watch_removed, [desktop]);
  });
});

// Runs a quick scan that moves what it finds to the vault, and waits for its verdict.
async function quickScanIntoVault(page) {
  await page.check('#opt-q');
  await page.click('#scan-go');
  await page.locator('#result .green', {hasText: 'in vault'}).first().waitFor({timeout: 60000});
}

test('VAULT lists what a scan moved, restores it in place and deletes through the confirm box, and the report follows', async () => {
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
    await screenshotsAtBothSizes(page, 'vault-real');

    const row = rows.filter({hasText: markupName});
    // Escape closes the box and restores nothing; the box names the file, and RESTORE is no
    // danger button.
    await row.locator('button', {hasText: 'RESTORE'}).click();
    await page.locator('#modal').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#modal').waitFor({state: 'hidden'});
    assert.equal(await rows.count(), 2);
    await row.locator('button', {hasText: 'RESTORE'}).click();
    await page.locator('#modal').waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('shell').inert), true);
    assert.ok((await page.locator('#m-body').innerText()).startsWith(`Put ${first} back where it was?`));
    assert.equal(await page.getAttribute('#m-ok', 'class'), 'go');
    await screenshotsAtBothSizes(page, 'vault-real-confirm');
    await page.locator('#m-ok').dblclick();
    await page.locator('.toast', {hasText: 'Restored to ' + first}).waitFor();
    assert.equal(fs.readFileSync(first, 'latin1'), EICAR, 'the file is back in place');
    await page.waitForFunction(() => document.querySelectorAll('#vault tbody tr').length === 1);
    await page.locator('#nav-vault', {hasText: '1'}).waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.toast.err').count(), 0, 'a double click restored once');

    // The report no longer keeps the restored file in the vault: it can be moved again.
    const hitRow = (file) => page.locator('#result tbody tr', {has: page.locator('code', {hasText: file})});
    await page.keyboard.press('1');
    await hitRow(first).locator('button', {hasText: 'MOVE TO VAULT'}).waitFor();
    assert.equal(await hitRow(first).locator('.green', {hasText: 'in vault'}).count(), 0);
    await hitRow(second).locator('.green', {hasText: 'in vault'}).waitFor();
    await page.keyboard.press('3');

    await rows.first().locator('button', {hasText: 'DELETE'}).click();
    assert.equal(await page.locator('#m-body').innerText(), `Delete ${second} from the vault? This cannot be undone.`);
    assert.equal(await page.getAttribute('#m-ok', 'class'), 'danger');
    await page.click('#m-ok');
    await page.locator('.toast', {hasText: 'Deleted for good'}).waitFor();
    await page.locator('#vault .empty', {hasText: 'EMPTY'}).waitFor();
    assert.equal(fs.readdirSync(path.join(tree.data, 'quarantine')).length, 0);
    assert.equal(fs.existsSync(second), false);
    await page.keyboard.press('1');
    await hitRow(second).locator('.dim', {hasText: 'deleted from the vault'}).waitFor();
    assert.equal(await hitRow(second).locator('button', {hasText: 'MOVE TO VAULT'}).count(), 0);
    assert.equal(await hitRow(second).locator('.green', {hasText: 'in vault'}).count(), 0);
    await screenshotsAtBothSizes(page, 'report-after-restore-and-delete', '#result');
  });
});
