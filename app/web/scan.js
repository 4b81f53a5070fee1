// The SCAN screen: the kinds and the plan, starting and stopping, the test files, the live
// progress and the report. It keeps the kind and folder chosen, the last overview and the report
// on screen.
import {action, call, errorText, invoke, toast} from './bridge.js';
import {$, breakable, code, dim, el, fill, keyed, pathCode, pink, redraw, showUnsaved} from './dom.js';
import {explainButton, explainRow} from './explanations.js';
import {detNode, groupCounts, isSet, mb, num, plural, slotName, when} from './format.js';
import {currentView} from './nav.js';
import {pressOf, refresh, startJob, tell} from './polls.js';
import {updateFailure, updateNow} from './signatures.js';

let kind = 'quick';
let folder = null;
let ov = null;
let lastReport = null;
let planSeq = 0;
// Files of a report that this page deleted from the vault for good, by the report's start and
// the path: they are not there to be moved again.
const deleted = new Set();
const deletedKey = (report, path) => report.started_unix + '\n' + path;

// How many files the walk of the last finished job found, with that report's start.
let foundOf = null;

// When this page last started a scan with the deep scan asked for (Unix seconds), else null.
let deepAskedSince = null;

// Signatures count as missing unless the last overview says they are ready.
const signaturesMissing = () => ov !== null && !(ov.load && ov.load.state === 'ready');

function setStartButton(running) {
  const missing = signaturesMissing();
  const button = $('scan-go');
  button.disabled = running || missing || pressOf('scan') !== null;
  button.title = missing && !running ? 'Signatures are not loaded yet. Get them under Signatures.' : '';
}

function syncScanReady() {
  if (!ov || !$('scan-stop').hidden) return;
  setStartButton(false);
  const note = $('need-sigs');
  const missing = signaturesMissing() && !(ov.load && ov.load.state === 'loading');
  const updateFailed = !ov.updating && ov.last_update && ov.last_update.outcome === 'failed';
  note.hidden = !(missing || updateFailed);
  let text = ['No signatures yet. They download by themselves when Brackwen opens; UPDATE NOW on the SIGNATURES screen gets them straight away.'];
  if (ov.updating) {
    text = ['Getting signatures: about 115 MB the first time. Scans start as soon as they are in.'];
  } else if (ov.load && ov.load.state === 'failed') {
    // A failed load is not a missing download: say what went wrong.
    text = ['The signatures failed to load: ' + ov.load.error];
  } else if (updateFailed) {
    // The last try is what the user needs to hear of, with the way to try again.
    const why = updateFailure(ov.last_update.summary);
    text = [(missing ? 'No signatures yet: the update failed because ' : 'The last signature update failed because ') + why +
      (missing ? '. ' : '; the signatures from before stay in use. '),
    keyed(el('button', {className: 'go small', onclick: action(async () => { await updateNow(); refresh('overview'); })},
      'UPDATE NOW'), 'update-now')];
  }
  redraw(note, text);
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

export async function showPlan() {
  const seq = ++planSeq;
  const deep = $('opt-o');
  const deepWrap = $('opt-o-wrap');
  const isFolder = kind === 'folder';
  deep.disabled = !isFolder;
  if (!isFolder) deep.checked = false;
  deepWrap.classList.toggle('faded', !isFolder);
  deepWrap.title = isFolder ? '' : 'The full engine runs on folder scans only for now.';
  drawDeepNote();
  const card = $('plan');
  if (isFolder && folder === null) {
    fill(card, dim('Choose a folder.'));
    return;
  }
  let plan;
  try {
    plan = await invoke('scan_plan', {kind, folder});
  } catch (failure) {
    if (seq === planSeq) fill(card, errorText(failure));
    return;
  }
  if (seq !== planSeq) return;
  drawPlan(card, plan || {roots: [], skip: [], notes: []});
}

// Before a scan: the deep scan needs a clamd, and says so when the overview found none.
function drawDeepNote() {
  const note = $('opt-o-note');
  const missing = ov !== null && (!ov.engine || ov.engine.runs === false) && kind === 'folder';
  note.hidden = !missing;
  fill(note, missing
    ? 'No clamd was found on this computer, so a deep scan cannot run. It comes with Debian\'s clamav-daemon package: sudo apt-get install clamav-daemon'
    : null);
}

// Whether the path `inner` lies inside (or is) `outer`, by their names: either separator
// separates, repeated ones count once, and names compare exactly (as the scan plans compare).
function liesInside(inner, outer) {
  const parts = (path) => String(path).split(/[\\/]+/).filter((part, index) => part !== '' || index === 0);
  const [a, b] = [parts(inner), parts(outer)];
  if (b.length && b.at(-1) === '') b.pop();
  return b.length <= a.length && b.every((part, index) => part === a[index]);
}

function drawPlan(card, plan) {
  const rows = [el('div', {className: 'k'}, 'covers'), el('div', {className: 'v lines'},
    plan.roots.length ? plan.roots.map(pathCode) : pink('nothing on this machine'))];
  // Only what the scan could reach is worth saying it leaves out.
  const leftOut = plan.skip.filter((skipped) => plan.roots.some((root) => liesInside(skipped, root)));
  if (leftOut.length) {
    rows.push(el('div', {className: 'k'}, 'left out'), el('div', {className: 'v lines'}, leftOut.map(pathCode)));
  }
  fill(card, el('div', {className: 'kv'}, rows),
    plan.notes.length ? el('ul', {className: 'notes'}, plan.notes.map((note) => el('li', null, note))) : null);
}

// Starting, stopping and the test files.

async function startScan() {
  const official = $('opt-o').checked;
  deepAskedSince = official ? Math.floor(Date.now() / 1000) - 1 : null;
  await startJob('scan', 'scan_start', {kind, folder, quarantine: $('opt-q').checked, official},
    () => setStartButton(!$('scan-stop').hidden), () => { scanTick(); tell('scan-started'); });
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

// The live progress.

export const scanTick = () => refresh('scan');

// Draws one reply of the scan poll. A scan has ended when this poll no longer sees the one it saw,
// or brings a newer report: then the part that cares is told ("scan-ended").
export function drawScanStatus(status) {
  const running = status.running;
  const newer = lastReport !== null && isSet(status.report) && status.report.started_unix !== lastReport.started_unix;
  const ended = !running && (!$('scan-stop').hidden || newer);
  setStartButton(running);
  if (!running && isSet(status.found) && isSet(status.report)) {
    foundOf = {started_unix: status.report.started_unix, found: status.found};
  }
  const appearing = running && $('run').hidden;
  $('scan-stop').hidden = !running;
  $('run').hidden = !running;
  if (running) {
    drawProgress(status);
    // A scan that starts brings its progress card into view, which may lie below the fold.
    if (appearing && currentView() === 'scan') $('run').scrollIntoView({block: 'nearest'});
  }
  showUnsaved($('scan-unsaved'), status.unsaved);
  renderReport(status.report, running);
  if (ended) tell('scan-ended');
}

// The overview poll's reply: whether a scan may start, and a scan started elsewhere (by the
// schedule) is followed from its start.
export function followOverview(reply) {
  ov = reply;
  syncScanReady();
  drawDeepNote();
  if (ov.scanning && $('scan-stop').hidden) scanTick();
}

// The schedule poll's reply: a scheduled scan that started and ended between two polls brings its
// report to the screen.
export function followSchedule(status) {
  const runs = status.runs || [];
  if (runs.length && $('scan-stop').hidden && (!lastReport || lastReport.started_unix < runs[0].started_unix)) scanTick();
}

// The local-model poll's reply: the report on screen is drawn again with its explanations and
// EXPLAIN buttons, unless a scan runs.
export function redrawExplanations() {
  if (lastReport && currentView() === 'scan' && $('scan-stop').hidden) renderReport(lastReport, false);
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

// The report.

export function renderReport(report, running) {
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
    moreBlock('engines', 'Engines used', report.engines.map((line) => el('li', null, groupCounts(line)))));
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
  if (report.cancelled) {
    const found = foundOf !== null && foundOf.started_unix === report.started_unix ? foundOf.found : null;
    text += found !== null
      ? '. Stopped after ' + plural(found, 'file was', 'files were') + ' found, before every file was scanned.'
      : '. Stopped before every file was scanned.';
  }
  text += ' · ' + when(report.started_unix);
  const deep = deepScanShortfall(report);
  return el('div', {className: 'verdict ' + tag[1]}, el('span', {className: 'tag'}, tag[0]),
    el('span', null, text, deep ? el('span', {className: 'deep'}, deep) : null));
}

// What became of a deep scan that was asked for, when it did not run or did not finish, in plain
// words; null when none was asked for or it ran whole. The report's engine lines say it: "full
// engine (...)" when it ran, "full engine: not run (why)" when it did not, and any other "full
// engine: ..." line tells what it left undone. A scan stopped before its deep scan began has no
// such line; this page knows that it asked for one.
function deepScanShortfall(report) {
  const lines = (report.engines || []).filter((line) => line.startsWith('full engine'));
  const notRun = lines.find((line) => line.startsWith('full engine: not run'));
  if (notRun) {
    const why = /^full engine: not run \((.*)\)$/s.exec(notRun);
    return 'The deep scan you asked for did not run' + (why ? ': ' + why[1] : '') +
      '. Only Brackwen\'s own engine checked these files.';
  }
  const unfinished = lines.filter((line) => line.startsWith('full engine: '));
  if (unfinished.length) {
    return 'The deep scan did not finish: ' + unfinished.map((line) => line.slice('full engine: '.length)).join('; ') + '.';
  }
  if (!lines.length && deepAskedSince !== null && report.started_unix >= deepAskedSince) {
    return 'The deep scan you asked for did not run: the scan was stopped before it.';
  }
  return null;
}

function hitTable(hits) {
  const rows = [];
  for (const hit of hits) {
    rows.push(keyed(el('tr', null,
      el('td', null, pathCode(hit.path), hit.sha256 ? el('div', {className: 'dim'}, 'sha256 ' + hit.sha256.slice(0, 16) + '…') : null),
      el('td', null, detectionList(hit)),
      el('td', {className: 'act'}, hitActions(hit))), 'hit\n' + hit.path));
    const explanation = explainRow(hit.path);
    if (explanation) rows.push(explanation);
  }
  return el('table', null,
    el('thead', null, el('tr', null, el('th', null, 'FILE'), el('th', null, 'DETECTION'), el('th'))),
    el('tbody', null, rows));
}

// A file's detections: the first few, and the rest behind a count that opens them.
const SHOWN_DETECTIONS = 3;
function detectionList(hit) {
  const nodes = hit.detections.map((detection) => detNode(detection, true));
  if (nodes.length <= SHOWN_DETECTIONS + 1) return nodes;
  const rest = nodes.length - SHOWN_DETECTIONS;
  return [nodes.slice(0, SHOWN_DETECTIONS), keyed(el('details', {className: 'more-dets'},
    keyed(el('summary', null, 'and ' + num(rest) + ' more'), 'dets-summary\n' + hit.path),
    nodes.slice(SHOWN_DETECTIONS)), 'dets\n' + hit.path)];
}

function hitActions(hit) {
  const gone = !hit.quarantined && lastReport !== null && deleted.has(deletedKey(lastReport, hit.path));
  let info = [];
  if (hit.quarantined) info = [el('div', {className: 'green'}, 'in vault'), el('div', {className: 'dim'}, hit.quarantined)];
  else if (gone) info = [el('div', {className: 'dim'}, 'deleted from the vault')];
  const buttons = hit.quarantined || gone
    ? []
    : [keyed(el('button', {className: 'ghost small', onclick: action(() => moveToVault(hit.path))}, 'MOVE TO VAULT'), 'vault\n' + hit.path, hit.path)];
  const explaining = explainButton(hit.path);
  if (explaining) buttons.push(explaining);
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
  tell('vault-changed');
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

// VAULT deleted the file at `path` for good: if the report on screen found it, it says so.
export function noteDeleted(path) {
  if (lastReport) deleted.add(deletedKey(lastReport, path));
}

// Makes the kind tiles, START SCAN, STOP and the test files' link work.
export function setUpScan() {
  for (const tile of document.querySelectorAll('.kind')) {
    tile.addEventListener('click', action(() => chooseKind(tile)));
  }
  $('scan-go').addEventListener('click', action(startScan));
  $('scan-stop').addEventListener('click', action(stopScan));
  $('eicar').addEventListener('click', action(writeTestFiles));
}

// What showing SCAN refreshes.
export function scanShown() {
  syncScanReady();
  showPlan();
  scanTick();
}
