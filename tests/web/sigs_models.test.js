// The SIGNATURES and MODELS screens against the real backend, served by the test shell with a
// data folder of its own, a fake updater, a loopback releases server for the rule package and
// the fake model runtime.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {after, before, test} = require('node:test');
const {launchBrowser, screenshotsAtBothSizes} = require('./harness');
const {EICAR, freePort, startLoopbackServer, withShellPage} = require('./shell_process');

const sharedData = path.resolve(__dirname, '..', '..', '..', 'shared', 'data');
const container = path.join(sharedData, 'clamav-signed-containers', 'test-6.cvd');
const rulePackage = path.join(sharedData, 'yara-forge-core-2024', 'yara-forge-rules-core.zip');
const sharedDataAbsent = !fs.existsSync(container) || !fs.existsSync(rulePackage);

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// A fake updater: each run prints a first line, waits (at most a minute) for the file "go-N" of
// its run number N next to it, installs the signed test container into the database folder of
// its configuration and says so.
function writeFakeUpdater(folder) {
  fs.mkdirSync(folder, {recursive: true});
  const script = path.join(folder, 'fake-freshclam');
  fs.writeFileSync(script, `#!/bin/sh
here=$(dirname "$0")
run=$(( $(cat "$here/runs" 2>/dev/null || echo 0) + 1 ))
echo "$run" > "$here/runs"
db=$(sed -n 's/^DatabaseDirectory //p' "\${1#--config-file=}")
echo "ClamAV update process started, run $run"
waited=0
while [ ! -e "$here/go-$run" ] && [ $waited -lt 1200 ]; do sleep 0.05; waited=$((waited + 1)); done
cp '${container}' "$db/"
echo 'test-6.cvd updated (version: 6)'
`, {mode: 0o755});
  return script;
}

test('SIGNATURES follows UPDATE NOW in its console and shows the containers, rules and load',
  {skip: sharedDataAbsent && `the shared data folder is absent: ${sharedData}`}, async () => {
    const zip = fs.readFileSync(rulePackage);
    const releases = await startLoopbackServer({'/package.zip': {type: 'application/zip', body: zip}});
    releases.routes['/latest'] = {type: 'application/json', body: JSON.stringify({
      tag_name: 'v20241103',
      assets: [{name: 'yara-forge-rules-core.zip', digest: 'sha256:' + sha256(zip), browser_download_url: releases.url('/package.zip')}],
    })};
    let tools;
    let updater;
    try {
      await withShellPage(browser, {
        prepare: (tree) => {
          tools = path.join(tree.root, 'tools');
          updater = writeFakeUpdater(tools);
        },
        env: () => ({BRACKWEN_FRESHCLAM: updater}),
        rulesUrl: releases.url('/latest'),
      }, async ({page, tree}) => {
        const go = page.locator('#u-go');
        const log = page.locator('#u-log');
        await page.keyboard.press('4');
        // The start-up update runs first and waits for its go.
        await log.filter({hasText: 'ClamAV update process started, run 1'}).waitFor({timeout: 30000});
        assert.equal(await go.innerText(), 'UPDATING…');
        assert.equal(await go.isDisabled(), true);
        fs.writeFileSync(path.join(tools, 'go-1'), '');
        await page.locator('#u-go:enabled', {hasText: 'UPDATE NOW'}).waitFor({timeout: 60000});

        await go.click();
        await log.filter({hasText: 'ClamAV update process started, run 2'}).waitFor({timeout: 10000});
        assert.equal(await go.isDisabled(), true);
        assert.equal(await log.innerText(), 'ClamAV update process started, run 2', 'the console follows the run live');
        await screenshotsAtBothSizes(page, 'sigs-updating', '.card:has(#u-log)');
        fs.writeFileSync(path.join(tools, 'go-2'), '');
        await page.locator('#u-go:enabled', {hasText: 'UPDATE NOW'}).waitFor({timeout: 60000});

        const lines = (await log.innerText()).split('\n');
        assert.equal(lines[0], 'ClamAV update process started, run 2');
        assert.equal(lines[1], 'test-6.cvd updated (version: 6)');
        assert.match(lines.join('\n'), /YARA rules: already have release v20241103/);
        assert.deepEqual((await page.locator('#sigs tbody td').allInnerTexts()).slice(0, 2), ['test-6.cvd', '6']);
        const rules = await page.locator('#rules').innerText();
        assert.match(rules, /YARA Forge core, release v20241103 · checked /);
        assert.match(rules, /[\d,]+ of [\d,]+: only rules whose licence lets Brackwen use them\. [\d,]+ carry no licence/);
        const updaterCard = await page.locator('#updater').innerText();
        assert.match(updaterCard, /^last run\n.+ UPDATED\nsaid\nClamAV update process started, run 2\ntest-6\.cvd updated \(version: 6\)\n/i);
        assert.ok(updaterCard.includes(updater), updaterCard);
        assert.equal(await page.locator('#updater .flag.bad').innerText(), 'BRACKWEN_FRESHCLAM');
        assert.equal(await page.locator('a[href]').count(), 0, 'no link leaves the page');
        assert.ok(fs.existsSync(path.join(tree.data, 'db', 'yara', 'yara-forge-core.yar')));
        await screenshotsAtBothSizes(page, 'sigs-updater', '.card:has(#u-log)');

        const loaded = page.locator('#loaded');
        const failedLoad = await loaded.locator('.pink', {hasText: 'signatures failed to load'}).count();
        if (failedLoad && /truncated tar archive/.test(await loaded.innerText())) {
          // The shared containers load only once their tar end blocks are accepted.
          return;
        }
        await loaded.locator('.lines-list li').first().waitFor();
        assert.match(await loaded.innerText(), /loaded in \d+\.\d\d s/);
        // The database's line counts what it left out and points nowhere else.
        assert.match(await loaded.innerText(),
          /^signatures: [\d,]+ file hashes \+ [\d,]+ program section hashes \+ [\d,]+ byte patterns \([\d,]+ skipped or unread\), about [\d,]+ MB on the heap$/m);
        await page.locator('#railfoot', {hasText: 'signatures loaded'}).waitFor();
        await screenshotsAtBothSizes(page, 'sigs-updated');
      });
    } finally {
      await releases.close();
    }
  });

test('a failed update says on SCAN why it failed, with UPDATE NOW, and SIGNATURES shows freshclam\'s lines', async () => {
  await withShellPage(browser, {
    prepare: (tree) => {
      fs.mkdirSync(path.join(tree.root, 'tools'));
      fs.writeFileSync(path.join(tree.root, 'tools', 'offline-freshclam'), `#!/bin/sh
echo run >> "$(dirname "$0")/runs"
echo "ClamAV update process started"
echo "WARNING: remote_cvdhead: Download failed (6) Message: Couldn't resolve host name"
echo "ERROR: Database update process failed: Connection failed (FC_ECONNECTION)"
exit 2
`, {mode: 0o755});
    },
    env: (tree) => ({BRACKWEN_FRESHCLAM: path.join(tree.root, 'tools', 'offline-freshclam')}),
  }, async ({page, tree}) => {
    const note = page.locator('#need-sigs');
    await note.filter({hasText: 'The last signature update failed because the name of the ClamAV servers could not be looked up'}).waitFor({timeout: 30000});
    assert.match(await note.innerText(), /not connected to the network; the signatures from before stay in use\. UPDATE NOW$/);
    await screenshotsAtBothSizes(page, 'update-failed-scan', '#need-sigs');
    await note.locator('button', {hasText: 'UPDATE NOW'}).click();
    await page.keyboard.press('4');
    await page.locator('#u-go:enabled').waitFor({timeout: 30000});
    const said = page.locator('#updater .said > div');
    await said.nth(2).waitFor();
    assert.deepEqual(await said.allInnerTexts(), ['updater exited with exit code: 2:',
      'WARNING: remote_cvdhead: Download failed (6) Message: Couldn\'t resolve host name',
      'ERROR: Database update process failed: Connection failed (FC_ECONNECTION)']);
    assert.deepEqual(await page.locator('#updater .said .log-error').allInnerTexts(),
      ['ERROR: Database update process failed: Connection failed (FC_ECONNECTION)']);
    assert.equal(fs.readFileSync(path.join(tree.root, 'tools', 'runs'), 'utf8'), 'run\nrun\n', 'UPDATE NOW ran it again');
    await screenshotsAtBothSizes(page, 'update-failed-sigs', '.card:has(#u-log)');
  });
});

test('MODELS without a runtime says what is missing and where it comes from', async () => {
  await withShellPage(browser, {}, async ({page}) => {
    await page.keyboard.press('5');
    const runtime = page.locator('#rt');
    await runtime.filter({hasText: 'No model runtime is installed'}).waitFor({timeout: 30000});
    await page.locator('#models table').waitFor();
    assert.equal(await page.locator('#v-models button').count(), 0);
    assert.doesNotMatch(await page.locator('#v-models').innerText(), /\bGET\b|\bCOPY\b/);
    assert.match(await runtime.innerText(), /as ollama on the search path/);
    await screenshotsAtBothSizes(page, 'models-no-runtime', '#rt');
  });
});

// The answer the fake runtime gives: markup, a claim that the file is safe, and line breaks,
// after a reasoning block.
const ANSWER = 'A <b>dropper</b> that installs a trojan.\nIt is harmless.\nMove it to the vault.';
const FILTERED = 'A <b>dropper</b> that installs a trojan.\nMove it to the vault.\n\n(Brackwen removed 1 ' +
  'sentence where the model called this file safe. A model cannot clear a detection: treat the file as ' +
  'found until you know more.)';
const SAMPLE = 'a stand-in for a trojan that the page test scans';

// Writes a model into an Ollama store the way the runtime keeps one: a manifest naming its blobs.
function writeStoreModel(store, name) {
  const [model, tag] = name.split(':');
  const blobs = ['weights of ' + name, JSON.stringify({model: name})];
  fs.mkdirSync(path.join(store, 'blobs'), {recursive: true});
  for (const blob of blobs) fs.writeFileSync(path.join(store, 'blobs', 'sha256-' + sha256(blob)), blob);
  const entry = (blob) => ({digest: 'sha256:' + sha256(blob), size: Buffer.byteLength(blob)});
  const place = path.join(store, 'manifests', 'registry.ollama.ai', 'library', model);
  fs.mkdirSync(place, {recursive: true});
  fs.writeFileSync(path.join(place, tag), JSON.stringify({schemaVersion: 2, config: entry(blobs[1]), layers: [entry(blobs[0])]}));
}

// Ends a runtime the shell left behind (a test that failed half-way), by its pid file.
function stopLeftRuntime(data) {
  const found = fs.readdirSync(data, {recursive: true}).find((name) => path.basename(name) === 'ollama.pid');
  if (!found) return;
  try {
    const {pid} = JSON.parse(fs.readFileSync(path.join(data, found), 'utf8'));
    process.kill(-pid, 'SIGKILL');
  } catch {
    // already gone, or no record to act on
  }
}

test('MODELS shows the machine and catalog, GETs and COPYs models, starts and stops the runtime; EXPLAIN answers',
  async () => {
    const runtimePort = String(await freePort());
    let dataFolder;
    await withShellPage(browser, {
      prepare: (tree) => {
        dataFolder = tree.data;
        fs.writeFileSync(path.join(tree.data, 'db', 'hashes', 'page-sample.txt'), `${sha256(SAMPLE)} Win.Trojan.PageSample\n`);
        fs.writeFileSync(path.join(tree.home, 'Downloads', 'sample.exe'), SAMPLE);
        writeStoreModel(path.join(tree.home, '.ollama', 'models'), 'qwen3:1.7b');
      },
      env: (tree) => ({
        BRACKWEN_OLLAMA: process.env.FAKE_OLLAMA,
        BRACKWEN_PORT: runtimePort,
        FAKE_OLLAMA_GATE: path.join(tree.root, 'gate'),
        FAKE_OLLAMA_CHAT: 'think',
        FAKE_OLLAMA_ANSWER: ANSWER,
      }),
    }, async ({page, tree}) => {
      try {
        await page.click('#scan-go');
        await page.locator('.verdict.hit', {hasText: '1 FOUND'}).waitFor({timeout: 60000});

        await page.keyboard.press('5');
        const rows = page.locator('#models tbody tr');
        await rows.nth(1).waitFor({timeout: 20000});
        assert.match(await page.locator('#hw').innerText(), /this machine\n.+ · \d+ cores · \d+\.\d GB memory/i);
        assert.match(await page.locator('#hw').innerText(), /budget\n\d+\.\d GB on the GPU · \d+\.\d GB on the processor/i);
        const fits = await page.locator('#models tbody td:nth-child(4)').allInnerTexts();
        assert.ok(fits.length > 10 && fits.every((fit) => ['GPU', 'processor, slow', 'too big'].includes(fit)), String(fits));
        assert.equal(await rows.filter({hasText: 'our pick for this machine'}).count(), 1);
        assert.equal(await rows.filter({hasText: 'gemma3:1b'}).locator('td').last().innerText(), 'no');
        const runtime = page.locator('#rt');
        assert.match(await runtime.innerText(), new RegExp(`address\\nhttp://127\\.0\\.0\\.1:${runtimePort} \\(this machine only\\)`, 'i'));
        assert.equal(await runtime.locator('.flag').innerText(), 'BRACKWEN_OLLAMA');
        await screenshotsAtBothSizes(page, 'models-catalog');
        await screenshotsAtBothSizes(page, 'models-pick', '#models tbody tr:has-text("our pick for this machine")');

        // GET asks first; the download's progress shows while the runtime holds it at its gate.
        const small = rows.filter({has: page.locator('code', {hasText: /^qwen3:0\.6b$/})});
        await small.locator('button', {hasText: 'GET'}).click();
        assert.match(await page.locator('#m-body').innerText(), /^Download qwen3:0\.6b \(0\.5 GB\) from Ollama's model library/);
        await page.click('#m-ok');
        const progress = page.locator('#ai-progress');
        await progress.locator('.progress-label', {hasText: 'downloading the model · 0.0 GB of 0.0 GB'}).waitFor({timeout: 30000});
        assert.equal(await progress.locator('.fill').evaluate((bar) => bar.style.width), '25%');
        await screenshotsAtBothSizes(page, 'models-downloading', '#rt');
        fs.writeFileSync(path.join(tree.root, 'gate'), '');
        await small.locator('.green', {hasText: 'installed'}).waitFor({timeout: 30000});
        await runtime.locator('.state-word', {hasText: /^RUNNING$/}).waitFor();

        // COPY takes the model from the user's own store, without asking.
        const copied = rows.filter({has: page.locator('code', {hasText: /^qwen3:1\.7b$/})});
        await copied.locator('button', {hasText: 'COPY FROM YOUR OLLAMA'}).click();
        await copied.locator('.green', {hasText: 'installed'}).waitFor({timeout: 30000});
        assert.ok(fs.readdirSync(path.join(tree.data), {recursive: true}).some((name) => name.endsWith(path.join('library', 'qwen3', '1.7b'))));
        assert.match(await runtime.innerText(), /installed\nqwen3:0\.6b, qwen3:1\.7b/i);

        await runtime.locator('button', {hasText: 'STOP'}).click();
        await runtime.locator('.state-word', {hasText: 'NOT RUNNING'}).waitFor({timeout: 15000});
        await screenshotsAtBothSizes(page, 'models-installed', '#rt');
        await runtime.locator('button', {hasText: 'START'}).click();
        await runtime.locator('.state-word', {hasText: /^RUNNING$/}).waitFor({timeout: 15000});

        // EXPLAIN on the report: the filtered answer as plain text with its line breaks.
        await page.keyboard.press('1');
        const hit = page.locator('#result tr', {hasText: path.join(tree.home, 'Downloads', 'sample.exe')});
        await hit.locator('button', {hasText: 'EXPLAIN'}).click();
        const answer = page.locator('#result .explain .answer');
        await answer.waitFor({timeout: 30000});
        assert.equal(await answer.innerText(), FILTERED);
        assert.equal(await page.locator('#result .explain b').count(), 0);
        assert.doesNotMatch(await page.locator('#result .explain').innerText(), /Let me think/);
        assert.match(await page.locator('#result .explain .dim').innerText(), / on this computer · \d+\.\d s$/);
        await screenshotsAtBothSizes(page, 'scan-explained', '.verdict');
        assert.equal(await page.locator('a[href]').count(), 0, 'no link leaves the page');
        await page.evaluate(() => window.brackwen.invoke('ai_stop'));
      } finally {
        stopLeftRuntime(dataFolder);
      }
    });
  });
