// The WATCH screen: the switch, the folders watched and what the watch caught.
import {action, call, toast} from './bridge.js';
import {$, dim, el, fill, green, keyed, pathCode, pink, redraw} from './dom.js';
import {detNode, num, plural, when} from './format.js';
import {currentView} from './nav.js';
import {pollCommand, refresh, tell} from './polls.js';

export const watchTick = () => refresh('watch');

// The watch's catches (its `caught` count) that WATCH has shown, and that a toast has told of.
let caughtSeen = 0;
let caughtTold = 0;
let watchShown = {running: false, caught: 0};

// Draws the rail's WATCH pill: the number of catches not seen yet (pink), else ON while the watch
// runs. A catch made while another screen shows is told in a toast too, with the newest file.
export function drawWatchPill(watch) {
  watchShown = watch;
  const caught = Number(watch.caught || 0);
  if (currentView() === 'watch' || caught < caughtSeen) caughtSeen = caught;
  if (caught > caughtTold) {
    const fresh = caught - Math.max(caughtTold, caughtSeen);
    caughtTold = caught;
    if (fresh > 0) tellCatch(watch, fresh);
  }
  const pill = $('nav-watch');
  const unseen = caught - caughtSeen;
  pill.classList.toggle('pink', unseen > 0);
  fill(pill, unseen > 0 ? num(unseen) : watch.running ? 'ON' : '');
  pill.title = unseen > 0 ? plural(unseen, 'file', 'files') + ' caught by the watch; WATCH shows them' : '';
}

function tellCatch(watch, fresh) {
  const newest = (watch.events || [])[0];
  const result = (newest && newest.result) || {};
  const names = (result.detections || []).map((detection) => detection.name);
  let text = 'The watch caught ' + (result.path || 'a file');
  if (names.length) text += ': ' + names[0];
  if (fresh > 1) text += ' (and ' + plural(fresh - 1, 'more file', 'more files') + ')';
  text += result.quarantined ? '. It is in the vault now.' : '. It was left in place; WATCH shows it.';
  toast(text, true);
}

const watchCommand = (command, args) => pollCommand('watch', command, args);

// Draws one reply of the watch poll, or the answer of a change to the watch.
export function renderWatch(status) {
  if (currentView() === 'watch') drawWatchPill({...watchShown, ...status});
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
  tell('watch-switched');
}

async function watchQuarantine() {
  await watchCommand('watch_set', {on: $('w-switch').getAttribute('aria-pressed') === 'true', quarantine: $('w-q').checked});
}

async function watchAddFolder() {
  const folder = await call('pick_folder');
  if (folder === null) return;
  await watchCommand('watch_add_folder', {folder});
}

// Makes the switch, the vault option and ADD FOLDER work.
export function setUpWatch() {
  $('w-switch').addEventListener('click', action(watchSwitch));
  $('w-q').addEventListener('change', action(watchQuarantine));
  $('w-add').addEventListener('click', action(watchAddFolder));
}
