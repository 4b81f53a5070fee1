// The page's layout at the window's minimum and default sizes, and what a redraw of the report
// keeps, against a scripted backend that gives long names and paths on demand.
'use strict';

const assert = require('node:assert/strict');
const {after, before, test} = require('node:test');
const {
  SIZES, brokenWords, launchBrowser, sampleOverview, sampleReport, screenshot,
  withScriptedPage,
} = require('./harness');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const withPage = (handlers, body, viewport) => withScriptedPage(browser, handlers, body, viewport);

const deepFolder = '/home/test/Projects/customer archive 2026/incoming transfers/unsorted/quarterly reports/scans';
const longHome = '/home/a-user-with-a-rather-long-name/.local/share/Hollowmarch/Brackwen/and/some/more/folders';

const hits = [
  {path: deepFolder + '/eicar.com', size: 68, sha256: 'cd'.repeat(32),
    detections: [{engine: 'clamav', name: 'Eicar-Test-Signature', detail: 'daily.cvd'}]},
  {path: '/home/test/Downloads/setup.exe', size: 7, sha256: null,
    detections: [{engine: 'clamav-body', name: 'Audit.Seven.Bytes', detail: 'main.cvd'},
      {engine: 'yara', name: 'SUSP_Base64_Encoded_PowerShell_Downloader_Stage_Two',
        detail: 'core.yar · author: Ann Example · license: Detection Rule License 1.1 https://example.org/drl'}]},
];

function runningStatus(phase) {
  return {running: true, kind: 'folder', scheduled_slot: null, roots: [deepFolder], phase, listing: false,
    found: 123456, done: 65432, bytes: 123456789012, infected: 2, current: deepFolder + '/a file.txt',
    seconds: 1234.5, report: null};
}

// Every text of the screen that is a name, a counter or a label.
const NAMES = '.nav .label, .head h1, .card-title, .k-title, .k-desc, .verdict .tag, #result th, ' +
  '#result .det-name, #result code.path, #stats, #status, #plan';

for (const [sizeName, viewport] of Object.entries(SIZES)) {
  const size = `${viewport.width}x${viewport.height}`;

  test(`at ${size} no name breaks inside a word and the status bar keeps one line`, async () => {
    let status = {running: false, report: sampleReport({infected: 2, results: hits})};
    await withPage({
      overview: () => sampleOverview({home: longHome, watch: {on: true, running: true, folders: ['/a', '/b', '/c']},
        signatures: [{file: 'daily.cvd', built: '15 Dec 2026 09-12 -0500', version: 27850, signatures: 2}]}),
      scan_status: () => status,
      scan_start: () => { status = runningStatus('full engine'); return null; },
      pick_folder: () => deepFolder,
      scan_plan: () => ({roots: [deepFolder], skip: [], notes: []}),
    }, async ({page}) => {
      await page.locator('.verdict.hit').waitFor();
      assert.deepEqual(await brokenWords(page, NAMES), []);
      const table = await page.locator('#result table').evaluate((node) =>
        [node.scrollWidth, node.parentElement.clientWidth]);
      assert.ok(table[0] <= table[1], `the hit table fits its card: ${table}`);
      const longName = page.locator('.det-name', {hasText: 'SUSP_Base64'});
      assert.equal(await longName.getAttribute('title'), hits[1].detections[1].name);

      const bar = await page.locator('#status').evaluate((node) => {
        const data = node.querySelector('.cut');
        return {height: node.offsetHeight, overflow: node.scrollWidth - node.clientWidth,
          cut: data.scrollWidth > data.clientWidth, right: data.getBoundingClientRect().right,
          ellipsis: getComputedStyle(data).textOverflow, title: data.title};
      });
      assert.equal(bar.height, 28);
      assert.ok(bar.right <= viewport.width, `the data path ends inside the window: ${bar.right}`);
      assert.equal(bar.ellipsis, 'ellipsis');
      assert.equal(bar.title, longHome);
      if (sizeName === 'minimum') assert.equal(bar.cut, true, 'the long data path is cut');
      await page.locator('.verdict').evaluate((node) => node.scrollIntoView({block: 'start'}));
      await screenshot(page, `layout-report-${size}.png`);

      // A long chosen folder leaves the tiles their height and START SCAN above the fold.
      const tileHeight = () => page.locator('.kind[data-kind="quick"]').evaluate((node) => node.offsetHeight);
      const before = await tileHeight();
      await page.click('.kind[data-kind="folder"]');
      await page.locator('#plan', {hasText: 'scans'}).waitFor();
      assert.equal(await tileHeight(), before, 'the tiles keep their height');
      assert.equal(await page.locator('#folder-label').getAttribute('title'), deepFolder);
      assert.deepEqual(await brokenWords(page, '.kinds, #plan'), []);
      const go = await page.locator('#scan-go').boundingBox();
      assert.ok(go.y + go.height <= viewport.height - 28, `START SCAN is above the fold: ${go.y}`);
      await screenshot(page, `layout-folder-${size}.png`);

      // Starting brings the progress card into view, and its counters hold their words.
      await page.click('#scan-go');
      await page.locator('#run').waitFor();
      await screenshot(page, `layout-progress-${size}.png`);
      await page.waitForFunction((bottom) => {
        const card = document.getElementById('run').getBoundingClientRect();
        return card.top >= 0 && card.bottom <= bottom;
      }, viewport.height - 28);
      assert.deepEqual(await brokenWords(page, '#stats, #current'), []);
      for (const phase of ['scanning', 'listing files']) {
        status = runningStatus(phase);
        await page.locator('#stats', {hasText: phase}).waitFor();
        assert.deepEqual(await brokenWords(page, '#stats'), [], phase);
      }
      await screenshot(page, `layout-progress-${size}.png`);
    }, viewport);
  });
}

test('a redraw of the report keeps the open blocks and the focus', async () => {
  const hit = {path: '/home/test/Desktop/eicar.com', size: 68, sha256: null,
    detections: [{engine: 'clamav', name: 'Eicar-Test-Signature', detail: 'daily.cvd'}]};
  let report = sampleReport({infected: 1, files_skipped: 2, results: [hit]});
  let aiState = {busy: null, done: 0, total: 0, error: null, explained: {}, model: 'm', runtime_found: true};
  await withPage({
    scan_status: () => ({running: false, report}),
    ai_status: () => aiState,
    quarantine_file: () => {
      report = {...report, results: [{...hit, quarantined: 'item-1'}]};
      return 'item-1';
    },
    vault_list: () => ({dir: '/data/quarantine', items: []}),
  }, async ({page, backend}) => {
    const blocks = page.locator('#result details.more');
    await blocks.first().waitFor();
    for (const summary of await blocks.locator('summary').all()) await summary.click();
    const openBlocks = () => page.evaluate(() =>
      [...document.querySelectorAll('#result details.more')].map((node) => node.open));
    const focusKey = () => page.evaluate(() => document.activeElement.dataset.key || document.activeElement.tagName);
    assert.deepEqual(await openBlocks(), [true, true]);

    // Switching screens draws the report again.
    await page.keyboard.press('3');
    await page.keyboard.press('1');
    await page.waitForFunction(() => true);
    await new Promise((done) => setTimeout(done, 200));
    assert.deepEqual(await openBlocks(), [true, true], 'after switching screens');

    // The local-model poll redraws the report every 700 ms while a job runs.
    await page.focus('#result summary >> nth=1');
    aiState = {...aiState, busy: 'downloading the model'};
    await page.evaluate(() => window.aiTick(true));
    const polled = backend.count('ai_status');
    await page.waitForFunction(() => document.querySelector('#result button[data-job]').disabled);
    while (backend.count('ai_status') < polled + 2) await new Promise((done) => setTimeout(done, 100));
    assert.deepEqual(await openBlocks(), [true, true], 'after local-model polls');
    assert.equal(await focusKey(), 'engines/summary');
    aiState = {...aiState, busy: null};
    await page.locator('#result button:enabled', {hasText: 'EXPLAIN'}).waitFor();

    // MOVE TO VAULT replaces its own button: the focus goes to the row's other button.
    await page.locator('#result button', {hasText: 'MOVE TO VAULT'}).focus();
    await page.keyboard.press('Enter');
    await page.locator('#result .green', {hasText: 'in vault'}).waitFor();
    assert.deepEqual(await openBlocks(), [true, true], 'after MOVE TO VAULT');
    assert.equal(await focusKey(), 'explain\n' + hit.path);
  }, SIZES.minimum);
});

test('a failed signature load shows its error in the note, not a missing download', async () => {
  await withPage({overview: () => sampleOverview({load: {state: 'failed', error: 'reading /data/db/clamav: Permission denied (os error 13)'}})},
    async ({page}) => {
      await page.locator('#need-sigs').waitFor();
      assert.equal(await page.locator('#need-sigs').innerText(),
        'The signatures failed to load: reading /data/db/clamav: Permission denied (os error 13)');
    }, SIZES.minimum);
});

test('the link style is written long-hand, which WebKitGTK reads too, and draws dashed green', async () => {
  await withPage({}, async ({page}) => {
    const style = await page.evaluate(() => {
      // WebKitGTK drops the shorthand with a custom property in it, whose long-hands Chromium's
      // style sheet object then leaves empty; the long-hands are read by both engines.
      const rule = [...document.styleSheets[0].cssRules].find((candidate) => candidate.selectorText === '.link');
      const drawn = getComputedStyle(document.getElementById('eicar'));
      return {
        declared: [rule.style.textDecorationLine, rule.style.textDecorationStyle, rule.style.textDecorationColor],
        drawn: [drawn.textDecorationLine, drawn.textDecorationStyle, drawn.textDecorationColor],
      };
    });
    assert.deepEqual(style.declared, ['underline', 'dashed', 'var(--green)']);
    assert.deepEqual(style.drawn, ['underline', 'dashed', 'rgb(57, 255, 136)']);
  });
});
