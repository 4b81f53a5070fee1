// The schedule card and the WATCH, VAULT, SIGNATURES and MODELS screens against a scripted
// backend: states the real backend cannot be brought into on demand (runs of every kind, late
// replies, a busy download), and screenshots of each screen at both window sizes.
'use strict';

const assert = require('node:assert/strict');
const {after, before, test} = require('node:test');
const {
  CommandFailure, SIZES, brokenWords, deferred, launchBrowser, sampleOverview, screenshot,
  withScriptedPage,
} = require('./harness');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const withPage = (handlers, body, viewport) => withScriptedPage(browser, handlers, body, viewport);

const text = (page, selector) => page.locator(selector).innerText();
const settle = () => new Promise((done) => setTimeout(done, 150));
const markupPath = '/home/test/Downloads/<img src=x onerror="window.owned=1">.exe';

/* ---------- sample answers ---------- */

function scheduleStatus(changes) {
  return {schedule: null, next_unix: null, due_slot: null, waiting: null, runs: [], zone: 'UTC+01:00', ...changes};
}

function run(changes) {
  return {slot_unix: 1765000000, started_unix: 1765000000, kind: 'quick', seconds: 3, files: 1200, found: 0,
    in_vault: 0, errors: 0, skipped: 0, unreadable_folders: 0, cloud_only: 0, cancelled: false, finished: true,
    state: 'done', ...changes};
}

function watchStatus(changes) {
  return {on: false, running: false, quarantine: false, folders: ['/home/test/Downloads'], extra: [],
    since_unix: null, quarantine_running: null, scanned: 0, error: null, events: [], ...changes};
}

function updateStatus(changes) {
  return {running: false, lines: [], last: null, signatures: [], rules: null,
    load: {state: 'ready', lines: ['hash list: 1 file', 'ClamAV: 3 containers'], index: 'used /data/db/index/x.idx', seconds: 1.234, warnings: ['rules <b>skipped</b>']},
    updater: {path: '/usr/bin/freshclam', source: 'bundled'}, ...changes};
}

const manifest = {release: 'v2026.12.01', sha256: 'ab'.repeat(32), fetched_unix: 1765000000, checked_unix: 1765000500,
  rules_in_package: 4321, rules_kept: 3210, dropped_no_license: 900, dropped_other_license: 200, dropped_not_compiling: 11,
  kept_by_license: {'Detection Rule License 1.1': 3000, MIT: 210}};

function modelsListing(changes) {
  const model = (name, fit, permissive, extra) => ({name, download_bytes: 2.5e9, license: permissive ? 'Apache-2.0' : 'Gemma terms',
    permissive, recommended: false, reasoning: false, need_bytes: 4e9, fit, ...extra});
  return {
    hardware: {os: 'linux', arch: 'x86_64', cpu: 'Test CPU 9000', cores: 8, ram_bytes: 16e9,
      gpus: [{name: 'Card A', vendor: 'NVIDIA', vram_bytes: 8e9, unified: false}, {name: 'Card B', vendor: '', vram_bytes: null, unified: false}],
      apple_silicon: false},
    gpu_budget: 8e9, cpu_budget: 9.6e9, pick: 'qwen3:4b',
    models: [model('qwen3:4b', 'gpu', true), model('big:70b', 'too-big', true), model('gemma3:4b', 'gpu', false),
      model('phi4-mini', 'cpu', true), model('llama3.2:3b', 'gpu', true), model('odd', 'elsewhere', true)],
    runtime: {binary: '/opt/brackwen/runtime/ollama', binary_source: 'BRACKWEN_OLLAMA', url: 'http://127.0.0.1:11500',
      models_dir: '/data/models', running: false, version: null, models: []},
    installed: ['llama3.2:3b'], in_your_ollama: ['phi4-mini'], busy: null, done: 0, total: 0, error: null, ...changes,
  };
}

/* ---------- schedule card ---------- */

test('the schedule card: defaults, week shown at once, saved fields, summary with next slot', async () => {
  const answer = deferred();
  await withPage({
    schedule_status: () => scheduleStatus(),
    schedule_set: () => answer.promise,
  }, async ({page, backend}) => {
    await page.click('#sched summary');
    assert.equal(await text(page, '#s-sum'), 'OFF');
    const clock = (hour, minute) => page.evaluate(([h, m]) => window.clock(h, m), [hour, minute]);
    assert.deepEqual(await page.evaluate(() => ['s-every', 's-time', 's-kind'].map((id) => document.getElementById(id).value)),
      ['day', await clock(3, 0), 'quick']);
    assert.equal(await page.locator('#s-day').isHidden(), true);
    assert.equal(await page.locator('#s-catch').isChecked(), true);
    assert.equal(await text(page, '#s-zone'), 'Times are this computer\'s: UTC+01:00.');
    assert.equal(await text(page, '#s-runs'), 'No scheduled scans have run yet.');

    await page.selectOption('#s-every', 'week');
    assert.equal(await page.locator('#s-day').isVisible(), true, 'the weekday shows before the backend answers');
    assert.deepEqual(backend.calls.find((c) => c.name === 'schedule_set').args, {schedule: {
      on: false, every: 'week', weekday: 6, hour: 3, minute: 0, kind: 'quick', quarantine: false, catch_up: true,
    }});
    const saved = {on: true, every: 'week', weekday: 0, hour: 8, minute: 30, kind: 'full', quarantine: true, catch_up: false, since_unix: 1};
    answer.resolve(scheduleStatus({schedule: saved, next_unix: 1765180800}));
    await page.locator('#s-sum', {hasText: `EVERY MONDAY AT ${(await clock(8, 30)).toUpperCase()} · FULL · NEXT `}).waitFor();
    // One clock form on the whole line: the next slot's time reads as the schedule's does.
    const next = await page.evaluate(() => {
      const at = new Date(1765180800 * 1000);
      return [window.slotName(1765180800), window.clock(at.getHours(), at.getMinutes())];
    });
    assert.ok(next[0].includes(next[1]), next.join(' / '));
    assert.equal(await page.locator('#s-sum').getAttribute('class'), 'green');
    assert.equal(await page.locator('#s-switch').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('#s-q').isChecked(), true);
    assert.equal(await page.locator('#s-catch').isChecked(), false);

    // Seconds in the time field are accepted and dropped; the switch saves its opposite.
    await page.locator('#s-time').evaluate((node) => { node.step = 1; node.value = '07:15:30'; });
    await page.locator('#s-time').dispatchEvent('change');
    await page.waitForFunction(() => true);
    const last = () => backend.calls.filter((c) => c.name === 'schedule_set').at(-1).args.schedule;
    assert.deepEqual([last().hour, last().minute], [7, 15]);
    // Four digits typed give that time, shown in the page's clock form once read.
    await page.fill('#s-time', '1819');
    await page.press('#s-time', 'Enter');
    await page.waitForFunction(() => true);
    assert.deepEqual([last().hour, last().minute], [18, 19]);
    assert.equal(await page.locator('#s-time').inputValue(), await clock(18, 19));
    await page.click('#s-switch');
    assert.equal(last().on, false);
  });
});

test('changes made in quick succession reach the backend one at a time and in their order', async () => {
  const answers = [];
  await withPage({
    schedule_status: () => scheduleStatus(),
    schedule_set: ({schedule}) => {
      const answer = deferred();
      answers.push(() => answer.resolve(scheduleStatus({schedule: {...schedule, since_unix: 1}, next_unix: schedule.on ? 1765180800 : null})));
      return answer.promise;
    },
  }, async ({page, backend}) => {
    const sent = () => backend.calls.filter((c) => c.name === 'schedule_set').map((c) => [c.args.schedule.on, c.args.schedule.hour]);
    await page.click('#sched summary');
    // A typed time saves as the field loses focus, here to the switch, which saves too.
    await page.fill('#s-time', '0415');
    await page.click('#s-switch');
    await page.waitForFunction(() => true);
    assert.deepEqual(sent(), [[false, 4]], 'the switch waits for the save before it');
    answers[0]();
    await page.waitForFunction(() => true);
    assert.deepEqual(sent(), [[false, 4], [true, 4]]);
    answers[1]();
    await page.locator('#s-sum.green', {hasText: ' · NEXT '}).waitFor();
    assert.equal(await page.locator('#s-switch').getAttribute('aria-pressed'), 'true');
  });
});

test('the time field takes a time as typed and refuses anything else before sending', async () => {
  await withPage({
    schedule_status: () => scheduleStatus(),
    schedule_set: () => { throw new CommandFailure('a scheduled scan is quick or full'); },
  }, async ({page, backend}) => {
    const cases = [['', [3, 0]], ['00:00', [0, 0]], ['23:59', [23, 59]], ['09:05:59', [9, 5]], ['9:05', [9, 5]],
      ['09:05 ', [9, 5]], ['1819', [18, 19]], ['0905', [9, 5]], ['819', [8, 19]], ['18', [18, 0]], ['18.19', [18, 19]],
      ['06:19 PM', [18, 19]], ['6:19 pm', [18, 19]], ['12:05 AM', [0, 5]], ['12 pm', [12, 0]], ['0619 AM', [6, 19]],
      ['24:00', null], ['12:60', null], ['09:05:60', null], ['09:05:00.5', null], ['13:00 PM', null], ['0 am', null],
      ['18191', null], ['soon', null], ['18:1', null]];
    for (const [input, expected] of cases) {
      const got = await page.evaluate((value) => window.parseTime(value), input);
      assert.deepEqual(got && [got.hour, got.minute], expected, JSON.stringify(input));
    }
    // A field the browser cannot read is refused with a message and nothing is sent.
    await page.click('#sched summary');
    await page.fill('#s-time', 'soon');
    await page.locator('#s-time').dispatchEvent('change');
    await page.locator('.toast.err', {hasText: 'The time must be an hour and minute, such as '}).waitFor();
    assert.equal(backend.count('schedule_set'), 0);

    // A refused save leaves the user's input on screen.
    await page.locator('#s-time').evaluate((node) => { node.blur(); node.value = '04:30'; });
    await page.click('#s-switch');
    await page.locator('.toast.err', {hasText: 'a scheduled scan is quick or full'}).waitFor();
    assert.equal(backend.count('schedule_set'), 1);
    assert.equal(await page.locator('#s-switch').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('#s-time').inputValue(), await page.evaluate(() => window.clock(4, 30)));
  });
});

test('the run history shows each state, late starts and what was not scanned', async () => {
  const slot = 1765000000;
  const runs = [
    run({state: 'running', seconds: 0}),
    run({state: 'interrupted', kind: 'full'}),
    run({found: 2, in_vault: 1, cancelled: true, skipped: 1, unreadable_folders: 2, cloud_only: 1, errors: 1, started_unix: slot + 601}),
    run({started_unix: slot + 600}),
  ];
  await withPage({
    schedule_status: () => scheduleStatus({
      schedule: {on: true, every: 'day', weekday: 0, hour: 3, minute: 0, kind: 'quick', quarantine: false, catch_up: true, since_unix: 0},
      due_slot: slot, waiting: 'waiting for the signatures to load', runs}),
  }, async ({page}) => {
    await page.click('#sched summary');
    await page.locator('#s-runs table').waitFor();
    assert.equal(await text(page, '#s-sum'), `EVERY DAY AT ${(await page.evaluate(() => window.clock(3, 0))).toUpperCase()} · QUICK`);
    assert.match(await text(page, '#s-wait'), /^The .+ scan is due: waiting for the signatures to load\.$/);
    const rows = await page.locator('#s-runs tbody tr').allInnerTexts();
    assert.match(rows[0], /quick\s+running now/);
    assert.match(rows[1], /full interrupted\s+Brackwen closed before this scan finished; nothing from it was kept\./);
    assert.match(rows[2], /\nran .+\s+quick stopped\s+1,200\s+2\n1 in vault\s+2 folders unreadable · 1 file skipped · 1 file in the cloud only · 1 error$/);
    assert.doesNotMatch(rows[3], /ran /, 'a start 600 s after the slot is on time');
    assert.match(rows[3], /1,200\s+0\s+none$/);
    assert.equal(await page.locator('#s-runs tbody tr').nth(3).locator('.green').innerText(), '0');
  });
});

/* ---------- WATCH ---------- */

test('the WATCH screen: states, counter, caught files shown literally, switch and folders', async () => {
  let status = watchStatus({on: true});
  let picked = null;
  await withPage({
    watch_status: () => status,
    watch_set: (args) => { status = watchStatus({on: args.on, quarantine: args.quarantine}); return status; },
    watch_add_folder: ({folder}) => { status = watchStatus({folders: [...status.folders, folder]}); return status; },
    pick_folder: () => picked,
  }, async ({page, backend}) => {
    await page.keyboard.press('2');
    await page.locator('#w-state', {hasText: 'STARTING'}).waitFor();
    assert.equal(await text(page, '#w-count'), '');
    assert.equal(await text(page, '#w-events'), 'Nothing caught.');

    status = watchStatus({on: true, running: true, since_unix: 1765000000, scanned: 1, error: 'watching /gone: No such file',
      events: [
        {unix: 1765000100, result: {path: markupPath, size: 68, sha256: null, quarantined: 'v1',
          detections: [{engine: 'clamav', name: '<b>Eicar</b>', detail: 'x'}]}},
        {unix: 1765000050, result: {path: '/home/test/Downloads/b.com', size: 68, sha256: null, error: 'not quarantined: busy',
          detections: [{engine: 'hash-list', name: 'Test.B', detail: 'x'}]}},
        {unix: 1765000000, result: {path: '/home/test/Downloads/c.com', size: 68, sha256: null,
          detections: [{engine: 'hash-list', name: 'Test.C', detail: 'x'}]}},
      ]});
    await page.locator('#w-state', {hasText: 'ON'}).waitFor();
    assert.match(await text(page, '#w-count'), /^1 file scanned since /);
    const events = page.locator('#w-events');
    assert.equal(await events.locator('p.pink').innerText(), 'watching /gone: No such file');
    const rows = await events.locator('tbody tr').allInnerTexts();
    assert.equal(rows.length, 3);
    assert.ok(rows[0].includes(markupPath) && rows[0].includes('<b>Eicar</b>') && rows[0].endsWith('in vault'), rows[0]);
    assert.ok(rows[1].endsWith('not quarantined: busy'));
    assert.ok(rows[2].endsWith('left in place'));
    assert.equal(await events.locator('.det-engine').count(), 0, 'no engine line under caught files');
    assert.equal(await page.locator('#w-events img, #w-events b').count(), 0);
    assert.equal(await page.evaluate(() => window.owned), undefined);

    await page.check('#w-q');
    assert.deepEqual(backend.calls.filter((c) => c.name === 'watch_set').at(-1).args, {on: true, quarantine: true});
    await page.click('#w-switch');
    assert.deepEqual(backend.calls.filter((c) => c.name === 'watch_set').at(-1).args, {on: false, quarantine: true});
    await page.locator('#w-state', {hasText: 'OFF'}).waitFor();

    await page.click('#w-add');
    await settle();
    assert.equal(backend.count('watch_add_folder'), 0, 'a cancelled picker adds nothing');
    picked = '/srv/<share>';
    await page.click('#w-add');
    await page.locator('#w-folders code', {hasText: '/srv/<share>'}).waitFor();
  });
});

test('a WATCH list drawn after REMOVE is not overwritten by an older poll', async () => {
  const slowPoll = deferred();
  let polls = 0;
  const both = watchStatus({folders: ['/home/test/Downloads', '/home/test/Desktop']});
  await withPage({
    watch_status: () => (++polls === 2 ? slowPoll.promise : both),
    watch_remove_folder: () => watchStatus({folders: ['/home/test/Downloads']}),
  }, async ({page, backend}) => {
    await page.keyboard.press('2');
    await page.locator('#w-folders li', {hasText: 'Desktop'}).waitFor();
    await page.waitForFunction(() => true);
    while (polls < 2) await settle(); // the second poll is now in flight
    await page.locator('#w-folders li', {hasText: 'Desktop'}).locator('button').click();
    await page.locator('#w-folders li', {hasText: 'Desktop'}).waitFor({state: 'detached'});
    assert.deepEqual(backend.calls.find((c) => c.name === 'watch_remove_folder').args, {folder: '/home/test/Desktop'});
    slowPoll.resolve(both);
    await settle();
    assert.equal(await page.locator('#w-folders li').count(), 1, 'the old answer was dropped');
    // The poll goes on after the command, with one chain: about one poll a second.
    const before = polls;
    await new Promise((done) => setTimeout(done, 2500));
    assert.ok(polls - before >= 1 && polls - before <= 3, `polls in 2.5 s: ${polls - before}`);
  });
});

/* ---------- VAULT ---------- */

function vaultItem(id, unix, path) {
  return {id, original_path: path, size: 1234567, sha256: 'ab'.repeat(32), quarantined_unix: unix,
    detections: [{engine: 'clamav', name: 'Eicar-Test-Signature', detail: 'daily.cvd'}]};
}

test('the VAULT list sorts newest first and restores and deletes through the confirm box', async () => {
  let items = [vaultItem('a', 100, '/home/test/a.com'), vaultItem('b', 300, markupPath), vaultItem('c', 100, '/home/test/c.com')];
  await withPage({
    vault_list: () => ({dir: '/data/quarantine', items}),
    vault_restore: ({id}) => { items = items.filter((item) => item.id !== id); return '/home/test/' + id + '.com'; },
    vault_delete: ({id}) => { items = items.filter((item) => item.id !== id); return 'gone'; },
  }, async ({page, backend}) => {
    await page.keyboard.press('3');
    const rows = page.locator('#vault tbody tr');
    await rows.first().waitFor();
    assert.deepEqual(await rows.locator('td:first-child .dim').allInnerTexts(), ['b', 'a', 'c'], 'equal times keep their order');
    assert.equal(await rows.first().locator('code').innerText(), markupPath);
    assert.match(await rows.first().innerText(), /1,234,567 B/);
    assert.equal(await text(page, '#vault > p.dim'), 'Vault folder: /data/quarantine');

    await rows.nth(1).locator('button', {hasText: 'DELETE'}).click();
    assert.equal(await text(page, '#m-body'), 'Delete /home/test/a.com from the vault? This cannot be undone.');
    await page.click('#m-cancel');
    assert.equal(backend.count('vault_delete'), 0);

    await rows.first().locator('button', {hasText: 'RESTORE'}).click();
    assert.equal(await text(page, '#m-title'), 'RESTORE FILE');
    await page.locator('#m-ok').dblclick();
    await page.locator('.toast', {hasText: 'Restored to /home/test/b.com'}).waitFor();
    assert.equal(backend.count('vault_restore'), 1, 'one restore for a double click');
    await page.waitForFunction(() => document.querySelectorAll('#vault tbody tr').length === 2);

    items = [];
    await rows.first().locator('button', {hasText: 'DELETE'}).click();
    await page.click('#m-ok');
    await page.locator('.toast', {hasText: 'Deleted for good'}).waitFor();
    await page.locator('#vault .empty', {hasText: 'EMPTY'}).waitFor();
    assert.match(await text(page, '#vault'), /^EMPTY\n+Nothing is in the vault\.\n+Vault folder: \/data\/quarantine$/);
  });
});

/* ---------- SIGNATURES ---------- */

test('the SIGNATURES screen: containers, rules, loaded engines, updater flags and credits as text', async () => {
  let status = updateStatus({
    signatures: [{file: 'daily.cvd', version: 27850, signatures: 2075000, built: '15 Dec 2026 09-12 -0500', functionality_level: 90, builder: 'r'}],
    rules: manifest,
    last: {finished_unix: 1765000000, outcome: 'up-to-date', summary: 'daily.cvd is up to date\nmain.cvd is up to date', tool: '/usr/bin/freshclam', tool_source: 'bundled'},
  });
  // The full engine found: clamav-daemon is installed, and its copyright file is named too.
  let overview = sampleOverview({engine: {path: '/usr/sbin/clamd', source: 'bundled'}});
  await withPage({update_status: () => status, overview: () => overview}, async ({page}) => {
    await page.keyboard.press('4');
    await page.locator('#sigs table').waitFor();
    assert.match(await text(page, '#sigs tbody'), /daily\.cvd\s+27850\s+2,075,000\s+15 Dec 2026 09-12 -0500/);
    const rules = await text(page, '#rules');
    assert.match(rules, /YARA Forge core, release v2026\.12\.01 · checked /);
    assert.match(rules, /3,210 of 4,321: only rules whose licence lets Brackwen use them\. 900 carry no licence and are left out\./);
    assert.match(rules, /Detection Rule License 1\.1 3,000 · MIT 210/);
    const loaded = await text(page, '#loaded');
    assert.match(loaded, /hash list: 1 file\nClamAV: 3 containers\nindex: used \/data\/db\/index\/x\.idx\nloaded in 1\.23 s\nrules <b>skipped<\/b>/);
    assert.equal(await page.locator('#loaded .pink').innerText(), 'rules <b>skipped</b>');
    const flags = page.locator('#updater .flag');
    assert.deepEqual(await flags.allInnerTexts(), ['UP TO DATE', 'BUNDLED']);
    assert.deepEqual(await flags.evaluateAll((nodes) => nodes.map((node) => node.className)), ['flag good', 'flag good']);
    assert.equal(await page.locator('#updater .said').innerText(), 'daily.cvd is up to date\nmain.cvd is up to date');
    assert.match(await text(page, '#updater'), /Their licences are in \/usr\/share\/doc\/clamav-freshclam\/copyright and \/usr\/share\/doc\/clamav-daemon\/copyright, and the engine's source is at https:\/\/github\.com\/Cisco-Talos\/clamav\./);
    // Without it, only clamav-freshclam's.
    overview = sampleOverview();
    await page.waitForFunction(() => !document.getElementById('updater').textContent.includes('clamav-daemon'));
    assert.match(await text(page, '#updater'), /Their licences are in \/usr\/share\/doc\/clamav-freshclam\/copyright, and the engine's source/);
    assert.equal(await page.locator('a').count(), 0, 'no link anywhere on the page');
    assert.equal(await page.locator('#u-log').isHidden(), true, 'an empty log leaves the console hidden');

    status = updateStatus({running: true, lines: ['freshclam: daily.cvd updated', '<i>loading</i>'],
      last: {finished_unix: 1765000000, outcome: 'failed', summary: '', tool: null, tool_source: null},
      updater: {path: '/tmp/fake-freshclam', source: 'BRACKWEN_FRESHCLAM'}, load: {state: 'failed', error: 'reading x: denied'}});
    await page.locator('#u-go', {hasText: 'UPDATING…'}).waitFor({timeout: 5000});
    assert.equal(await page.locator('#u-go').isDisabled(), true);
    assert.equal(await text(page, '#u-log'), 'freshclam: daily.cvd updated\n<i>loading</i>');
    assert.match(await text(page, '#sigs'), /^NO SIGNATURES YET\n+Getting them now: about 115 MB the first time/);
    assert.match(await text(page, '#rules'), /^NO RULES YET\n+Brackwen gets YARA Forge's rules/);
    assert.equal(await text(page, '#loaded'), 'signatures failed to load: reading x: denied');
    assert.deepEqual(await flags.allInnerTexts(), ['FAILED', 'BRACKWEN_FRESHCLAM']);
    assert.deepEqual(await flags.evaluateAll((nodes) => nodes.map((node) => node.className)), ['flag bad', 'flag bad']);
    assert.equal(await page.locator('#updater .said').count(), 0, 'an empty summary has no line');

    // The log keeps what it showed when the next answer has no lines.
    status = updateStatus({updater: null});
    await page.locator('#u-go', {hasText: 'UPDATE NOW'}).waitFor({timeout: 5000});
    assert.equal(await text(page, '#u-log'), 'freshclam: daily.cvd updated\n<i>loading</i>');
    assert.match(await text(page, '#updater'), /updater\s+not found/i);
  });
});

test('UPDATE NOW starts the update and a refusal shows its toast', async () => {
  let refuse = false;
  let running = false;
  await withPage({
    update_status: () => updateStatus({running}),
    update_start: () => {
      if (refuse) throw new CommandFailure('an update is already running');
      running = true;
      return null;
    },
  }, async ({page, backend}) => {
    await page.keyboard.press('4');
    await page.click('#u-go');
    await page.locator('#u-go:disabled', {hasText: 'UPDATING…'}).waitFor();
    assert.equal(backend.count('update_start'), 1);
    const overviewsBefore = backend.count('overview');
    running = false;
    await page.locator('#u-go:enabled').waitFor();
    await page.waitForFunction(() => true);
    await settle();
    assert.ok(backend.count('overview') > overviewsBefore, 'the end of the update refreshes the overview');
    refuse = true;
    await page.click('#u-go');
    await page.locator('.toast.err', {hasText: 'an update is already running'}).waitFor();
  });
});

/* ---------- MODELS ---------- */

test('the MODELS screen: machine, catalog with fits and buttons, runtime, GET and COPY', async () => {
  let listing = modelsListing();
  let aiState = {busy: null, done: 0, total: 0, error: null, explained: {}, model: 'llama3.2:3b', runtime_found: true};
  await withPage({
    models: () => listing,
    ai_status: () => aiState,
    ai_get_model: () => null,
    ai_start: () => null,
  }, async ({page, backend}) => {
    await page.keyboard.press('5');
    await page.locator('#models table').waitFor();
    assert.equal(await text(page, '#hw'),
      'THIS MACHINE\nTest CPU 9000 · 8 cores · 16.0 GB memory\nGRAPHICS\nCard A 8.0 GB, Card B\nBUDGET\n8.0 GB on the GPU · 9.6 GB on the processor');
    const rows = page.locator('#models tbody tr');
    const cells = async (n) => rows.nth(n).locator('td').allInnerTexts();
    assert.deepEqual(await cells(0), ['▸ qwen3:4b\nour pick for this machine', '2.5 GB', '4.0 GB', 'GPU', 'Apache-2.0', 'GET']);
    assert.deepEqual((await cells(1)).slice(3), ['too big', 'Apache-2.0', 'no']);
    assert.deepEqual((await cells(2)).slice(4), ['Gemma terms\nown terms, never the default', 'no']);
    assert.deepEqual((await cells(3)).slice(3), ['processor, slow', 'Apache-2.0', 'COPY FROM YOUR OLLAMA']);
    assert.deepEqual((await cells(4)).slice(5), ['installed']);
    assert.deepEqual((await cells(5)).slice(3, 4), ['elsewhere']);
    const rt = await text(page, '#rt');
    assert.match(rt, /^PRIVATE RUNTIME\nSTART\nNOT RUNNING\n/);
    assert.match(rt, /\/opt\/brackwen\/runtime\/ollama BRACKWEN_OLLAMA/);
    assert.match(rt, /http:\/\/127\.0\.0\.1:11500 \(this machine only\)/);
    assert.match(rt, /INSTALLED\nllama3\.2:3b\nEXPLAINS WITH\nllama3\.2:3b\n/);
    assert.equal(await page.locator('#rt .flag').getAttribute('class'), 'flag bad');

    await rows.nth(0).locator('button', {hasText: 'GET'}).click();
    assert.equal(await text(page, '#m-body'), 'Download qwen3:4b (2.5 GB) from Ollama\'s model library into Brackwen\'s own folder?');
    aiState = {...aiState, busy: 'downloading the model', done: 1.25e9, total: 2.5e9};
    listing = modelsListing({busy: 'downloading the model'});
    await page.click('#m-ok');
    assert.deepEqual(backend.calls.find((c) => c.name === 'ai_get_model').args, {model: 'qwen3:4b', copy: false});
    await page.locator('#ai-progress .progress-label', {hasText: 'downloading the model · 1.3 GB of 2.5 GB'}).waitFor();
    assert.equal(await page.locator('#ai-progress .fill').evaluate((node) => parseFloat(node.style.width)), 50);

    // The job ends: the screen is drawn again, the bar hidden and the error shown.
    aiState = {...aiState, busy: null, error: 'pulling qwen3:4b: connection refused'};
    listing = modelsListing({error: 'pulling qwen3:4b: connection refused', done: 1.25e9, total: 2.5e9});
    await page.locator('.toast.err', {hasText: 'pulling qwen3:4b: connection refused'}).waitFor();
    await page.locator('#rt p.pink', {hasText: 'connection refused'}).waitFor();
    assert.equal(await page.locator('#ai-progress').isHidden(), true);

    await rows.nth(3).locator('button', {hasText: 'COPY FROM YOUR OLLAMA'}).click();
    await page.waitForFunction(() => true);
    await settle();
    assert.equal(await page.locator('#modal').isHidden(), true, 'COPY does not ask');
    assert.deepEqual(backend.calls.filter((c) => c.name === 'ai_get_model').at(-1).args, {model: 'phi4-mini', copy: true});

    await page.click('#rt button');
    assert.equal(backend.count('ai_start'), 1);
  });
});

test('a model job that ends before the next poll still redraws MODELS and shows its error', async () => {
  let listing = modelsListing();
  let aiState = {busy: null, done: 0, total: 0, error: null, explained: {}, model: null, runtime_found: true};
  await withPage({
    models: () => listing,
    ai_status: () => aiState,
    ai_get_model: () => {
      // The copy has failed before the page polls again.
      aiState = {...aiState, error: 'no local model at /home/test/.ollama/models'};
      listing = modelsListing({error: 'no local model at /home/test/.ollama/models'});
      return null;
    },
  }, async ({page, backend}) => {
    await page.keyboard.press('5');
    const copy = page.locator('#models button', {hasText: 'COPY FROM YOUR OLLAMA'});
    await copy.click();
    await page.locator('.toast.err', {hasText: 'no local model at /home/test/.ollama/models'}).waitFor();
    await page.locator('#rt p.pink', {hasText: 'no local model at'}).waitFor();
    assert.equal(backend.count('models'), 2);
  });
});

test('without a runtime program there is no START, STOP, GET or COPY, and nothing points at them', async () => {
  const listing = modelsListing({runtime: {...modelsListing().runtime, binary: null, binary_source: 'not found'}});
  await withPage({models: () => listing}, async ({page}) => {
    await page.keyboard.press('5');
    await page.locator('#models table').waitFor();
    assert.equal(await page.locator('#models button, #rt button').count(), 0);
    assert.match(await text(page, '#rt'), /not found in this copy of Brackwen/);
    assert.match(await text(page, '#rt'), /No model runtime is installed, so nothing can explain a detection yet\./);
    assert.match(await text(page, '#rt'), /BRACKWEN_OLLAMA \(the program's path\), in a runtime folder beside the engine folder, or as ollama on the search path/);
    assert.match(await text(page, '#rt'), /explains with\s+nothing yet: a model runtime is needed first/i);
    assert.doesNotMatch(await text(page, '#v-models'), /\bGET\b|\bCOPY\b/);
  });
});

/* ---------- every screen at both sizes ---------- */

for (const [sizeName, viewport] of Object.entries(SIZES)) {
  const size = `${viewport.width}x${viewport.height}`;
  test(`each screen at ${size} keeps its words whole (screenshots)`, async () => {
    const folders = ['/home/test/Downloads', '/home/test/Desktop', '/home/test/Documents/a rather long folder name/with more/inside'];
    await withPage({
      overview: () => sampleOverview({vault_items: 3, watch: {on: true, running: true, folders}}),
      schedule_status: () => scheduleStatus({
        schedule: {on: true, every: 'week', weekday: 2, hour: 3, minute: 0, kind: 'quick', quarantine: true, catch_up: true, since_unix: 0},
        next_unix: 1765000000, runs: [run({found: 1, in_vault: 1}), run({state: 'interrupted'})]}),
      watch_status: () => watchStatus({on: true, running: true, folders, scanned: 1234, since_unix: 1765000000,
        events: [{unix: 1765000100, result: {path: folders[2] + '/eicar.com', size: 68, sha256: null, quarantined: 'v1',
          detections: [{engine: 'clamav', name: 'Eicar-Test-Signature', detail: 'x'}]}}]}),
      vault_list: () => ({dir: '/home/test/.local/share/Hollowmarch/Brackwen/quarantine',
        items: [vaultItem('20261216-140000-1', 1765000000, folders[2] + '/eicar.com'), vaultItem('20261216-140001-2', 1765000001, '/home/test/Downloads/Audit-Seven-Bytes.bin')]}),
      update_status: () => updateStatus({rules: manifest, lines: ['ClamAV update process started', 'daily.cvd database is up-to-date'],
        signatures: [{file: 'daily.cvd', version: 27850, signatures: 2075000, built: '15 Dec 2026 09-12 -0500'}, {file: 'main.cvd', version: 62, signatures: 6647427, built: '16 Sep 2021 08-32 -0400'}],
        last: {finished_unix: 1765000000, outcome: 'up-to-date', summary: 'daily.cvd database is up-to-date', tool: '/usr/bin/freshclam', tool_source: 'installed copy (development fallback)'}}),
      models: () => modelsListing({busy: 'downloading the model', done: 1e9, total: 2.5e9}),
      ai_status: () => ({busy: null, done: 0, total: 0, error: null, explained: {}, model: 'llama3.2:3b', runtime_found: true}),
    }, async ({page}) => {
      const screens = [['1', 'scan', '#s-runs table'], ['2', 'watch', '#w-events table'], ['3', 'vault', '#vault table'],
        ['4', 'sigs', '#rules .kv'], ['5', 'models', '#models table']];
      for (const [key, name, ready] of screens) {
        await page.keyboard.press(key);
        if (name === 'scan') await page.locator('#sched').evaluate((node) => { node.open = true; });
        await page.locator(ready).waitFor();
        const inside = `#v-${name}`;
        if (name === 'scan') await page.locator('#sched').evaluate((node) => node.scrollIntoView({block: 'start'}));
        await screenshot(page, `screen-${name}-${size}.png`);
        assert.deepEqual(await brokenWords(page,
          `${inside} th, ${inside} .card-title, ${inside} .flag, ${inside} .det-name, ${inside} code.path, ${inside} .kv > .k, ${inside} .state, ${inside} .state-word, ${inside} #s-sum, ${inside} button, ${inside} .model-name`), [], name);
        const overflow = await page.locator(inside).evaluate((node) => node.scrollWidth - node.clientWidth);
        assert.ok(overflow <= 0, `${name} does not overflow sideways: ${overflow}`);
      }
      if (sizeName === 'minimum') {
        await page.keyboard.press('3');
        await page.locator('#vault button', {hasText: 'DELETE'}).first().click();
        await page.locator('#modal').waitFor();
        await screenshot(page, `screen-vault-confirm-${size}.png`);
        await page.click('#m-cancel');
      }
    }, viewport);
  });
}
