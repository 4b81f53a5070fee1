// The SCAN screen's schedule card: the schedule's form, its next slot, a slot that waits, and the
// scheduled runs.
import {action, toast} from './bridge.js';
import {$, dim, el, fill, green, keyed, pink, redraw, showUnsaved} from './dom.js';
import {isSet, num, plural, slotName, two} from './format.js';
import {pollCommand, refresh} from './polls.js';

const DAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const SCHEDULE_FORM_DEFAULT = {
  on: false, every: 'day', weekday: 6, hour: 3, minute: 0, kind: 'quick', quarantine: false, catch_up: true,
};

function schedText(schedule) {
  if (!schedule || !schedule.on) return 'OFF';
  const every = schedule.every === 'week' ? 'EVERY ' + String(DAYS[schedule.weekday] || '').toUpperCase() : 'EVERY DAY';
  return every + ' AT ' + two(schedule.hour) + ':' + two(schedule.minute) + ' · ' + String(schedule.kind).toUpperCase();
}

export const schedTick = () => refresh('schedule');

// Draws one reply of the schedule poll, or the answer of a change to the schedule.
export function renderSched(status) {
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
  showUnsaved($('s-unsaved'), status.unsaved);
  const runs = status.runs || [];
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
export function parseTime(text) {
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
  await pollCommand('schedule', 'schedule_set', {schedule: {
    on, every: $('s-every').value, weekday: Number($('s-day').value), hour: time.hour, minute: time.minute,
    kind: $('s-kind').value, quarantine: $('s-q').checked, catch_up: $('s-catch').checked,
  }});
}

function onScheduleChange() {
  $('s-day').hidden = $('s-every').value !== 'week';
  return schedSave($('s-switch').getAttribute('aria-pressed') === 'true');
}

// Makes the card's switch and fields save the schedule.
export function setUpSchedule() {
  $('s-switch').addEventListener('click', action(() => schedSave($('s-switch').getAttribute('aria-pressed') !== 'true')));
  for (const id of ['s-every', 's-day', 's-time', 's-kind', 's-catch', 's-q']) {
    $(id).addEventListener('change', action(onScheduleChange));
  }
}
