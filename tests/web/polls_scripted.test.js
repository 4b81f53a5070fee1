// What the page's polls do to the user's presses, against a scripted backend: lists drawn again
// keep their elements (so a press that spans a poll reaches its button), a button that starts a
// job starts it once, and the end of a scan refreshes the schedule card.
'use strict';

const assert = require('node:assert/strict');
const {after, before, test} = require('node:test');
const {
  CommandFailure, deferred, launchBrowser, sampleOverview, sampleReport, withScriptedPage,
} = require('./harness');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const withPage = (handlers, body) => withScriptedPage(browser, handlers, body);
const pause = (ms) => new Promise((done) => setTimeout(done, ms));

// Waits until `check()` holds, looking every 50 ms for at most 20 s.
async function until(check, what) {
  for (let waited = 0; !check(); waited += 50) {
    assert.ok(waited < 20000, 'waited in vain for ' + what);
    await pause(50);
  }
}

/* ---------- sample answers ---------- */

const hit = {path: '/home/test/Downloads/eicar.com', size: 68, sha256: 'ab'.repeat(32),
  detections: [{engine: 'clamav', name: 'Eicar-Test-Signature', detail: 'daily.cvd'}]};
const folders = ['/home/test/Downloads', '/home/test/Desktop', '/home/test/Documents'];

function watchStatus(changes) {
  return {on: true, running: true, quarantine: false, folders, extra: [], since_unix: 1765000000,
    quarantine_running: false, scanned: 3, error: null, events: [{unix: 1765000100, result: hit}], ...changes};
}

function scheduleStatus(changes) {
  return {schedule: {on: true, every: 'day', weekday: 0, hour: 3, minute: 0, kind: 'quick', quarantine: false, catch_up: true, since_unix: 0},
    next_unix: 1765090000, due_slot: null, waiting: null, zone: 'UTC+00:00',
    runs: [{slot_unix: 1765000000, started_unix: 1765000000, kind: 'quick', seconds: 3, files: 12, found: 1, in_vault: 0,
      errors: 0, skipped: 0, unreadable_folders: 0, cloud_only: 0, cancelled: false, finished: true, state: 'done'}],
    ...changes};
}

function updateStatus(changes) {
  return {running: false, lines: ['daily.cvd database is up-to-date'], rules: null,
    last: {finished_unix: 1765000000, outcome: 'up-to-date', summary: 'daily.cvd is up to date', tool: '/usr/bin/freshclam', tool_source: 'bundled'},
    signatures: [{file: 'daily.cvd', version: 27850, signatures: 2075000, built: '15 Dec 2026 09-12 -0500'}],
    load: {state: 'ready', lines: ['hash lists: 1 hashes from 1 file(s)'], index: null, seconds: 0.5, warnings: []},
    updater: {path: '/usr/bin/freshclam', source: 'bundled'}, ...changes};
}

function modelsListing(changes) {
  const model = (name) => ({name, download_bytes: 2.5e9, license: 'Apache-2.0', permissive: true, recommended: false,
    reasoning: false, need_bytes: 4e9, fit: 'gpu'});
  return {
    hardware: {os: 'linux', arch: 'x86_64', cpu: 'Test CPU', cores: 8, ram_bytes: 16e9, gpus: [], apple_silicon: false},
    gpu_budget: 0, cpu_budget: 9.6e9, pick: 'qwen3:4b', models: [model('qwen3:4b'), model('phi4-mini'), model('llama3.2:3b')],
    runtime: {binary: '/opt/brackwen/runtime/ollama', binary_source: 'bundled', url: 'http://127.0.0.1:47334',
      models_dir: '/data/models', running: false, version: null, models: []},
    installed: [], in_your_ollama: ['phi4-mini'], busy: null, done: 0, total: 0, error: null, ...changes,
  };
}

const aiStatus = (changes) => ({busy: null, done: 0, total: 0, error: null, explained: {}, model: 'qwen3:4b',
  runtime_found: true, ...changes});

function scanRunning(changes) {
  return {running: true, kind: 'quick', scheduled_slot: null, roots: ['/home/test'], phase: 'scanning', listing: false,
    found: 10, done: 4, bytes: 4096, infected: 0, current: '/home/test/a.txt', seconds: 1, report: null, ...changes};
}

// A backend whose every list has rows: the report, the watch, the vault, the run history, the
// signatures and the models.
const fullBackend = (overrides) => ({
  scan_status: () => ({running: false, report: sampleReport({infected: 1, files_skipped: 1, results: [hit]})}),
  ai_status: () => aiStatus(),
  watch_status: () => watchStatus(),
  schedule_status: () => scheduleStatus(),
  vault_list: () => ({dir: '/data/quarantine', items: ['v1', 'v2'].map((id, n) => ({id, original_path: folders[n] + '/x.com',
    size: 68, sha256: 'cd'.repeat(32), quarantined_unix: 1765000000 + n, detections: hit.detections}))}),
  update_status: () => updateStatus(),
  models: () => modelsListing(),
  ...overrides,
});

/* ---------- lists drawn again keep their elements ---------- */

test('a redraw that changes nothing keeps every element of each polled list', async () => {
  await withPage(fullBackend(), async ({page, backend}) => {
    // Screen key, the lists it shows, the function that draws them again and the command it calls.
    const cases = [
      ['1', '#result', 'aiTick', 'ai_status'],
      ['1', '#s-runs', 'schedTick', 'schedule_status'],
      ['2', '#w-folders, #w-events', 'watchTick', 'watch_status'],
      ['3', '#vault', 'vaultLoad', 'vault_list'],
      ['4', '#sigs, #loaded, #updater', 'sigsTick', 'update_status'],
      ['5', '#models, #rt', 'modelsLoad', 'models'],
    ];
    for (const [key, lists, draw, command] of cases) {
      await page.keyboard.press(key);
      await page.locator(`:is(${lists}) :is(button, tr, li, .kv)`).first().waitFor({state: 'attached'});
      await pause(300); // the screen's own first drawings are in
      const marked = await page.evaluate((within) => {
        const nodes = [...document.querySelectorAll(within)].flatMap((list) => [...list.querySelectorAll('*')]);
        for (const node of nodes) node.keptMark = true;
        return nodes.length;
      }, lists);
      const calls = backend.count(command);
      for (let round = 0; round < 2; ++round) await page.evaluate((name) => window[name](), draw);
      assert.ok(backend.count(command) >= calls + 2, `${draw} asked the backend again`);
      const after = await page.evaluate((within) => {
        const nodes = [...document.querySelectorAll(within)].flatMap((list) => [...list.querySelectorAll('*')]);
        return {count: nodes.length, fresh: nodes.filter((node) => !node.keptMark).map((node) => node.outerHTML.slice(0, 80))};
      }, lists);
      assert.deepEqual(after.fresh, [], `${lists}: no element was made anew`);
      assert.equal(after.count, marked, `${lists}: as many elements as before`);
      await page.keyboard.press('1');
    }
  });
});

test('the in-place redraw shows what a fresh drawing shows, on generated lists', async () => {
  await withPage({}, async ({page}) => {
    const problems = await page.evaluate(() => {
      // A small generator with a fixed seed, so that a failure repeats.
      let seed = 12345;
      const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
      const texts = ['/home/test/a b.txt', '/srv/share/c', 'x', ''];
      const row = () => ({key: 'k' + random(6), text: texts[random(texts.length)], kind: random(3), cls: random(2) ? 'dim' : 'pink'});
      const draw = (rows) => [el('table', null, el('tbody', null, rows.map((item) => keyed(el('tr', {className: item.cls},
        el('td', null, pathCode(item.text)),
        item.kind === 0 ? el('td', {colSpan: 2}, dim('running now')) : [el('td', {className: 'num'}, item.text.length),
          el('td', null, item.kind === 1 ? el('button', {className: 'ghost small', title: item.text}, 'REMOVE') : pink('gone'))]),
      item.key)))), random(2) ? el('p', {className: 'dim'}, 'tail') : null];
      // A node as text, its attributes sorted: the order in which they were set does not count.
      const canon = (node) => (node.nodeType !== Node.ELEMENT_NODE ? JSON.stringify(node.data)
        : `<${node.tagName} ${node.getAttributeNames().sort().map((name) => name + '=' + node.getAttribute(name)).join(' ')}>` +
          [...node.childNodes].map(canon).join('') + '</>');
      const patched = document.createElement('div');
      const fresh = document.createElement('div');
      const found = [];
      for (let step = 0; step < 300; ++step) {
        const rows = Array.from({length: random(7)}, row);
        const state = seed;
        redraw(patched, draw(rows));
        seed = state; // the same draw again for the fresh copy
        fill(fresh, draw(rows));
        if (canon(patched) !== canon(fresh)) found.push(`step ${step}: ${canon(patched)} != ${canon(fresh)}`);
      }
      return found;
    });
    assert.deepEqual(problems.slice(0, 3), []);
  });
});

/* ---------- a press that spans a poll ---------- */

// Presses the button at `locator` with the mouse, keeps it down while `during()` runs, and lets go.
async function pressAcross(page, locator, during) {
  const box = await locator.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await during();
  await page.mouse.up();
}

test('a press that spans a poll reaches its button', async () => {
  let aiState = aiStatus({busy: 'downloading the model', done: 1e9, total: 2.5e9});
  await withPage(fullBackend({
    ai_status: () => aiState,
    quarantine_file: () => 'v3',
    ai_get_model: () => null,
    watch_remove_folder: () => watchStatus({folders: [folders[0], folders[2]]}),
  }), async ({page, backend}) => {
    const polls = (command, count) => async () => {
      const before = backend.count(command);
      await until(() => backend.count(command) >= before + count, `${count} ${command} polls`);
    };
    // The local-model poll draws the report again every 700 ms while a job runs.
    await page.evaluate(() => window.aiTick(true));
    await pressAcross(page, page.locator('#result button', {hasText: 'MOVE TO VAULT'}), polls('ai_status', 2));
    await until(() => backend.count('quarantine_file') === 1, 'the move to the vault');
    aiState = aiStatus();

    await page.keyboard.press('2');
    const desktop = page.locator('#w-folders li', {hasText: folders[1]}).locator('button');
    await pressAcross(page, desktop, polls('watch_status', 2));
    await until(() => backend.count('watch_remove_folder') === 1, 'the REMOVE');
    assert.deepEqual(backend.calls.find((c) => c.name === 'watch_remove_folder').args, {folder: folders[1]});

    await page.keyboard.press('3');
    await pressAcross(page, page.locator('#vault button', {hasText: 'DELETE'}).first(),
      () => page.evaluate(() => window.vaultLoad()));
    await page.locator('#modal', {hasText: 'DELETE FOR GOOD'}).waitFor();
    await page.click('#m-cancel');

    await page.keyboard.press('5');
    await pressAcross(page, page.locator('#models button', {hasText: 'COPY FROM YOUR OLLAMA'}),
      () => page.evaluate(() => window.modelsLoad()));
    await until(() => backend.count('ai_get_model') === 1, 'the COPY');
  });
});

/* ---------- a button that starts a job ---------- */

// Each button that starts a job: its screen, the button, the command it calls and the status poll
// that shows the job, with the answers of that poll before, during and after the job.
const jobCases = [
  {name: 'START SCAN', key: '1', button: '#scan-go', command: 'scan_start', poll: 'scan_status',
    status: (phase) => (phase === 'running' ? scanRunning() : {running: false, report: phase === 'done' ? sampleReport() : null})},
  {name: 'UPDATE NOW', key: '4', button: '#u-go', command: 'update_start', poll: 'update_status',
    status: (phase) => updateStatus({running: phase === 'running'})},
  {name: 'COPY FROM YOUR OLLAMA', key: '5', button: '#models button:has-text("COPY FROM YOUR OLLAMA")', command: 'ai_get_model',
    poll: 'ai_status', status: (phase) => aiStatus({busy: phase === 'running' ? 'copying the model' : null})},
  {name: 'START', key: '5', button: '#rt button', command: 'ai_start', poll: 'ai_status',
    status: (phase) => aiStatus({busy: phase === 'running' ? 'starting the runtime' : null})},
  {name: 'EXPLAIN', key: '1', button: '#result button:has-text("EXPLAIN")', command: 'ai_explain', poll: 'ai_status',
    status: (phase) => aiStatus({busy: phase === 'running' ? 'explaining' : null})},
];

for (const job of jobCases) {
  test(`${job.name} is off from its press until the status shows the job, and back after a refusal`, async () => {
    let phase = 'idle';
    let held = null; // while set, the status poll waits for it before it answers
    let answer = () => null;
    await withPage(fullBackend({
      [job.command]: () => answer(),
      [job.poll]: async () => {
        if (held) await held.promise;
        return job.status(phase);
      },
    }), async ({page, backend}) => {
      await page.keyboard.press(job.key);
      const button = page.locator(job.button);
      await button.and(page.locator(':enabled')).waitFor();

      const asked = deferred();
      answer = () => asked.promise;
      await button.dblclick();
      assert.equal(backend.count(job.command), 1, 'a double click asks once');
      assert.equal(await button.isDisabled(), true, 'off while the command is asked');

      held = deferred();
      const polled = backend.count(job.poll);
      phase = 'running';
      asked.resolve(null);
      await until(() => backend.count(job.poll) > polled, 'the status after the answer');
      await pause(100);
      assert.equal(await button.isDisabled(), true, 'off until the status shows the job');
      held.resolve();
      held = null;
      await pause(200);
      assert.equal(await button.isDisabled(), true, 'off while the job runs');
      phase = 'done';
      await button.and(page.locator(':enabled')).waitFor({timeout: 10000});
      assert.equal(backend.count(job.command), 1);
      assert.equal(await page.locator('.toast.err').count(), 0);

      answer = () => { throw new CommandFailure('refused for the test'); };
      await button.click();
      await page.locator('.toast.err', {hasText: 'refused for the test'}).waitFor();
      await button.and(page.locator(':enabled')).waitFor({timeout: 2000});
    });
  });
}

/* ---------- the end of a scan ---------- */

test('a scan that ends brings the schedule card up to date at once', async () => {
  const slot = 1765000000;
  const running = {slot_unix: slot, started_unix: slot, kind: 'quick', seconds: 0, files: 0, found: 0, in_vault: 0, errors: 0,
    skipped: 0, unreadable_folders: 0, cloud_only: 0, cancelled: false, finished: false, state: 'running'};
  let scanning = true;
  await withPage(fullBackend({
    overview: () => sampleOverview({scanning}),
    scan_status: () => (scanning ? scanRunning({scheduled_slot: slot}) : {running: false, report: sampleReport({scheduled_slot: slot})}),
    schedule_status: () => (scanning
      ? scheduleStatus({runs: [running], due_slot: slot + 60, waiting: 'waiting for the scan that is running'})
      : scheduleStatus({runs: [{...running, files: 12, finished: true, state: 'done'}]})),
  }), async ({page, backend}) => {
    await page.locator('#scan-stop').waitFor();
    await page.click('#sched summary');
    await page.locator('#s-runs', {hasText: 'running now'}).waitFor();
    assert.match(await page.locator('#s-wait').innerText(), /scan is due: waiting for the scan that is running\.$/);
    // Away from the SCAN screen the schedule is polled every 30 s: only the scan's end can ask now.
    await page.keyboard.press('2');
    await page.evaluate(() => window.schedTick());
    const asked = backend.count('schedule_status');
    scanning = false;
    await until(() => backend.count('schedule_status') > asked, 'the schedule status after the scan');
    await page.keyboard.press('1');
    await page.locator('#result .verdict', {hasText: 'Scheduled '}).waitFor();
    assert.doesNotMatch(await page.locator('#s-runs').innerText(), /running now/);
    assert.equal(await page.locator('#s-wait').isHidden(), true);
  });
});
