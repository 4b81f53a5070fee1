// The SCAN screen and the shared page machinery against a scripted backend: replies chosen per
// test, including slow and out-of-order ones.
'use strict';

const assert = require('node:assert/strict');
const {after, before, test} = require('node:test');
const {
  CommandFailure, deferred, launchBrowser, sampleOverview, sampleReport, screenshot,
  withScriptedPage,
} = require('./harness');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const withPage = (handlers, body, viewport) => withScriptedPage(browser, handlers, body, viewport);

const text = (page, selector) => page.locator(selector).innerText();

test('display functions format sizes, numbers and plurals', async () => {
  await withPage({}, async ({page}) => {
    const cases = [
      ['mb', [99999999], '100.0 MB'], ['mb', [1e8], '100 MB'], ['mb', [1e10], '10.0 GB'],
      ['mb', [0], '0 B'], ['mb', [264], '264 B'], ['mb', [12345], '12.3 kB'], ['mb', [228558], '229 kB'],
      ['mb', [1e6], '1.0 MB'], ['gb', [2.5e9], '2.5 GB'], ['num', [1234567], '1,234,567'],
      ['groupCounts', ['signatures: 228558 file hashes + 12 program section hashes (1000 skipped), daily 27000, at /tmp/12345/x, v20241103, 2026-12-17 10:00'],
        'signatures: 228,558 file hashes + 12 program section hashes (1,000 skipped), daily 27,000, at /tmp/12345/x, v20241103, 2026-12-17 10:00'],
      ['num', [undefined], '0'], ['plural', [1, 'file', 'files'], '1 file'],
      ['plural', [1000, 'file', 'files'], '1,000 files'], ['two', [7], '07'], ['when', [0], 'never'],
      // Why an update failed, from freshclam's own lines.
      ['updateFailure', ['updater exited with exit code: 2:\nWARNING: remote_cvdhead: Download failed (6) Message: Couldn\'t resolve host name\nERROR: Database update process failed: Connection failed (FC_ECONNECTION)'],
        'the name of the ClamAV servers could not be looked up, which usually means this computer is not connected to the network'],
      ['updateFailure', ['updater exited with exit code: 2:\nWARNING: Download failed (7) Message: Couldn\'t connect to server\nERROR: Update failed.'],
        'there was no connection to the ClamAV servers'],
      ['updateFailure', ['updater exited with exit code: 2:\nERROR: FreshClam received error code 429 or 403 from the ClamAV Content Delivery Network (CDN).\nWARNING: You are on cool-down until after: 2026-12-18 10:00:00'],
        'the ClamAV mirror refused the download; it does so for a while when an address asks too often'],
      ['updateFailure', ['updater exited with exit code: 2:\nERROR: Can\'t write to /data/db/clamav/tmp: No space left on device'], 'the disk is full'],
      ['updateFailure', ['updater exited with exit code: 2:\nERROR: Something new'], 'freshclam said Something new'],
      ['updateFailure', ['the updater took longer than 3600 s and was stopped'], 'the updater took longer than 3600 s and was stopped'],
      ['updateFailure', ['starting /opt/freshclam: Permission denied (os error 13)'], 'the updater could not be started (/opt/freshclam: Permission denied (os error 13))'],
    ];
    for (const [name, args, expected] of cases) {
      const got = await page.evaluate(([fn, values]) => window[fn](...values), [name, args]);
      assert.equal(got, expected, `${name}(${args.join(', ')})`);
    }
  });
});

test('START SCAN and the signatures note follow the load state', async () => {
  const cases = [
    {load: {state: 'loading', since_unix: 1}, updating: false, disabled: true, note: null},
    {load: {state: 'no-signatures'}, updating: false, disabled: true, note: 'No signatures yet. They download by themselves'},
    {load: {state: 'failed', error: 'x'}, updating: true, disabled: true, note: 'Getting signatures: about 115 MB'},
    {load: sampleOverview().load, updating: false, disabled: false, note: null},
  ];
  for (const c of cases) {
    await withPage({overview: () => sampleOverview({load: c.load, updating: c.updating})}, async ({page}) => {
      assert.equal(await page.locator('#scan-go').isDisabled(), c.disabled, c.load.state);
      if (c.note === null) {
        assert.equal(await page.locator('#need-sigs').isHidden(), true, c.load.state);
      } else {
        assert.match(await text(page, '#need-sigs'), new RegExp('^' + c.note));
      }
      assert.equal(await text(page, '#nav-sigs'), c.load.state === 'no-signatures' ? 'GET' : '');
    });
  }
});

test('the rail footer, pills and status bar show the overview', async () => {
  const overview = sampleOverview({
    signatures: [{file: 'daily.cvd', built: '15 Dec 2026 09-12 -0500', version: 27850, signatures: 2, functionality_level: 90, builder: 'b'}],
    engine: {path: '/usr/sbin/clamd', source: 'installed copy (development fallback)'},
    vault_items: 1234, watch: {on: true, running: true, folders: ['/a', '/b']},
  });
  await withPage({overview: () => overview}, async ({page}) => {
    assert.equal(await text(page, '#railfoot'),
      'signatures loaded\ndaily 27850 · built 15 Dec 2026\nwatch on · vault 1,234\nengine installed');
    assert.equal(await text(page, '#nav-watch'), 'ON');
    assert.equal(await text(page, '#nav-vault'), '1,234');
    const status = await text(page, '#status');
    for (const part of ['brackwen 0.1.7', 'daily.cvd 27850', 'watch on · 2 folders', 'data /home/test']) {
      assert.ok(status.includes(part), `status bar shows ${part}: ${status}`);
    }
  });
});

test('the report shows outside text literally, rule credits and what was not scanned', async () => {
  await withPage({}, async ({page}) => {
    const markupName = '/tmp/<img src=x onerror="window.owned=1">.txt';
    const report = sampleReport({
      infected: 1, errors: 1, unreadable_folders: 1, unreadable_samples: ['/root/private: denied'],
      results: [
        {path: markupName, size: 10, sha256: 'ab'.repeat(32), detections: [
          {engine: 'yara', name: '<b>Rule</b>', detail: 'core.yar · author: Ann <i>B</i> · license: MIT https://example.org/l'},
          {engine: 'clamav', name: 'Eicar-Signature', detail: 'daily.cvd'},
          {engine: 'yara', name: 'Bare', detail: 'core.yar'},
        ]},
        {path: '/tmp/unreadable', size: 0, sha256: null, detections: [], error: 'reading <failed>'},
        {path: '/tmp/many-rules', size: 10, sha256: null, detections: Array.from({length: 220},
          (_, i) => ({engine: 'yara', name: 'Rule' + i, detail: 'core.yar'}))},
      ],
    });
    await page.evaluate((r) => window.renderReport(r, false), report);
    const result = page.locator('#result');
    assert.equal(await result.locator('img, b, i').count(), 0, 'no markup from outside text');
    assert.equal(await page.evaluate(() => window.owned), undefined);
    assert.equal(await result.locator('td code').first().innerText(), markupName);
    assert.match(await text(page, '.verdict'), /^2 FOUND\s+12 files, 4\.1 kB in 1\.3 s · /);
    assert.ok((await result.innerText()).includes('sha256 ' + 'ab'.repeat(8) + '…'));
    const first = result.locator('tbody tr').first();
    assert.deepEqual(await first.locator('.det').allInnerTexts(), [
      '<b>Rule</b>\nrule · by Ann <i>B</i> · MIT', 'Eicar-Signature\nfile signature', 'Bare\nrule',
    ]);
    // 220 rules on one file: the first three, and a count that opens the rest.
    const many = result.locator('tbody tr', {hasText: '/tmp/many-rules'});
    assert.equal(await many.locator('.det:visible').count(), 3);
    assert.equal(await many.locator('details summary').innerText(), 'and 217 more');
    await many.locator('details summary').click();
    assert.equal(await many.locator('.det:visible').count(), 220);
    await page.evaluate((r) => window.renderReport(r, false), report);
    assert.equal(await many.locator('.det:visible').count(), 220, 'opened, it stays open across redraws');
    await many.locator('details summary').click();
    await many.scrollIntoViewIfNeeded();
    await screenshot(page, 'report-many-rules.png');
    assert.equal(await result.locator('details.more summary').first().innerText(),
      '1 folder could not be opened, so its files were not scanned');
    await result.locator('details.more summary').first().click();
    assert.deepEqual(await result.locator('details.more').first().locator('li').allInnerTexts(),
      ['/root/private: denied', '/tmp/unreadable: reading <failed>']);
  });
});

test('the verdict says what became of a deep scan that did not run or did not finish', async () => {
  const cases = [
    [['hash list: 1 file', 'full engine (bundled)'], null],
    [['full engine: not run (clamd was not found)'], 'The deep scan you asked for did not run: clamd was not found. Only Brackwen\'s own engine checked these files.'],
    [['full engine (bundled)', 'full engine: 3 items could not be scanned'], 'The deep scan did not finish: 3 items could not be scanned.'],
  ];
  await withPage({}, async ({page}) => {
    for (const [engines, said] of cases) {
      await page.evaluate((r) => window.renderReport(r, false), sampleReport({engines}));
      const deep = page.locator('.verdict .deep');
      assert.equal(await deep.count() ? await deep.innerText() : null, said, engines.join(' / '));
    }
  });
});

test('report summaries count errors and folders in singular and plural', async () => {
  const cases = [
    [{errors: 1, results: [{path: '/x', size: 0, sha256: null, detections: [], error: 'e'}]}, '1 error', 'CLEAN'],
    [{unreadable_folders: 2}, '2 folders could not be opened, so their files were not scanned', 'CLEAN'],
    [{files_skipped: 1, cloud_only: 3, cancelled: true},
      '1 file skipped (too large or unreadable) · 3 files are kept only in the cloud and not downloaded or scanned', 'STOPPED'],
  ];
  await withPage({}, async ({page}) => {
    for (const [changes, summary, tag] of cases) {
      await page.evaluate((r) => window.renderReport(r, false), sampleReport(changes));
      assert.equal(await page.locator('#result details.more summary').first().innerText(), summary);
      assert.equal(await text(page, '.verdict .tag'), tag);
    }
  });
});

test('kind tiles: a cancelled picker changes nothing, leaving FOLDER turns the deep scan off', async () => {
  let picked = null;
  await withPage({pick_folder: () => picked}, async ({page, backend}) => {
    await page.click('.kind[data-kind="folder"]');
    await page.waitForFunction(() => true);
    assert.equal(await page.locator('.kind.on').getAttribute('data-kind'), 'quick');
    assert.equal(await page.locator('#opt-o').isDisabled(), true);

    picked = '/home/test/<Work>';
    await page.click('.kind[data-kind="folder"]');
    await page.locator('#folder-label', {hasText: picked}).waitFor();
    assert.equal(await page.locator('.kind.on').getAttribute('data-kind'), 'folder');
    await page.check('#opt-o');
    await page.waitForFunction(() => document.getElementById('plan').textContent.includes('Downloads'));
    assert.deepEqual(backend.calls.filter((c) => c.name === 'scan_plan').at(-1).args, {kind: 'folder', folder: picked});

    await page.click('.kind[data-kind="quick"]');
    assert.equal(await page.locator('#opt-o').isChecked(), false);
    assert.equal(await page.locator('#opt-o').isDisabled(), true);
    assert.equal(await page.locator('#opt-o-wrap').getAttribute('title'), 'The full engine runs on folder scans only for now.');
  });
});

test('a slow plan reply for an earlier kind does not overwrite the plan of the newer kind', async () => {
  const slowFolderPlan = deferred();
  await withPage({
    pick_folder: () => '/srv/share',
    scan_plan: ({kind}) => (kind === 'folder'
      ? slowFolderPlan.promise
      : {roots: ['/home/test/' + kind], skip: [], notes: []}),
  }, async ({page, backend}) => {
    await page.click('.kind[data-kind="folder"]');
    await page.waitForFunction(() => document.getElementById('folder-label').textContent === '/srv/share');
    await page.click('.kind[data-kind="full"]');
    await page.locator('#plan', {hasText: '/home/test/full'}).waitFor();
    slowFolderPlan.resolve({roots: ['/srv/share'], skip: [], notes: []});
    await page.waitForFunction(() => true);
    await new Promise((done) => setTimeout(done, 200));
    assert.equal(backend.count('scan_plan') >= 3, true);
    assert.match(await text(page, '#plan'), /\/home\/test\/full/);
    assert.doesNotMatch(await text(page, '#plan'), /\/srv\/share/);
  });
});

test('a stale scan status reply after a newer one does not bring back a finished scan', async () => {
  const firstStatus = deferred();
  let statusCalls = 0;
  const finished = {running: false, report: sampleReport()};
  await withPage({
    scan_status: () => (++statusCalls === 1 ? firstStatus.promise : finished),
    scan_start: () => null,
  }, async ({page}) => {
    await page.click('#scan-go');
    await page.locator('.verdict', {hasText: 'CLEAN'}).waitFor();
    firstStatus.resolve({running: true, kind: 'quick', scheduled_slot: null, roots: [], phase: 'scanning',
      listing: false, found: 10, done: 1, bytes: 1, infected: 0, current: '/old', seconds: 1, report: null});
    await new Promise((done) => setTimeout(done, 300));
    assert.equal(await page.locator('#scan-stop').isHidden(), true);
    assert.equal(await page.locator('#run').isHidden(), true);
    assert.equal(await page.locator('#scan-go').isDisabled(), false);
  });
});

test('progress moves from script, keys start and stop, and the old report stays while scanning', async () => {
  let status = {running: false, report: sampleReport({files_scanned: 3})};
  await withPage({
    scan_status: () => status,
    scan_start: () => { status = running(8, 2, false); return null; },
    scan_cancel: () => null,
  }, async ({page, backend}) => {
    await page.locator('.verdict', {hasText: '3 files'}).waitFor();
    await page.keyboard.press('Enter');
    await page.locator('#scan-stop').waitFor();
    assert.deepEqual(backend.calls.find((c) => c.name === 'scan_start').args,
      {kind: 'quick', folder: null, quarantine: false, official: false});
    assert.equal(await page.evaluate(() => parseFloat(document.getElementById('bar').style.width)), 25);
    const widths = await page.evaluate(() => [document.getElementById('bar').getBoundingClientRect().width,
      document.querySelector('.bar').getBoundingClientRect().width]);
    assert.ok(Math.abs(widths[0] / widths[1] - 0.25) < 0.02, `bar drawn at a quarter: ${widths}`);
    assert.ok((await page.locator('#stats').textContent()).includes('2scanned'));
    assert.equal(await page.locator('.stat.hot').count(), 1, 'detections above 0 are hot');
    assert.match(await text(page, '.verdict'), /3 files/, 'the previous report stays');

    status = running(0, 0, true);
    await page.waitForFunction(() => document.querySelector('.bar').classList.contains('listing'));
    assert.match(await text(page, '#stats'), /listing/i);

    await page.keyboard.press('Escape');
    await page.waitForFunction(() => true);
    await new Promise((done) => setTimeout(done, 100));
    assert.equal(backend.count('scan_cancel'), 1);
  });
});

function running(found, done, listing) {
  return {running: true, kind: 'quick', scheduled_slot: null, roots: ['/home/test'], phase: 'scanning',
    listing, found, done, bytes: 2000000, infected: 1, current: '/home/test/a.txt', seconds: 2.4,
    report: sampleReport({files_scanned: 3})};
}

test('the confirmation box holds the focus, makes the page behind it inert and closes on Escape', async () => {
  await withPage({}, async ({page, backend}) => {
    const answer = page.evaluate(() => window.confirmBox('DELETE FOR GOOD', 'Delete <x>?', 'DELETE', {danger: true}));
    await page.locator('#modal').waitFor();
    assert.equal(await text(page, '#m-body'), 'Delete <x>?');
    assert.equal(await page.getAttribute('#m-ok', 'class'), 'danger');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'm-cancel');
    assert.equal(await page.evaluate(() => document.getElementById('shell').inert), true);
    await page.keyboard.press('2');
    await page.keyboard.press('Enter');
    assert.equal(await answer, false, 'one Enter answers no');
    assert.equal(await page.locator('#v-scan').isVisible(), true, 'keys never reached the page');
    assert.equal(await page.evaluate(() => document.getElementById('shell').inert), false);

    const second = page.evaluate(() => window.confirmBox('RESTORE FILE', 'Put it back?', 'RESTORE'));
    await page.locator('#modal').waitFor();
    assert.equal(await page.getAttribute('#m-ok', 'class'), 'go', 'only what cannot be undone is a danger button');
    await page.click('#m-ok');
    assert.equal(await second, true);
    assert.equal(await page.locator('#modal').isHidden(), true);

    // Escape answers no and goes no further: not even to STOP of a running scan.
    const third = page.evaluate(() => window.confirmBox('RESTORE FILE', 'Put it back?', 'RESTORE'));
    await page.locator('#modal').waitFor();
    await page.evaluate(() => { document.getElementById('scan-stop').hidden = false; });
    await page.keyboard.press('Escape');
    assert.equal(await third, false);
    assert.equal(await page.locator('#modal').isHidden(), true);
    assert.equal(backend.count('scan_cancel'), 0);
    await page.evaluate(() => { document.getElementById('scan-stop').hidden = true; });
  });
});

test('number keys switch screens, except while typing in a field', async () => {
  await withPage({}, async ({page}) => {
    await page.keyboard.press('3');
    assert.equal(await page.locator('#v-vault').isVisible(), true);
    assert.equal(await page.locator('.nav button.on').getAttribute('data-screen'), 'vault');
    await page.keyboard.press('1');
    await page.click('#sched summary');
    await page.focus('#s-time');
    await page.keyboard.press('2');
    assert.equal(await page.locator('#v-scan').isVisible(), true);
  });
});

test('EXPLAIN asks the local model and shows its answer under the detection', async () => {
  const hit = {path: '/tmp/eicar.com', size: 68, sha256: null, detections: [{engine: 'clamav', name: 'Eicar', detail: 'd'}]};
  let aiState = {busy: null, done: 0, total: 0, error: null, explained: {}, model: 'm', runtime_found: true};
  let explainReply = () => { throw new CommandFailure('no local model yet: get one on the MODELS screen'); };
  await withPage({
    scan_status: () => ({running: false, report: sampleReport({infected: 1, results: [hit]})}),
    ai_status: () => aiState,
    ai_explain: () => explainReply(),
  }, async ({page}) => {
    const button = page.locator('#result button', {hasText: 'EXPLAIN'});
    await button.click();
    await page.locator('.toast.err', {hasText: 'no local model yet'}).waitFor();
    await page.locator('#v-models').waitFor();

    await page.keyboard.press('1');
    explainReply = () => {
      aiState = {...aiState, busy: 'explaining'};
      setTimeout(() => {
        aiState = {...aiState, busy: null, explained: {[hit.path]: {banner: 'ADVICE ONLY', text: 'line one\nline <two> <a href="https://x.test">see</a> https://y.test', model: 'm', seconds: 2.25}}};
      }, 800);
      return null;
    };
    await button.click();
    await page.locator('#result', {hasText: 'explaining… The first answer loads the model'}).waitFor();
    assert.equal(await button.isDisabled(), true, 'EXPLAIN waits while the model is busy');
    const answer = page.locator('#result .explain');
    await answer.waitFor();
    assert.equal(await answer.locator('.answer').innerText(), 'line one\nline <two> <a href="https://x.test">see</a> https://y.test');
    assert.equal(await page.locator('a').count(), 0, 'the answer is plain text, without links');
    assert.match(await answer.innerText(), /m on this computer · 2\.3 s/);
    assert.equal(await button.isDisabled(), false);
  });
});

test('a refused action shows its error text in a pink toast', async () => {
  await withPage({scan_start: () => { throw new CommandFailure('a scan is already running'); }}, async ({page}) => {
    await page.click('#scan-go');
    await page.locator('.toast.err', {hasText: 'a scan is already running'}).waitFor();
  });
});

test('the test-files note says what was written, and why EICAR may be missing', async () => {
  const cases = [
    [{dir: '/tmp/Brackwen test file', eicar: true, eicar_error: null},
      /^Wrote brackwen-test-file\.txt and eicar\.com to \/tmp\/Brackwen test file; a quick scan covers that folder\. .*EICAR is the standard/],
    [{dir: '/tmp/Brackwen test file', eicar: false, eicar_error: ''},
      /^Wrote brackwen-test-file\.txt to .*eicar\.com could not be written \(refused\): another antivirus stopped it/],
  ];
  for (const [reply, expected] of cases) {
    await withPage({eicar_folder: () => reply}, async ({page}) => {
      await page.click('#eicar');
      await page.locator('#eicar-note').waitFor();
      assert.match(await text(page, '#eicar-note'), expected);
    });
  }
});
