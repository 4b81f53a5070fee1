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

// A path's text in pieces that may wrap only after a separator ("/" or "\\") or at a space, never
// inside a word (not even at its hyphens); only a word too long for any line (over 40
// characters) may break.
function breakable(path) {
  const word = (text) => (text.length > 40 || text.trim() === '' ? text : el('span', {className: 'seg'}, text));
  return String(path).split(/(?<=[/\\])/)
    .flatMap((part) => [part.split(/( +)/).filter((text) => text !== '').map(word), el('wbr')]);
}

const pathCode = (path) => el('code', {className: 'path'}, breakable(path));

// Names a redrawn row, control or block by `key`, so that `redraw` keeps its element from one
// drawing to the next; a control of the same `group` takes the focus when its own key is gone.
function keyed(node, key, group) {
  node.dataset.key = key;
  if (group !== undefined) node.dataset.group = group;
  return node;
}

// Makes `node` show `children` by updating what it shows in place: an element that is drawn again
// (the same tag and key, or for elements without a key, the same tag and class in the same order)
// keeps its node, and only what differs changes. A redraw that changes nothing touches nothing, so
// a press that spans a poll reaches its button, and the focus and a selection stay. Collapsible
// blocks keep the open state the user gave them; when the focused control goes, one of its
// `group` takes the focus.
function redraw(node, ...children) {
  const active = node.contains(document.activeElement) ? document.activeElement : null;
  const focused = active ? active.closest('[data-key]') : null;
  const next = document.createDocumentFragment();
  next.append(...flatten(children));
  patchChildren(node, next);
  if (active === null || document.activeElement === active) return;
  let again = node.contains(active) ? active : null; // kept, but moved
  if (again === null && focused !== null) {
    const candidates = [...node.querySelectorAll('[data-key]')];
    again = candidates.find((candidate) => candidate.dataset.key === focused.dataset.key) ||
      candidates.find((candidate) => focused.dataset.group !== undefined &&
        candidate.dataset.group === focused.dataset.group && !candidate.disabled);
  }
  if (again) again.focus({preventScroll: true});
}

// What pairs an old node with a new one among siblings.
function matchKey(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return node.nodeName;
  return node.tagName + (node.dataset.key !== undefined ? '#' + node.dataset.key : '.' + node.className);
}

// Gives `current` the children of `next`, reusing each old child that pairs with a new one (in
// order, so repeated keys pair one by one); old children left over are removed before the rest
// is placed, so a kept child moves only when the order changed.
function patchChildren(current, next) {
  const spare = new Map();
  for (const child of current.childNodes) {
    const key = matchKey(child);
    if (!spare.has(key)) spare.set(key, []);
    spare.get(key).push(child);
  }
  const wanted = [...next.childNodes].map((child) => {
    const old = spare.get(matchKey(child));
    if (!old || !old.length) return child;
    const kept = old.shift();
    patchNode(kept, child);
    return kept;
  });
  for (const old of spare.values()) for (const child of old) child.remove();
  wanted.forEach((child, index) => {
    if (current.childNodes[index] !== child) current.insertBefore(child, current.childNodes[index] || null);
  });
}

function patchNode(current, next) {
  if (current.nodeType !== Node.ELEMENT_NODE) {
    if (current.data !== next.data) current.data = next.data;
    return;
  }
  const own = (name) => name === 'open' && current.tagName === 'DETAILS'; // the user's, not ours
  for (const name of current.getAttributeNames()) {
    if (!own(name) && !next.hasAttribute(name)) current.removeAttribute(name);
  }
  for (const name of next.getAttributeNames()) {
    if (!own(name) && current.getAttribute(name) !== next.getAttribute(name)) current.setAttribute(name, next.getAttribute(name));
  }
  current.onclick = next.onclick;
  patchChildren(current, next);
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
// `started`: a local-model job was accepted since the last poll, so that poll counts as
// following a busy one even when the job ended before it.
const ai = {busy: null, explained: {}, pending: null, runtime: false, model: null, started: false};

// Each poll keeps one timer and a request number: a reply to anything but the newest request of
// its poll is dropped, so a slow reply never paints over newer state. The polls that follow a job
// also keep the state of the press that starts it (`press`, see `startJob`).
const polls = {
  overview: {seq: 0},
  plan: {seq: 0},
  scan: {seq: 0, timer: null, press: null},
  ai: {seq: 0, timer: null, press: null},
  schedule: {seq: 0, timer: null},
  watch: {seq: 0, timer: null},
  sigs: {seq: 0, timer: null, press: null},
  vault: {seq: 0},
  models: {seq: 0},
};

function nextRequest(poll) {
  clearTimeout(poll.timer);
  poll.timer = null;
  return ++poll.seq;
}

// One run of a poll: the reply of `command`, or undefined when it failed (polls fail quietly) or
// when a newer request of the same poll was made meanwhile. A reply to a request made after a
// job's command answered ends that press: from then on the status decides.
async function pollOnce(poll, command) {
  const seq = nextRequest(poll);
  const settles = poll.press === 'answered';
  const settle = () => { if (settles && poll.press === 'answered') poll.press = null; };
  let reply;
  try {
    reply = await invoke(command);
  } catch {
    settle();
    return undefined;
  }
  if (seq !== poll.seq) return undefined;
  settle();
  return reply;
}

// Runs the command of a press that starts a job. From the press until the command has answered
// and the job's poll has answered a request made after that, `poll.press` is set and the job's
// buttons stay disabled (`sync` sets them from the page's state), so a double click starts the
// job once; `follow` then polls the job. A refused command gives the buttons back at once.
async function startJob(poll, command, args, sync, follow) {
  poll.press = 'asking';
  sync();
  try {
    await call(command, args);
  } catch (failure) {
    poll.press = null;
    sync();
    throw failure;
  }
  poll.press = 'answered';
  follow();
}

// A user's command whose answer a poll draws (`draw`): the poll's reply in flight is dropped, so
// an older answer never paints over this one, and the poll goes on afterwards (`next`).
async function pollCommand(poll, command, args, draw, next) {
  const seq = nextRequest(poll);
  try {
    const answer = await call(command, args);
    if (seq === poll.seq) draw(answer);
    return answer;
  } finally {
    if (seq === poll.seq) next();
  }
}

/* ---------- Navigation and keys ---------- */

// What showing each screen refreshes; the other screens add their own entries.
const screenRefresh = {
  scan: () => { syncScanReady(); showPlan(); scanTick(); },
  watch: () => { watchTick(); },
  vault: () => { vaultLoad(); },
  sigs: () => { sigsTick(); },
  models: () => { modelsLoad(); aiTick(false); },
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
  button.disabled = running || missing || polls.scan.press !== null;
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
  await startJob(polls.scan, 'scan_start', {kind, folder, quarantine: $('opt-q').checked, official: $('opt-o').checked},
    () => setStartButton(!$('scan-stop').hidden), () => { scanTick(); aiTick(false); });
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
  const status = await pollOnce(polls.scan, 'scan_status');
  if (status === undefined) return;
  const running = status.running;
  // A scan has ended when this poll no longer sees the one it saw, or brings a newer report.
  const newer = lastReport !== null && isSet(status.report) && status.report.started_unix !== lastReport.started_unix;
  const ended = !running && (!$('scan-stop').hidden || newer);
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
  // The schedule card's run that was running, or its slot that waited for the scan, reads so no longer.
  if (ended) schedTick();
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
  if (!report || running) {
    if (!report && !running) fill($('result'));
    return;
  }
  drawReport(report);
}

function drawReport(report) {
  const target = $('result');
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
    rows.push(keyed(el('tr', null,
      el('td', null, pathCode(hit.path), hit.sha256 ? el('div', {className: 'dim'}, 'sha256 ' + hit.sha256.slice(0, 16) + '…') : null),
      el('td', null, hit.detections.map((detection) => detNode(detection, true))),
      el('td', {className: 'act'}, hitActions(hit))), 'hit\n' + hit.path));
    const explanation = explainRow(hit.path);
    if (explanation) rows.push(explanation);
  }
  return el('table', null,
    el('thead', null, el('tr', null, el('th', null, 'FILE'), el('th', null, 'DETECTION'), el('th'))),
    el('tbody', null, rows));
}

function hitActions(hit) {
  const info = hit.quarantined
    ? [el('div', {className: 'green'}, 'in vault'), el('div', {className: 'dim'}, hit.quarantined)]
    : [];
  const buttons = hit.quarantined
    ? []
    : [keyed(el('button', {className: 'ghost small', onclick: action(() => moveToVault(hit.path))}, 'MOVE TO VAULT'), 'vault\n' + hit.path, hit.path)];
  if (ai.runtime) {
    buttons.push(jobButton(keyed(el('button', {className: 'ghost small', disabled: aiJobsHeld(), onclick: action(() => explain(hit.path))}, 'EXPLAIN'),
      'explain\n' + hit.path, hit.path), 'explain'));
  }
  return [info, buttons.length ? el('div', {className: 'buttons'}, buttons) : null];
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
  // While a scan runs its polls leave the report on screen as it is, so the row is marked here.
  markMoved(path, id);
  scanTick();
  ovTick();
}

// Marks the result of `path` in the report on screen as in the vault as `id`, the result the
// backend marked (the first of that path with a detection), and draws the report again.
function markMoved(path, id) {
  const hit = lastReport &&
      lastReport.results.find((result) => result.path === path && result.detections.length > 0);
  if (!hit) return;
  hit.quarantined = id;
  drawReport(lastReport);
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
  return content ? keyed(el('tr', null, el('td', {colSpan: 3}, content)), 'explained\n' + path) : null;
}

async function explain(path) {
  ai.pending = path;
  try {
    await startAiJob('ai_explain', {path});
  } catch (failure) {
    ai.pending = null;
    if (failure instanceof ShownFailure && failure.message.includes('MODELS')) go('models');
    throw failure;
  }
}

// Runs a local-model command that starts a job, then follows the job with the poll.
async function startAiJob(command, args) {
  await startJob(polls.ai, command, args, syncAiButtons, () => {
    ai.started = true;
    aiTick(true);
  });
}

// Whether the buttons that start a local-model job are off: a job runs, or one was just asked for.
const aiJobsHeld = () => Boolean(ai.busy) || polls.ai.press !== null;

// Marks a button that starts a local-model job (`job`: "explain", "get" or "runtime"), so that
// `syncAiButtons` finds it.
function jobButton(button, job) {
  button.dataset.job = job;
  return button;
}

// Sets the local-model job buttons from the page's state, between two drawings of their screens:
// GET, COPY and the runtime's button stay off too while the MODELS screen was drawn from a busy
// listing, and the runtime's button from its press until that screen is drawn again.
function syncAiButtons() {
  for (const button of document.querySelectorAll('button[data-job]')) {
    const job = button.dataset.job;
    button.disabled = aiJobsHeld() || (job !== 'explain' && modelsShownBusy) || (job === 'runtime' && runtimeHeld);
  }
}

async function aiTick(force) {
  const status = await pollOnce(polls.ai, 'ai_status');
  if (status === undefined) return;
  const wasBusy = ai.busy || ai.started;
  ai.started = false;
  ai.busy = status.busy || null;
  ai.explained = status.explained || {};
  ai.model = status.model || null;
  ai.runtime = Boolean(status.runtime_found);
  syncAiButtons();
  if (wasBusy && !ai.busy) {
    if (status.error) toast(status.error, true);
    ai.pending = null;
    if (view === 'models') modelsLoad();
  }
  if (lastReport && view === 'scan' && $('scan-stop').hidden) renderReport(lastReport, false);
  if (view === 'models') renderAiProgress(status);
  if (ai.busy || force) polls.ai.timer = setTimeout(() => aiTick(false), 700);
}

/* ---------- SCAN screen: the schedule card ---------- */

const DAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const SCHEDULE_FORM_DEFAULT = {
  on: false, every: 'day', weekday: 6, hour: 3, minute: 0, kind: 'quick', quarantine: false, catch_up: true,
};

function schedText(schedule) {
  if (!schedule || !schedule.on) return 'OFF';
  const every = schedule.every === 'week' ? 'EVERY ' + String(DAYS[schedule.weekday] || '').toUpperCase() : 'EVERY DAY';
  return every + ' AT ' + two(schedule.hour) + ':' + two(schedule.minute) + ' · ' + String(schedule.kind).toUpperCase();
}

async function schedTick() {
  const status = await pollOnce(polls.schedule, 'schedule_status');
  if (status === undefined) return;
  renderSched(status);
  scheduleSchedTick();
}

function scheduleSchedTick() {
  polls.schedule.timer = setTimeout(schedTick, view === 'scan' ? 5000 : 30000);
}

function renderSched(status) {
  const stored = status.schedule;
  const schedule = stored || SCHEDULE_FORM_DEFAULT;
  const summary = $('s-sum');
  fill(summary, schedText(stored), isSet(status.next_unix) ? ' · NEXT ' + slotName(status.next_unix).toUpperCase() : '');
  summary.className = stored && stored.on ? 'green' : 'dim';
  $('s-switch').setAttribute('aria-pressed', String(Boolean(schedule.on)));
  if (!$('s-form').contains(document.activeElement)) {
    $('s-every').value = schedule.every;
    $('s-day').value = String(schedule.weekday);
    $('s-time').value = two(schedule.hour) + ':' + two(schedule.minute);
    $('s-kind').value = schedule.kind;
  }
  $('s-day').hidden = !(schedule.every === 'week' || $('s-every').value === 'week');
  $('s-catch').checked = Boolean(schedule.catch_up);
  $('s-q').checked = Boolean(schedule.quarantine);
  fill($('s-zone'), 'Times are this computer\'s: ', status.zone, '.');
  const wait = $('s-wait');
  wait.hidden = !status.waiting;
  fill(wait, status.waiting ? ['The ', slotName(status.due_slot), ' scan is due: ', status.waiting, '.'] : null);
  const runs = status.runs || [];
  // A scheduled scan that started and ended between two polls brings its report to the screen.
  if (runs.length && $('scan-stop').hidden && (!lastReport || lastReport.started_unix < runs[0].started_unix)) scanTick();
  redraw($('s-runs'), runs.length ? runsTable(runs) : dim('No scheduled scans have run yet.'));
}

function runsTable(runs) {
  const rows = runs.map((run) => keyed(runRow(run), 'run\n' + run.slot_unix + '\n' + run.started_unix));
  return el('table', null,
    el('thead', null, el('tr', null, ['SLOT', 'SCAN', 'FILES', 'FOUND', 'NOT SCANNED'].map((head) => el('th', null, head)))),
    el('tbody', null, rows));
}

function runRow(run) {
  const spanned = (content) => el('td', {colSpan: 3}, content);
  const slot = el('td', null, slotName(run.slot_unix),
    run.started_unix - run.slot_unix > 600 ? el('div', {className: 'dim'}, 'ran ', slotName(run.started_unix)) : null);
  if (run.state === 'running') return el('tr', null, slot, el('td', null, run.kind), spanned(dim('running now')));
  if (run.state === 'interrupted') {
    return el('tr', null, slot, el('td', null, run.kind, ' ', pink('interrupted')),
      spanned(pink('Brackwen closed before this scan finished; nothing from it was kept. The next slot runs as usual.')));
  }
  const found = run.found > 0
    ? [pink(num(run.found)), run.in_vault > 0 ? el('div', {className: 'dim'}, num(run.in_vault), ' in vault') : null]
    : green('0');
  const missed = [];
  if (run.unreadable_folders > 0) missed.push(plural(run.unreadable_folders, 'folder', 'folders') + ' unreadable');
  if (run.skipped > 0) missed.push(plural(run.skipped, 'file', 'files') + ' skipped');
  if (run.cloud_only > 0) missed.push(plural(run.cloud_only, 'file', 'files') + ' in the cloud only');
  if (run.errors > 0) missed.push(plural(run.errors, 'error', 'errors'));
  return el('tr', null, slot,
    el('td', null, run.kind, run.cancelled ? [' ', pink('stopped')] : null),
    el('td', {className: 'num'}, num(run.files)),
    el('td', {className: 'num'}, found),
    el('td', null, missed.length ? pink(missed.join(' · ')) : dim('none')));
}

// The time field's text as hour and minute: "HH:MM" or "HH:MM:SS" (the seconds are dropped), the
// empty field as 03:00; null for anything else.
function parseTime(text) {
  if (text === '') return {hour: 3, minute: 0};
  const parts = /^(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text);
  if (!parts) return null;
  const [hour, minute, second] = [Number(parts[1]), Number(parts[2]), Number(parts[3] || 0)];
  if (hour > 23 || minute > 59 || second > 59) return null;
  return {hour, minute};
}

async function schedSave(on) {
  const field = $('s-time');
  const time = field.validity.badInput ? null : parseTime(field.value);
  if (time === null) {
    toast('The time must be written HH:MM or HH:MM:SS, such as 03:00; nothing was saved.', true);
    return;
  }
  // The switch shows what the user asked for, also when the save fails, until a poll redraws it.
  $('s-switch').setAttribute('aria-pressed', String(on));
  await pollCommand(polls.schedule, 'schedule_set', {schedule: {
    on, every: $('s-every').value, weekday: Number($('s-day').value), hour: time.hour, minute: time.minute,
    kind: $('s-kind').value, quarantine: $('s-q').checked, catch_up: $('s-catch').checked,
  }}, renderSched, scheduleSchedTick);
}

function onScheduleChange() {
  $('s-day').hidden = $('s-every').value !== 'week';
  return schedSave($('s-switch').getAttribute('aria-pressed') === 'true');
}

/* ---------- WATCH screen ---------- */

async function watchTick() {
  const status = await pollOnce(polls.watch, 'watch_status');
  if (status === undefined) return;
  renderWatch(status);
  scheduleWatchTick();
}

function scheduleWatchTick() {
  if (view === 'watch') polls.watch.timer = setTimeout(watchTick, 1000);
}

const watchCommand = (command, args) => pollCommand(polls.watch, command, args, renderWatch, scheduleWatchTick);

function renderWatch(status) {
  $('w-switch').setAttribute('aria-pressed', String(Boolean(status.on)));
  const state = $('w-state');
  // On but not running reads STARTING only while a start is coming: a failed one says why below.
  fill(state, status.running ? 'ON' : status.on && !status.error ? 'STARTING' : 'OFF');
  state.classList.toggle('green', Boolean(status.running));
  $('w-q').checked = Boolean(status.quarantine);
  const folders = status.folders || [];
  redraw($('w-folders'), folders.length
    ? el('ul', {className: 'folders'}, folders.map((folder) => keyed(el('li', null, pathCode(folder),
      keyed(el('button', {className: 'ghost small', onclick: action(() => watchCommand('watch_remove_folder', {folder}))}, 'REMOVE'),
        'remove\n' + folder, 'remove')), 'folder\n' + folder)))
    : dim('No folders.'));
  fill($('w-count'), status.running
    ? plural(status.scanned, 'file', 'files') + ' scanned since ' + when(status.since_unix) : '');
  const events = status.events || [];
  redraw($('w-events'),
    status.error ? el('p', {className: 'pink'}, status.error) : null,
    events.length ? eventsTable(events) : el('p', {className: 'dim'}, 'Nothing caught.'));
}

function eventsTable(events) {
  const rows = events.map((event) => {
    const result = event.result || {};
    let outcome = dim('left in place');
    if (result.quarantined) outcome = green('in vault');
    else if (result.error) outcome = pink(result.error);
    return keyed(el('tr', null,
      el('td', {className: 'num'}, new Date(event.unix * 1000).toLocaleTimeString()),
      el('td', null, pathCode(result.path)),
      el('td', null, (result.detections || []).map((detection) => detNode(detection, false))),
      el('td', null, outcome)), 'event\n' + event.unix + '\n' + result.path);
  });
  return el('table', null,
    el('thead', null, el('tr', null, ['WHEN', 'FILE', 'DETECTION', ''].map((head) => el('th', null, head)))),
    el('tbody', null, rows));
}

async function watchSwitch() {
  const on = $('w-switch').getAttribute('aria-pressed') !== 'true';
  await watchCommand('watch_set', {on, quarantine: $('w-q').checked});
  ovTick();
}

async function watchQuarantine() {
  await watchCommand('watch_set', {on: $('w-switch').getAttribute('aria-pressed') === 'true', quarantine: $('w-q').checked});
}

async function watchAddFolder() {
  const folder = await call('pick_folder');
  if (folder === null) return;
  await watchCommand('watch_add_folder', {folder});
}

/* ---------- VAULT screen ---------- */

async function vaultLoad() {
  const seq = ++polls.vault.seq;
  let list;
  try {
    list = await call('vault_list');
  } catch {
    return; // shown in its toast; the screen keeps its last drawing
  }
  if (seq !== polls.vault.seq) return;
  // Newest first; the sort is stable, so items of the same time keep the backend's order.
  const items = [...list.items].sort((a, b) => b.quarantined_unix - a.quarantined_unix);
  const folderLine = el('p', {className: 'dim'}, 'Vault folder: ', pathCode(list.dir));
  if (!items.length) {
    redraw($('vault'), el('div', {className: 'empty'}, 'EMPTY'), el('p', null, 'Nothing is in the vault.'), folderLine);
    return;
  }
  const rows = items.map((item) => keyed(el('tr', null,
    el('td', null, pathCode(item.original_path), el('div', {className: 'dim'}, item.id)),
    el('td', null, item.detections.map((detection) => detNode(detection, false))),
    el('td', {className: 'num'}, num(item.size), ' B'),
    el('td', null, when(item.quarantined_unix)),
    el('td', {className: 'act'}, el('div', {className: 'buttons'},
      keyed(el('button', {className: 'ghost small', onclick: action((event) => restoreItem(event.currentTarget, item))}, 'RESTORE'), 'restore\n' + item.id, 'vault'),
      keyed(el('button', {className: 'ghost small', onclick: action((event) => deleteItem(event.currentTarget, item))}, 'DELETE'), 'delete\n' + item.id, 'vault')))),
    'item\n' + item.id));
  redraw($('vault'), el('div', {className: 'card'}, el('table', null,
    el('thead', null, el('tr', null, ['FILE', 'DETECTION', 'SIZE', 'MOVED', ''].map((head) => el('th', null, head)))),
    el('tbody', null, rows))), folderLine);
}

// Runs one vault command for an item's row, with the row's buttons off until it has answered.
async function vaultCommand(button, command, id) {
  const buttons = button.parentElement.querySelectorAll('button');
  for (const button of buttons) button.disabled = true;
  try {
    return await call(command, {id});
  } finally {
    for (const button of buttons) button.disabled = false;
  }
}

async function restoreItem(button, item) {
  if (!await confirmBox('RESTORE FILE', 'Put this file back where it was? It was moved here because of a detection. Restore never overwrites a file that is there now.', 'RESTORE')) return;
  const path = await vaultCommand(button, 'vault_restore', item.id);
  toast('Restored to ' + path);
  vaultLoad();
  ovTick();
}

async function deleteItem(button, item) {
  if (!await confirmBox('DELETE FOR GOOD', 'Delete ' + item.original_path + ' from the vault? This cannot be undone.', 'DELETE')) return;
  await vaultCommand(button, 'vault_delete', item.id);
  toast('Deleted for good');
  vaultLoad();
  ovTick();
}

/* ---------- SIGNATURES screen ---------- */

let sigsWasRunning = false;

const flag = (text, good) => el('span', {className: good ? 'flag good' : 'flag bad'}, text);
const kvList = (rows) => el('div', {className: 'kv'},
  rows.filter(Boolean).flatMap(([key, ...value]) => [el('div', {className: 'k'}, key), el('div', {className: 'v'}, value)]));

async function sigsTick() {
  const status = await pollOnce(polls.sigs, 'update_status');
  if (status === undefined) return;
  drawInstalled(status);
  drawRules(status.rules);
  drawLoaded(status.load);
  drawUpdater(status);
  syncUpdateButton(Boolean(status.running));
  const log = $('u-log');
  if (status.lines && status.lines.length) {
    fill(log, status.lines.join('\n'));
    log.hidden = false;
    log.scrollTop = log.scrollHeight;
  }
  if (status.running) polls.sigs.timer = setTimeout(sigsTick, 500);
  else if (view === 'sigs') polls.sigs.timer = setTimeout(sigsTick, 2500);
  // An update that has just ended changed the signatures: the rail, pills and status bar follow.
  if (!status.running && sigsWasRunning) ovTick();
  sigsWasRunning = Boolean(status.running);
}

function drawInstalled(status) {
  const signatures = status.signatures || [];
  if (!signatures.length) {
    redraw($('sigs'), el('div', {className: 'empty'}, 'NO SIGNATURES YET'), el('p', null, status.running
      ? 'Getting them now: about 115 MB the first time, then small daily updates.'
      : 'Brackwen gets them by itself each time it opens, about 115 MB the first time. Update now fetches them straight away.'));
    return;
  }
  redraw($('sigs'), el('table', null,
    el('thead', null, el('tr', null, ['DATABASE', 'VERSION', 'SIGNATURES', 'BUILT'].map((head) => el('th', null, head)))),
    el('tbody', null, signatures.map((header) => keyed(el('tr', null,
      el('td', null, code(header.file)), el('td', {className: 'num'}, header.version),
      el('td', {className: 'num'}, num(header.signatures)), el('td', null, header.built)), 'database\n' + header.file)))));
}

function drawRules(rules) {
  if (!rules) {
    redraw($('rules'), el('div', {className: 'empty'}, 'NO RULES YET'),
      el('p', null, 'Brackwen gets YARA Forge\'s rules with the signatures, a small download.'));
    return;
  }
  const licences = Object.entries(rules.kept_by_license || {}).map(([name, count]) => name + ' ' + num(count));
  redraw($('rules'), kvList([
    ['package', 'YARA Forge core, release ', code(rules.release), ' · checked ', when(rules.checked_unix)],
    ['rules', num(rules.rules_kept), ' of ', num(rules.rules_in_package),
      ': only rules whose licence lets Brackwen use them. ', num(rules.dropped_no_license), ' carry no licence and are left out.'],
    ['licences', licences.join(' · ')],
    ['credits', 'YARA Forge gathers the rules from their authors; each match shows the rule\'s author and licence. The file keeps every source\'s credits.'],
  ]));
}

function drawLoaded(load) {
  if (!load || load.state !== 'ready') {
    redraw($('loaded'), el('div', null, loadLine(load), load && load.error ? [': ', load.error] : null));
    return;
  }
  redraw($('loaded'),
    el('ul', {className: 'lines-list'}, (load.lines || []).map((line) => el('li', null, line))),
    isSet(load.index) ? el('div', {className: 'dim'}, 'index: ', load.index) : null,
    el('div', {className: 'dim'}, 'loaded in ', Number(load.seconds || 0).toFixed(2), ' s'),
    (load.warnings || []).map((warning) => el('div', {className: 'pink'}, warning)));
}

// Where the engine's source is offered, shown as text: the page never navigates away.
const ENGINE_SOURCE = 'https://github.com/Cisco-Talos/clamav';

// Where ClamAV's licences are: on Linux the engine is the system's ClamAV packages, whose
// copyright files carry them; elsewhere it ships in Brackwen's app folder.
function clamavLicences() {
  return ov && ov.os === 'linux'
    ? '/usr/share/doc/clamav-freshclam/copyright and /usr/share/doc/clamav-daemon/copyright'
    : 'Brackwen\'s app folder';
}

function drawUpdater(status) {
  const last = status.last;
  redraw($('updater'), kvList([
    ['last run', last
      ? [when(last.finished_unix), ' ', flag(String(last.outcome).replaceAll('-', ' ').toUpperCase(), last.outcome !== 'failed')]
      : 'never'],
    last && last.summary ? ['said', el('code', {className: 'said'}, last.summary)] : null,
    ['updater', status.updater
      ? [pathCode(status.updater.path), ' ', flag(String(status.updater.source).toUpperCase(), status.updater.source === 'bundled')]
      : pink('not found')],
    ['updates', 'By themselves when Brackwen opens, and every six hours while it stays open, at most once an hour. Each database\'s digital signature is checked before it replaces the old one. YARA rules are checked once a day and installed only when they match the digest GitHub records for them.'],
    ['credits', 'Signatures and the full engine come from ClamAV, by Cisco Talos, under the GPL-2.0. Their licences are in ' + clamavLicences() + ', and the engine\'s source is at ' + ENGINE_SOURCE + '.'],
  ]));
}

// UPDATE NOW is off while an update runs or was just asked for, and reads so while one runs.
function syncUpdateButton(running) {
  const go = $('u-go');
  go.disabled = running || polls.sigs.press !== null;
  fill(go, running ? 'UPDATING…' : 'UPDATE NOW');
}

async function updateNow() {
  await startJob(polls.sigs, 'update_start', {}, () => syncUpdateButton(sigsWasRunning), sigsTick);
}

/* ---------- MODELS screen ---------- */

const FITS = {gpu: ['GPU', 'green'], cpu: ['processor, slow', 'dim'], 'too-big': ['too big', 'pink']};

function fitLabel(fit) {
  const known = FITS[fit];
  return known ? el('span', {className: known[1]}, known[0]) : fit;
}

// What the MODELS screen was last drawn from, and whether the runtime's button was pressed since.
let runtimeShownRunning = false;
let modelsShownBusy = false;
let runtimeHeld = false;

async function modelsLoad() {
  const seq = ++polls.models.seq;
  // A catalog already drawn stays while the new listing comes, so that its buttons stay in place.
  if (!$('models').querySelector('table')) fill($('models'), dim('Checking this machine…'));
  let listing;
  try {
    listing = await call('models');
  } catch {
    return; // shown in its toast; the screen keeps what it showed
  }
  if (seq !== polls.models.seq) return;
  modelsShownBusy = Boolean(listing.busy);
  runtimeHeld = false;
  drawHardware(listing);
  drawCatalog(listing);
  drawRuntime(listing);
  renderAiProgress(listing);
}

function drawHardware(listing) {
  const hw = listing.hardware || {};
  const gpus = (hw.gpus || []).map((gpu) => gpu.name +
    (gpu.vram_bytes > 0 ? ' ' + gb(gpu.vram_bytes) : gpu.unified ? ' (shares memory)' : ''));
  redraw($('hw'), kvList([
    ['this machine', (hw.cpu || 'processor name not reported') + ' · ' + hw.cores + ' cores · ' + gb(hw.ram_bytes) +
      ' memory' + (hw.apple_silicon ? ' (unified with the GPU)' : '')],
    ['graphics', gpus.length ? gpus.join(', ') : 'none found'],
    ['budget', gb(listing.gpu_budget) + ' on the GPU · ' + gb(listing.cpu_budget) + ' on the processor'],
  ]));
}

function drawCatalog(listing) {
  const installed = listing.installed || [];
  const inYours = listing.in_your_ollama || [];
  const runtimeKnown = Boolean(listing.runtime && listing.runtime.binary);
  const rows = (listing.models || []).map((model) => {
    let here = dim('no');
    if (installed.includes(model.name)) {
      here = green('installed');
    } else if (model.permissive && model.fit !== 'too-big' && runtimeKnown) {
      const copy = inYours.includes(model.name);
      here = jobButton(keyed(el('button', {
        className: 'ghost small', disabled: Boolean(listing.busy) || aiJobsHeld(),
        onclick: action(() => (copy ? copyModel(model) : getModel(model))),
      }, copy ? 'COPY FROM YOUR OLLAMA' : 'GET'), 'get\n' + model.name, 'get'), 'get');
    }
    const picked = model.name === listing.pick;
    return keyed(el('tr', null,
      el('td', null, el('span', {className: 'model-name'}, picked ? green('▸ ') : null, code(model.name)),
        picked ? el('div', {className: 'dim'}, 'our pick for this machine') : null),
      el('td', {className: 'num'}, gb(model.download_bytes)),
      el('td', {className: 'num'}, gb(model.need_bytes)),
      el('td', null, fitLabel(model.fit)),
      el('td', null, model.license, model.permissive ? null : el('div', {className: 'dim'}, 'own terms, never the default')),
      el('td', {className: 'act'}, here)), 'model\n' + model.name);
  });
  redraw($('models'), el('table', null,
    el('thead', null, el('tr', null, ['MODEL', 'DOWNLOAD', 'NEEDS', 'RUNS ON', 'LICENCE', 'HERE'].map((head) => el('th', null, head)))),
    el('tbody', null, rows)));
}

function drawRuntime(listing) {
  const runtime = listing.runtime || {};
  runtimeShownRunning = Boolean(runtime.running);
  const installed = listing.installed || [];
  redraw($('rt'),
    el('div', {className: 'card-head'},
      el('span', {className: 'card-title'}, 'PRIVATE RUNTIME'),
      el('span', {className: 'rt-state'},
        runtime.binary ? jobButton(keyed(el('button', {className: 'ghost small', disabled: Boolean(listing.busy) || aiJobsHeld(), onclick: action(startStopRuntime)},
          runtime.running ? 'STOP' : 'START'), 'runtime'), 'runtime') : null,
        runtime.running ? el('span', {className: 'state-word green'}, 'RUNNING') : el('span', {className: 'state-word dim'}, 'NOT RUNNING'))),
    el('div', {id: 'ai-progress', hidden: true},
      el('div', {className: 'bar'}, el('div', {className: 'fill'})),
      el('div', {className: 'progress-label dim'})),
    listing.error ? el('p', {className: 'pink'}, listing.error) : null,
    kvList([
      ['runtime', runtime.binary ? [pathCode(runtime.binary), ' ', flag(String(runtime.binary_source).toUpperCase(), runtime.binary_source === 'bundled')]
        : dim('not found in this copy of Brackwen')],
      ['address', code(runtime.url), ' (this machine only)'],
      ['models in', pathCode(runtime.models_dir)],
      ['installed', installed.length ? installed.join(', ') : 'none'],
      ['explains with', ai.model ? code(ai.model) : dim('no model yet: GET or COPY one above')],
    ]),
    el('p', {className: 'dim'}, 'Nothing downloads unless you click GET. COPY takes a model you already have in your own Ollama, without downloading it again. The runtime stops when Brackwen quits.'));
}

async function startStopRuntime() {
  // The button reads START or STOP by the last drawing: it stays off until the next one.
  runtimeHeld = true;
  try {
    if (runtimeShownRunning) {
      syncAiButtons();
      await call('ai_stop'); // stopping is no job: it ends before it answers
      aiTick(true);
    } else {
      await startAiJob('ai_start');
    }
  } catch (failure) {
    runtimeHeld = false;
    syncAiButtons();
    throw failure;
  }
  setTimeout(modelsLoad, 1500);
}

async function getModel(model) {
  const yes = await confirmBox('DOWNLOAD MODEL', 'Download ' + model.name + ' (' + gb(model.download_bytes) +
    ') from Ollama\'s model library into Brackwen\'s own folder?', 'DOWNLOAD');
  if (!yes) return;
  await startAiJob('ai_get_model', {model: model.name, copy: false});
}

async function copyModel(model) {
  await startAiJob('ai_get_model', {model: model.name, copy: true});
}

function renderAiProgress(state) {
  const progress = $('ai-progress');
  if (!progress) return;
  progress.hidden = !state.busy;
  if (!state.busy) return;
  const share = state.total > 0 ? Math.min(100, (state.done / state.total) * 100) : 0;
  progress.querySelector('.fill').style.width = share.toFixed(1) + '%';
  fill(progress.querySelector('.progress-label'), state.busy,
    state.total > 0 ? ' · ' + gb(state.done) + ' of ' + gb(state.total) : '');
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
$('s-switch').addEventListener('click', action(() => schedSave($('s-switch').getAttribute('aria-pressed') !== 'true')));
for (const id of ['s-every', 's-day', 's-time', 's-kind', 's-catch', 's-q']) {
  $(id).addEventListener('change', action(onScheduleChange));
}
$('w-switch').addEventListener('click', action(watchSwitch));
$('w-q').addEventListener('change', action(watchQuarantine));
$('w-add').addEventListener('click', action(watchAddFolder));
$('u-go').addEventListener('click', action(updateNow));
document.addEventListener('keydown', onKey);

ovTick();
setInterval(ovTick, 2500);
showPlan();
scanTick();
aiTick(false);
schedTick();
