// The SCAN screen against the real backend, served by the test shell with a data folder of its
// own: test files, quick, folder and full scans, stopping, and moving a detection to the vault.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {after, before, test} = require('node:test');
const {launchBrowser} = require('./harness');
const {EICAR, withShellPage} = require('./shell_process');

let browser;
before(async () => {
  browser = await launchBrowser();
  fs.mkdirSync(process.env.SCREENSHOT_DIR, {recursive: true});
});
after(async () => { await browser.close(); });

function withShell(prepare, body, shellEnv) {
  return withShellPage(browser, {prepare, env: shellEnv}, body);
}

// Saves the window with the part of the SCAN screen that matters scrolled into view.
async function screenshot(page, name, selector) {
  if (selector) await page.locator(selector).evaluate((node) => node.scrollIntoView({block: 'start'}));
  await page.screenshot({path: path.join(process.env.SCREENSHOT_DIR, name)});
}
const markupName = '<img src=x onerror="window.owned=1">.com';

test('a quick scan finds the test files and a file whose name holds markup', async () => {
  await withShell((tree) => {
    fs.writeFileSync(path.join(tree.home, 'Downloads', markupName), EICAR);
    fs.writeFileSync(path.join(tree.home, 'Documents', 'clean.txt'), 'nothing to see');
  }, async ({page, tree}) => {
    await page.locator('#plan', {hasText: path.join(tree.home, 'Downloads')}).waitFor();
    await screenshot(page, 'scan-before.png');

    await page.click('#eicar');
    await page.locator('#eicar-note', {hasText: 'Wrote brackwen-test-file.txt and eicar.com'}).waitFor();
    assert.ok((await page.locator('#eicar-note').innerText()).includes(path.join(tree.tmp, `brackwen-${process.getuid()}`, 'Brackwen test file')));

    await page.click('#scan-go');
    const verdict = page.locator('.verdict.hit');
    await verdict.waitFor({timeout: 60000});
    assert.match(await verdict.locator('.tag').innerText(), /^3 FOUND$/);
    const result = page.locator('#result');
    const paths = await result.locator('td code').allInnerTexts();
    assert.ok(paths.includes(path.join(tree.home, 'Downloads', markupName)), `markup shown literally: ${paths}`);
    assert.ok(paths.includes(path.join(tree.tmp, `brackwen-${process.getuid()}`, 'Brackwen test file', 'eicar.com')));
    assert.ok(paths.includes(path.join(tree.tmp, `brackwen-${process.getuid()}`, 'Brackwen test file', 'brackwen-test-file.txt')));
    assert.equal(await result.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.owned), undefined);
    const names = await result.locator('.det-name').allInnerTexts();
    assert.equal(names.filter((name) => name === 'Page.Test.Eicar').length, 2);
    await screenshot(page, 'scan-after.png', '.verdict');
  });
});

test('a folder scan covers the picked folder only, and says that a deep scan asked for did not run', async () => {
  let picked;
  await withShell((tree) => {
    picked = path.join(tree.root, 'picked');
    fs.mkdirSync(path.join(picked, 'deeper'), {recursive: true});
    fs.writeFileSync(path.join(picked, 'deeper', 'eicar.com'), EICAR);
    // Larger than a scan takes: skipped, and never counted as read (a sparse file).
    fs.closeSync(fs.openSync(path.join(picked, 'big.bin'), 'w'));
    fs.truncateSync(path.join(picked, 'big.bin'), 300 * 1024 * 1024);
    fs.writeFileSync(path.join(tree.home, 'Downloads', 'eicar.com'), EICAR);
  }, async ({page}) => {
    await page.click('.kind[data-kind="folder"]');
    await page.locator('#folder-label', {hasText: picked}).waitFor();
    await page.locator('#plan', {hasText: picked}).waitFor();
    // The picked folder cannot hold the data folder: nothing is said to be left out.
    assert.equal(await page.locator('#plan .k', {hasText: 'left out'}).count(), 0);
    assert.equal(await page.locator('#opt-o').isEnabled(), true);
    // The shell finds no clamd: the deep scan box says so before the scan.
    await page.locator('#opt-o-note', {hasText: 'No clamd was found on this computer, so a deep scan cannot run.'}).waitFor();
    await page.check('#opt-o');
    await page.click('#scan-go');
    const verdict = page.locator('.verdict.hit', {hasText: '1 FOUND'});
    await verdict.waitFor({timeout: 60000});
    assert.deepEqual(await page.locator('#result td code').allInnerTexts(), [path.join(picked, 'deeper', 'eicar.com')]);
    assert.match(await verdict.innerText(), /1 file, 68 B in /);
    assert.match(await verdict.locator('.deep').innerText(),
      /^The deep scan you asked for did not run: .+\. Only Brackwen's own engine checked these files\.$/);
    await screenshot(page, 'deep-scan-not-run.png', '.options');
    // READ counts what was read, as the report does: the skipped file is not in it.
    const status = await page.evaluate(() => window.brackwen.invoke('scan_status'));
    assert.equal(status.report.bytes_scanned, EICAR.length);
    assert.equal(status.bytes, status.report.bytes_scanned);
    await page.click('.kind[data-kind="quick"]');
    await page.locator('#opt-o-note').waitFor({state: 'hidden'});
  }, (tree) => ({BRACKWEN_TEST_PICKED_FOLDER: path.join(tree.root, 'picked')}));
});

test('a detection moves to the vault from the report', async () => {
  await withShell((tree) => {
    fs.writeFileSync(path.join(tree.home, 'Desktop', 'eicar.com'), EICAR);
  }, async ({page, tree}) => {
    await page.click('#scan-go');
    const row = page.locator('#result tr', {hasText: path.join(tree.home, 'Desktop', 'eicar.com')});
    await row.locator('button', {hasText: 'MOVE TO VAULT'}).click({timeout: 60000});
    await page.locator('.toast', {hasText: 'Moved to the vault as '}).waitFor();
    await row.locator('.green', {hasText: 'in vault'}).waitFor();
    assert.equal(fs.existsSync(path.join(tree.home, 'Desktop', 'eicar.com')), false);
    await page.locator('#nav-vault', {hasText: '1'}).waitFor({timeout: 10000});
  });
});

test('a detection moved to the vault while a new scan runs shows it is in the vault', async () => {
  await withShell(
      (tree) => {
        fs.writeFileSync(path.join(tree.home, 'Desktop', 'eicar.com'), EICAR);
      },
      async ({page, tree}) => {
        await page.click('#scan-go');
        const row =
            page.locator('#result tr', {hasText: path.join(tree.home, 'Desktop', 'eicar.com')});
        const move = row.locator('button', {hasText: 'MOVE TO VAULT'});
        await move.waitFor({timeout: 60000});
        // A full scan lists the whole disk, which keeps it running while the last report is acted
        // on.
        await page.click('.kind[data-kind="full"]');
        await page.click('#scan-go');
        await page.locator('#run').waitFor();
        await move.click();
        await page.locator('.toast', {hasText: 'Moved to the vault as '}).waitFor();
        await row.locator('.green', {hasText: 'in vault'}).waitFor({timeout: 5000});
        assert.equal(await move.count(), 0);
        assert.equal(
            await page.locator('#scan-stop').isVisible(), true, 'the scan ended before the check');
        await page.keyboard.press('Escape');
        await page.locator('.verdict.stopped').waitFor({timeout: 60000});
      });
});

test('a full scan shows its progress moving and stops on Esc', async () => {
  await withShell(() => {}, async ({page}) => {
    await page.click('.kind[data-kind="full"]');
    await page.locator('#plan', {hasText: 'Only the system drive'}).waitFor();
    // The whole disk holds the data folder, so the plan says it is left out.
    await page.locator('#plan .k', {hasText: 'left out'}).waitFor();
    await page.click('#scan-go');
    await page.locator('#run').waitFor();
    // The counters move while the disk is listed, then the bar fills as files are scanned.
    const samples = [];
    while (samples.length < 2 || samples[0] === samples.at(-1)) {
      await page.waitForTimeout(500);
      samples.push(await page.locator('#stats').textContent());
      assert.ok(samples.length < 60, 'the counters never moved');
    }
    await page.waitForFunction(() => parseFloat(document.getElementById('bar').style.width) > 0, null, {timeout: 180000});
    await screenshot(page, 'scan-during.png', '.actions');
    await page.locator('#scan-stop').waitFor();
    await page.keyboard.press('Escape');
    // The verdict says how far the walk got.
    await page.locator('.verdict.stopped', {hasText: /files? (was|were) found, before every file was scanned\./}).waitFor({timeout: 60000});
    assert.equal(await page.locator('#scan-stop').isHidden(), true);
    assert.equal(await page.locator('#scan-go').isEnabled(), true);
    await screenshot(page, 'scan-stopped.png', '.verdict');
  });
});
