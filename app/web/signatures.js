// The SIGNATURES screen: the databases and rules installed, what the engines loaded, and the
// updater with UPDATE NOW. It keeps whether the last reply saw an update running, and the
// system and the full engine the overview names.
import {action} from './bridge.js';
import {$, code, el, fill, keyed, pathCode, pink, redraw} from './dom.js';
import {flag, groupCounts, isSet, kvList, loadLine, num, when} from './format.js';
import {pressOf, refresh, startJob, tell} from './polls.js';

let sigsWasRunning = false;
let os = null;
let engineFound = false;

// The overview poll's reply: the system and whether the full engine is there, which say where
// ClamAV's licences are.
export function noteSystem(ov) {
  os = ov.os;
  engineFound = Boolean(ov.engine);
}

export const sigsTick = () => refresh('signatures');

// Why an update failed, in one plain sentence, from the summary of its run: freshclam's own
// ERROR and WARNING lines under the line that says how it ended.
const FAILURE_REASONS = [
  [/No space left on device|disk (is )?full/i, 'the disk is full'],
  [/resolve host|Can't resolve|could not resolve|Name or service not known|Temporary failure in name resolution/i,
    'the name of the ClamAV servers could not be looked up, which usually means this computer is not connected to the network'],
  [/\b(403|429)\b|cool-?down|Forbidden|rate limit/i,
    'the ClamAV mirror refused the download; it does so for a while when an address asks too often'],
  [/connect|Connection (failed|refused|timed out)|timed out|Timeout was reached|network is unreachable/i,
    'there was no connection to the ClamAV servers'],
];

export function updateFailure(summary) {
  const text = String(summary || '');
  if (text.startsWith('starting ')) return 'the updater could not be started (' + text.slice('starting '.length) + ')';
  for (const [pattern, reason] of FAILURE_REASONS) if (pattern.test(text)) return reason;
  const lines = text.split('\n');
  const error = lines.find((line) => line.includes('ERROR'));
  if (error) return 'freshclam said ' + error.replace(/^.*?ERROR:\s*/, '');
  return lines[0] || 'freshclam gave no reason';
}

// freshclam's lines one under another, each ERROR line marked.
function updaterLines(text) {
  return String(text).split('\n').map((line) => el('div', {className: line.includes('ERROR') ? 'log-error' : null}, line));
}

// Draws one reply of the signatures poll. An update that has just ended changed the signatures:
// that is told ("update-ended").
export function drawUpdateStatus(status) {
  drawInstalled(status);
  drawRules(status.rules);
  drawLoaded(status.load);
  drawUpdater(status);
  syncUpdateButton(Boolean(status.running));
  const log = $('u-log');
  if (status.lines && status.lines.length) {
    fill(log, updaterLines(status.lines.join('\n')));
    log.hidden = false;
    log.scrollTop = log.scrollHeight;
  }
  if (!status.running && sigsWasRunning) tell('update-ended');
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
    el('ul', {className: 'lines-list'}, (load.lines || []).map((line) => el('li', null, groupCounts(line)))),
    isSet(load.index) ? el('div', {className: 'dim'}, 'index: ', load.index) : null,
    el('div', {className: 'dim'}, 'loaded in ', Number(load.seconds || 0).toFixed(2), ' s'),
    (load.warnings || []).map((warning) => el('div', {className: 'pink'}, warning)));
}

// Where the engine's source is offered, shown as text: the page never navigates away.
const ENGINE_SOURCE = 'https://github.com/Cisco-Talos/clamav';

// Where ClamAV's licences are: on Linux the engine is the system's ClamAV packages, whose
// copyright files carry them (clamav-daemon's only when it is installed, which the full engine
// being found tells); elsewhere it ships in Brackwen's app folder.
function clamavLicences() {
  if (os !== 'linux') return 'Brackwen\'s app folder';
  return engineFound
    ? '/usr/share/doc/clamav-freshclam/copyright and /usr/share/doc/clamav-daemon/copyright'
    : '/usr/share/doc/clamav-freshclam/copyright';
}

function drawUpdater(status) {
  const last = status.last;
  redraw($('updater'), kvList([
    ['last run', last
      ? [when(last.finished_unix), ' ', flag(String(last.outcome).replaceAll('-', ' ').toUpperCase(), last.outcome !== 'failed')]
      : 'never'],
    last && last.summary ? ['said', el('code', {className: 'said'}, updaterLines(last.summary))] : null,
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
  go.disabled = running || pressOf('signatures') !== null;
  fill(go, running ? 'UPDATING…' : 'UPDATE NOW');
}

export async function updateNow() {
  await startJob('signatures', 'update_start', {}, () => syncUpdateButton(sigsWasRunning), sigsTick);
}

// Makes UPDATE NOW work.
export function setUpSignatures() {
  $('u-go').addEventListener('click', action(updateNow));
}
