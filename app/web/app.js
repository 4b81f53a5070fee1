// Brackwen's page script. Everything the page knows comes from the backend's commands, which
// it polls: the backend never pushes. Text from outside the page (paths, detection names, rule
// metadata, error texts) only ever enters the page as text nodes, never as markup.
'use strict';

/* ---------- The backend ---------- */

// The shell puts its global object on the window; the page uses only its invoke function.
function invoke(command, args) {
  return window.brackwen.invoke(command, args || {});
}

// The text of a failed command, whichever form the shell rejects with.
function errorText(failure) {
  if (typeof failure === 'string') return failure;
  return failure && failure.message ? failure.message : String(failure);
}

// Thrown by `call` after the failure has been shown, so that the action stops quietly.
class ShownFailure extends Error {}

// Runs a command for a user's action: a failure shows its text in an error toast and ends the
// action there.
async function call(command, args) {
  try {
    return await invoke(command, args);
  } catch (failure) {
    toast(errorText(failure), true);
    throw new ShownFailure(errorText(failure));
  }
}

// An event handler for an action built on `call`: failures already shown are not reported again.
function action(run) {
  return (event) => {
    run(event).catch((failure) => {
      if (!(failure instanceof ShownFailure)) throw failure;
    });
  };
}

/* ---------- Building the page's nodes ---------- */

const $ = (id) => document.getElementById(id);

// el('td', {className: 'num'}, 'text', node, [more]): strings become text nodes, null and false
// are left out, arrays are spread.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) Object.assign(node, props);
  node.append(...flatten(children));
  return node;
}

function flatten(children) {
  return children.flat(Infinity).filter((child) => child !== null && child !== undefined && child !== false)
    .map((child) => (child instanceof Node ? child : String(child)));
}

function fill(node, ...children) {
  node.replaceChildren(...flatten(children));
}

const code = (text) => el('code', null, text);

const dim = (text) => el('span', {className: 'dim'}, text);
const pink = (text) => el('span', {className: 'pink'}, text);
const green = (text) => el('span', {className: 'green'}, text);
const bold = (text) => el('b', null, text);

// A path's text in pieces that may wrap only after a separator ("/" or "\\"), never inside a name.
function breakable(path) {
  return String(path).split(/(?<=[/\\])/).flatMap((part) => [part, el('wbr')]);
}

const pathCode = (path) => el('code', {className: 'path'}, breakable(path));

// Names a redrawn control or block by `key`, so that `redraw` can give back its open state and
// the focus; a control of the same `group` takes the focus when its own key is gone.
function keyed(node, key, group) {
  node.dataset.key = key;
  if (group !== undefined) node.dataset.group = group;
  return node;
}

// Replaces what `node` shows, keeping what the user did with it: the collapsible blocks that were
// open are open again and the control that had the focus has it again, matched by their keys.
function redraw(node, ...children) {
  const open = new Set([...node.querySelectorAll('details[data-key]')]
    .filter((block) => block.open).map((block) => block.dataset.key));
  const focused = node.contains(document.activeElement) ? document.activeElement.closest('[data-key]') : null;
  const focusKey = focused ? focused.dataset.key : null;
  const focusGroup = focused ? focused.dataset.group : undefined;
  fill(node, ...children);
  for (const block of node.querySelectorAll('details[data-key]')) {
    if (open.has(block.dataset.key)) block.open = true;
  }
  if (focusKey === null) return;
  const candidates = [...node.querySelectorAll('[data-key]')];
  const again = candidates.find((candidate) => candidate.dataset.key === focusKey) ||
    candidates.find((candidate) => focusGroup !== undefined && candidate.dataset.group === focusGroup && !candidate.disabled);
  if (again) again.focus({preventScroll: true});
}

/* ---------- Display functions ---------- */

function mb(bytes) {
  const n = Number(bytes || 0);
  if (n >= 1e10) return (n / 1e9).toFixed(1) + ' GB';
  return (n / 1e6).toFixed(n >= 1e8 ? 0 : 1) + ' MB';
}

function gb(bytes) {
  return (Number(bytes || 0) / 1e9).toFixed(1) + ' GB';
}

function num(value) {
  return Number(value || 0).toLocaleString('en-US');
}

function plural(n, one, many) {
  return num(n) + ' ' + (n === 1 ? one : many);
}

function when(unix) {
  if (!unix) return 'never';
  return new Date(unix * 1000).toLocaleString();
}

function slotName(unix) {
  return new Date(unix * 1000).toLocaleString(undefined, {
    weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit',
  });
}

function two(n) {
  return String(n).padStart(2, '0');
}

const isSet = (value) => value !== null && value !== undefined;
const firstWord = (text) => String(text || '').split(' ')[0];

const ENGINES = {
  'hash-list': 'hash list',
  'clamav': 'file signature',
  'clamav-section': 'program section signature',
  'clamav-body': 'byte pattern',
  'yara': 'rule',
  'clamav-official': 'full engine',
};

const engineLabel = (engine) => ENGINES[engine] || engine;

// A YARA detail reads "rule source · key: value · key: value"; the first part is dropped.
function ruleMeta(detail) {
  const meta = {};
  for (const part of detail.split(' · ').slice(1)) {
    const colon = part.indexOf(': ');
    if (colon > 0) meta[part.slice(0, colon)] = part.slice(colon + 2);
  }
  return meta;
}

// One detection: its name, and under it a dim line with the engine and, for a rule, its author
// and licence (without a trailing web link).
function detNode(detection, withEngine) {
  const line = [];
  if (withEngine) line.push(engineLabel(detection.engine));
  if (detection.engine === 'yara' && detection.detail) {
    const meta = ruleMeta(detection.detail);
    if (meta.author !== undefined) line.push('by ' + meta.author);
    if (meta.license !== undefined) line.push(meta.license.replace(/ https?:\/\/\S+$/i, ''));
  }
  return el('div', {className: 'det'},
    el('div', {className: 'det-name', title: detection.name}, detection.name),
    line.length ? el('div', {className: 'det-engine'}, line.join(' · ')) : null);
}

/* ---------- Toasts and the confirmation box ---------- */

function toast(text, isError) {
  const box = el('div', {className: isError ? 'toast err' : 'toast', role: 'status'}, text);
  document.body.append(box);
  setTimeout(() => box.remove(), isError ? 7000 : 3500);
}

// Asks a yes-or-no question. While the box is open the page behind it is inert and the focus is
// on CANCEL, so a stray key press can neither confirm nor reach the page; each answer is given once.
function confirmBox(title, text, label) {
  const modal = $('modal');
  const behind = [$('shell'), $('status')];
  const ok = $('m-ok');
  const cancel = $('m-cancel');
  const focusBefore = document.activeElement;
  fill($('m-title'), title);
  fill($('m-body'), text);
  fill(ok, label);
  return new Promise((resolve) => {
    const answer = (yes) => {
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      modal.hidden = true;
      for (const node of behind) node.inert = false;
      if (focusBefore && focusBefore.isConnected && focusBefore !== document.body) focusBefore.focus();
      resolve(yes);
    };
    const onOk = () => answer(true);
    const onCancel = () => answer(false);
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    for (const node of behind) node.inert = true;
    modal.hidden = false;
    cancel.focus();
  });
}

/* ---------- Page state ---------- */

const SCREENS = ['scan', 'watch', 'vault', 'sigs', 'models'];

let view = 'scan';
let kind = 'quick';
let folder = null;
let ov = null;
let lastReport = null;
const ai = {busy: null, explained: {}, pending: null, runtime: false, model: null};

// Each poll keeps one timer and a request number: a reply to anything but the newest request of
// its poll is dropped, so a slow reply never paints over newer state.
const polls = {
  overview: {seq: 0},
  plan: {seq: 0},
  scan: {seq: 0, timer: null},
  ai: {seq: 0, timer: null},
};

function nextRequest(poll) {
  clearTimeout(poll.timer);
  poll.timer = null;
  return ++poll.seq;
}

/* ---------- Navigation and keys ---------- */

// What showing each screen refreshes; the other screens add their own entries.
const screenRefresh = {
  scan: () => { syncScanReady(); showPlan(); scanTick(); },
  models: () => { aiTick(false); },
};

function go(screen) {
  view = screen;
  for (const button of document.querySelectorAll('.nav button')) {
    button.classList.toggle('on', button.dataset.screen === screen);
  }
  for (const name of SCREENS) $('v-' + name).classList.toggle('on', name === screen);
  const refresh = screenRefresh[screen];
  if (refresh) refresh();
}

function onKey(event) {
  if (!$('modal').hidden) return;
  if (event.target instanceof Element && event.target.matches('input, select, textarea')) return;
  if (/^[1-5]$/.test(event.key) && !event.ctrlKey && !event.metaKey) {
    go(SCREENS[Number(event.key) - 1]);
  } else if (event.key === 'Enter' && view === 'scan') {
    const nothingFocused = !document.activeElement || document.activeElement === document.body;
    if (nothingFocused && !$('scan-go').disabled) $('scan-go').click();
  } else if (event.key === 'Escape' && view === 'scan') {
    if (!$('scan-stop').hidden) $('scan-stop').click();
  }
}

/* ---------- Overview: rail footer, pills, status bar ---------- */

function loadLine(load) {
  if (!load) return null;
  switch (load.state) {
    case 'loading': return dim('loading signatures…');
    case 'no-signatures': return pink('no signatures yet');
    case 'failed': return pink('signatures failed to load');
    default: return green('signatures loaded');
  }
}

async function ovTick() {
  const seq = ++polls.overview.seq;
  let result;
  try {
    result = await invoke('overview');
  } catch {
    return;
  }
  if (seq !== polls.overview.seq) return;
  ov = result;
  const daily = (ov.signatures || []).find((header) => String(header.file).startsWith('daily'));
  const watch = ov.watch || {};
  drawRailFoot(daily, watch);
  drawPills(watch);
  syncScanReady();
  if (ov.scanning && $('scan-stop').hidden) scanTick();
  drawStatus(daily, watch);
}

function drawRailFoot(daily, watch) {
  const lines = [el('div', null, loadLine(ov.load))];
  if (daily) {
    const built = String(daily.built || '').split(' ').slice(0, 3).join(' ');
    lines.push(el('div', null, 'daily ', bold(daily.version), ' · built ', built));
  }
  lines.push(el('div', null, 'watch ', watch.running ? green('on') : 'off', ' · vault ', bold(num(ov.vault_items))));
  lines.push(el('div', null, 'engine ', bold(ov.engine ? firstWord(ov.engine.source) : 'not found')));
  fill($('railfoot'), lines);
}

function drawPills(watch) {
  fill($('nav-watch'), watch.running ? 'ON' : '');
  fill($('nav-vault'), ov.vault_items ? num(ov.vault_items) : '');
  fill($('nav-sigs'), ov.load && ov.load.state === 'no-signatures' ? 'GET' : '');
}

function drawStatus(daily, watch) {
  const load = ov.load || {};
  const items = [el('span', null, 'brackwen ', bold(ov.version))];
  items.push(ov.updating
    ? el('span', null, bold('updating signatures…'))
    : el('span', null, loadLine(ov.load), load.index ? [' · index ', firstWord(load.index)] : null));
  if (daily) items.push(el('span', null, 'daily.cvd ', bold(daily.version)));
  items.push(el('span', null, 'watch ', watch.running
    ? bold('on · ' + num((watch.folders || []).length) + ' folders')
    : el('b', {className: 'pink'}, 'off')));
  items.push(el('span', {className: 'cut', title: ov.home}, 'data ', bold(ov.home)));
  fill($('status'), items);
}

/* ---------- SCAN screen: readiness, kinds, plan ---------- */

// Signatures count as missing unless the last overview says they are ready.
const signaturesMissing = () => ov !== null && !(ov.load && ov.load.state === 'ready');

function setStartButton(running) {
  const missing = signaturesMissing();
  const button = $('scan-go');
  button.disabled = running || missing;
  button.title = missing && !running ? 'Signatures are not loaded yet. Get them under Signatures.' : '';
}

function syncScanReady() {
  if (!ov || !$('scan-stop').hidden) return;
  setStartButton(false);
  const note = $('need-sigs');
  note.hidden = !(signaturesMissing() && !(ov.load && ov.load.state === 'loading'));
  let text = 'No signatures yet. They download by themselves when Brackwen opens; UPDATE NOW on the SIGNATURES screen gets them straight away.';
  if (ov.updating) {
    text = 'Getting signatures: about 115 MB the first time. Scans start as soon as they are in.';
  } else if (ov.load && ov.load.state === 'failed') {
    // A failed load is not a missing download: say what went wrong.
    text = 'The signatures failed to load: ' + ov.load.error;
  }
  fill(note, text);
}

async function chooseKind(tile) {
  if (tile.dataset.kind === 'folder') {
    const chosen = await call('pick_folder');
    if (chosen === null) return;
    folder = chosen;
    fill($('folder-label'), breakable(chosen));
    $('folder-label').title = chosen;
  }
  kind = tile.dataset.kind;
  for (const other of document.querySelectorAll('.kind')) other.classList.toggle('on', other === tile);
  showPlan();
}

async function showPlan() {
  const seq = ++polls.plan.seq;
  const deep = $('opt-o');
  const deepWrap = $('opt-o-wrap');
  const isFolder = kind === 'folder';
  deep.disabled = !isFolder;
  if (!isFolder) deep.checked = false;
  deepWrap.classList.toggle('faded', !isFolder);
  deepWrap.title = isFolder ? '' : 'The full engine runs on folder scans only for now.';
  const card = $('plan');
  if (isFolder && folder === null) {
    fill(card, dim('Choose a folder.'));
    return;
  }
  let plan;
  try {
    plan = await invoke('scan_plan', {kind, folder});
  } catch (failure) {
    if (seq === polls.plan.seq) fill(card, errorText(failure));
    return;
  }
  if (seq !== polls.plan.seq) return;
  drawPlan(card, plan || {roots: [], skip: [], notes: []});
}

function drawPlan(card, plan) {
  const rows = [el('div', {className: 'k'}, 'covers'), el('div', {className: 'v lines'},
    plan.roots.length ? plan.roots.map(pathCode) : pink('nothing on this machine'))];
  if (plan.skip.length) {
    rows.push(el('div', {className: 'k'}, 'left out'), el('div', {className: 'v lines'}, plan.skip.map(pathCode)));
  }
  fill(card, el('div', {className: 'kv'}, rows),
    plan.notes.length ? el('ul', {className: 'notes'}, plan.notes.map((note) => el('li', null, note))) : null);
}

/* ---------- SCAN screen: starting, stopping, test files ---------- */

async function startScan() {
  await call('scan_start', {
    kind, folder, quarantine: $('opt-q').checked, official: $('opt-o').checked,
  });
  scanTick();
  aiTick(false);
}

async function stopScan() {
  await call('scan_cancel');
}

async function writeTestFiles() {
  const files = await call('eicar_folder');
  const note = ['Wrote ', code('brackwen-test-file.txt')];
  if (files.eicar) note.push(' and ', code('eicar.com'));
  note.push(' to ', pathCode(files.dir), '; a quick scan covers that folder. ',
    'The Brackwen test file is our own: a signature built into Brackwen flags it, and no other antivirus is meant to. ');
  if (files.eicar) {
    note.push('EICAR is the standard harmless test file every antivirus detects. ');
    if (ov && ov.os === 'windows') {
      note.push('Microsoft Defender usually removes it within seconds; that is Defender working, and the Brackwen test file still shows Brackwen\'s scan works.');
    }
  } else {
    note.push(code('eicar.com'), ' could not be written (', files.eicar_error || 'refused',
      '): another antivirus stopped it, which is that antivirus working.');
  }
  fill($('eicar-note'), note);
  $('eicar-note').hidden = false;
}

/* ---------- SCAN screen: live progress ---------- */

async function scanTick() {
  const seq = nextRequest(polls.scan);
  let status;
  try {
    status = await invoke('scan_status');
  } catch {
    return;
  }
  if (seq !== polls.scan.seq) return;
  const running = status.running;
  setStartButton(running);
  const appearing = running && $('run').hidden;
  $('scan-stop').hidden = !running;
  $('run').hidden = !running;
  if (running) {
    drawProgress(status);
    // A scan that starts brings its progress card into view, which may lie below the fold.
    if (appearing && view === 'scan') $('run').scrollIntoView({block: 'nearest'});
    polls.scan.timer = setTimeout(scanTick, view === 'scan' ? 400 : 1500);
  }
  renderReport(status.report, running);
}

function drawProgress(status) {
  const bar = $('bar');
  bar.parentElement.classList.toggle('listing', Boolean(status.listing));
  const share = status.listing || !status.found ? 0 : Math.min(100, (status.done / status.found) * 100);
  bar.style.width = share.toFixed(1) + '%';
  const stat = (value, label, hot) => el('div', {className: hot ? 'stat hot' : 'stat'},
    el('div', {className: 'v'}, value), el('div', {className: 'l'}, label));
  fill($('stats'),
    stat(status.listing ? 'listing' : status.phase, isSet(status.scheduled_slot) ? 'scheduled' : ''),
    stat(num(status.done), 'scanned'),
    stat(num(status.found), status.listing ? 'found so far' : 'files'),
    stat(mb(status.bytes), 'read'),
    stat(num(status.infected), 'detections', status.infected > 0),
    stat(Math.round(status.seconds || 0) + ' s', 'time'));
  let current = status.current ? breakable(status.current) : '';
  if (!current && status.listing && !status.found && status.seconds > 3 && ov && ov.os === 'macos') {
    current = 'Waiting on macOS: if it asks whether Brackwen may open a folder, answer the prompt and the scan carries on.';
  }
  fill($('current'), current);
}

/* ---------- SCAN screen: the report ---------- */

function renderReport(report, running) {
  lastReport = report;
  const target = $('result');
  if (!report || running) {
    if (!report && !running) fill(target);
    return;
  }
  const hits = report.results.filter((result) => result.detections.length > 0);
  const errors = report.results.filter((result) => result.error && result.detections.length === 0);
  redraw(target,
    verdictLine(report, hits.length),
    hits.length ? el('div', {className: 'card'}, hitTable(hits)) : null,
    unscannedBlock(report, errors),
    moreBlock('engines', 'Engines used', report.engines.map((line) => el('li', null, line))));
}

// A collapsed block under the report, kept open across redraws by its key.
function moreBlock(key, summary, items) {
  return keyed(el('details', {className: 'more'},
    keyed(el('summary', null, summary), key + '/summary'),
    el('ul', null, items)), key);
}

function verdictLine(report, hitCount) {
  let tag = ['CLEAN', 'clean'];
  if (report.cancelled) tag = ['STOPPED', 'stopped'];
  else if (hitCount > 0) tag = [hitCount + ' FOUND', 'hit'];
  let text = '';
  if (isSet(report.scheduled_slot)) {
    text += 'Scheduled ' + slotName(report.scheduled_slot) + ' · ';
  }
  text += plural(report.files_scanned, 'file', 'files') + ', ' + mb(report.bytes_scanned) + ' in ' +
    Number(report.seconds || 0).toFixed(1) + ' s';
  if (report.cancelled) text += '. Stopped before every file was scanned.';
  text += ' · ' + when(report.started_unix);
  return el('div', {className: 'verdict ' + tag[1]}, el('span', {className: 'tag'}, tag[0]), el('span', null, text));
}

function hitTable(hits) {
  const rows = [];
  for (const hit of hits) {
    rows.push(el('tr', null,
      el('td', null, pathCode(hit.path), hit.sha256 ? el('div', {className: 'dim'}, 'sha256 ' + hit.sha256.slice(0, 16) + '…') : null),
      el('td', null, hit.detections.map((detection) => detNode(detection, true))),
      el('td', {className: 'act'}, hitActions(hit))));
    const explanation = explainRow(hit.path);
    if (explanation) rows.push(explanation);
  }
  return el('table', null,
    el('thead', null, el('tr', null, el('th', null, 'FILE'), el('th', null, 'DETECTION'), el('th'))),
    el('tbody', null, rows));
}

function hitActions(hit) {
  const actions = hit.quarantined
    ? [el('div', {className: 'green'}, 'in vault'), el('div', {className: 'dim'}, hit.quarantined)]
    : [keyed(el('button', {className: 'ghost small', onclick: action(() => moveToVault(hit.path))}, 'MOVE TO VAULT'), 'vault\n' + hit.path, hit.path)];
  if (ai.runtime) {
    actions.push(keyed(el('button', {className: 'ghost small', disabled: Boolean(ai.busy), onclick: () => explain(hit.path)}, 'EXPLAIN'), 'explain\n' + hit.path, hit.path));
  }
  return actions;
}

function unscannedBlock(report, errors) {
  const notes = [];
  if (report.files_skipped > 0) {
    notes.push(plural(report.files_skipped, 'file', 'files') + ' skipped (too large or unreadable)');
  }
  if (report.unreadable_folders > 0) {
    notes.push(plural(report.unreadable_folders, 'folder', 'folders') + ' could not be opened, so ' +
      (report.unreadable_folders === 1 ? 'its' : 'their') + ' files were not scanned');
  }
  if (report.cloud_only > 0) {
    notes.push(plural(report.cloud_only, 'file is', 'files are') + ' kept only in the cloud and not downloaded or scanned');
  }
  if (!notes.length && !errors.length) return null;
  const summary = notes.length ? notes.join(' · ') : plural(errors.length, 'error', 'errors');
  return moreBlock('unscanned', summary, [
    (report.unreadable_samples || []).map((sample) => el('li', null, sample)),
    errors.slice(0, 30).map((result) => el('li', null, pathCode(result.path), ': ', result.error))]);
}

async function moveToVault(path) {
  const id = await call('quarantine_file', {path});
  toast('Moved to the vault as ' + id);
  scanTick();
  ovTick();
}

/* ---------- Explanations by the local model ---------- */

function explainRow(path) {
  const explained = ai.explained[path];
  let content = null;
  if (explained) {
    content = el('div', {className: 'explain'},
      el('div', {className: 'banner'}, explained.banner),
      el('div', {className: 'answer'}, explained.text),
      el('div', {className: 'dim'}, explained.model, ' on this computer · ', Number(explained.seconds || 0).toFixed(1), ' s'));
  } else if (ai.pending === path && ai.busy) {
    content = el('div', {className: 'dim'}, ai.busy, '… The first answer loads the model, which takes a few seconds more.');
  }
  return content ? el('tr', null, el('td', {colSpan: 3}, content)) : null;
}

async function explain(path) {
  ai.pending = path;
  try {
    await invoke('ai_explain', {path});
  } catch (failure) {
    ai.pending = null;
    toast(errorText(failure), true);
    if (errorText(failure).includes('MODELS')) go('models');
    return;
  }
  aiTick(true);
}

async function aiTick(force) {
  const seq = nextRequest(polls.ai);
  let status;
  try {
    status = await invoke('ai_status');
  } catch {
    return;
  }
  if (seq !== polls.ai.seq) return;
  const wasBusy = ai.busy;
  ai.busy = status.busy || null;
  ai.explained = status.explained || {};
  ai.model = status.model || null;
  ai.runtime = Boolean(status.runtime_found);
  if (wasBusy && !ai.busy) {
    if (status.error) toast(status.error, true);
    ai.pending = null;
  }
  if (lastReport && view === 'scan' && $('scan-stop').hidden) renderReport(lastReport, false);
  if (ai.busy || force) polls.ai.timer = setTimeout(() => aiTick(false), 700);
}

/* ---------- Start-up ---------- */

for (const button of document.querySelectorAll('.nav button')) {
  button.addEventListener('click', () => go(button.dataset.screen));
}
for (const tile of document.querySelectorAll('.kind')) {
  tile.addEventListener('click', action(() => chooseKind(tile)));
}
$('scan-go').addEventListener('click', action(startScan));
$('scan-stop').addEventListener('click', action(stopScan));
$('eicar').addEventListener('click', action(writeTestFiles));
document.addEventListener('keydown', onKey);

ovTick();
setInterval(ovTick, 2500);
showPlan();
scanTick();
aiTick(false);
