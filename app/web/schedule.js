// The SCAN screen's schedule card: the schedule's form, its next slot, a slot that waits, and the
// scheduled runs.
import {action, toast} from './bridge.js';
import {$, dim, el, fill, green, keyed, pink, redraw, showUnsaved} from './dom.js';
import {clock, isSet, num, plural, slotName} from './format.js';
import {pollCommand, refresh} from './polls.js';

const DAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const SCHEDULE_FORM_DEFAULT = {
  on: false, every: 'day', weekday: 6, hour: 3, minute: 0, kind: 'quick', quarantine: false, catch_up: true,
};

function schedText(schedule) {
  if (!schedule || !schedule.on) return 'OFF';
  const every = schedule.every === 'week' ? 'EVERY ' + String(DAYS[schedule.weekday] || '').toUpperCase() : 'EVERY DAY';
  return every + ' AT ' + clock(schedule.hour, schedule.minute).toUpperCase() + ' · ' + String(schedule.kind).toUpperCase();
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
    $('s-time').value = clock(schedule.hour, schedule.minute);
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

// The locale's names of the two halves of the day in its 12-hour clock ("AM", "PM"), in lower
// case; the English ones are always understood too.
function dayPeriods() {
  const name = (hour) => (new Intl.DateTimeFormat(undefined, {hour: 'numeric', hourCycle: 'h12'})
    .formatToParts(new Date(2000, 0, 1, hour)).find((part) => part.type === 'dayPeriod') || {value: ''}).value;
  return {am: ['am', 'a.m.', name(9).toLowerCase()], pm: ['pm', 'p.m.', name(21).toLowerCase()]};
}

// The time field's text as hour and minute, null for what is not a time. Read as the user types
// it: hours and minutes with a colon or a dot between them ("18:19", "6.19", seconds dropped) or
// without ("1819", "619", "18"), on the 24-hour clock, or on the 12-hour one when followed by the
// locale's AM or PM (as the field shows times in a 12-hour locale). The empty field is 03:00.
export function parseTime(text) {
  let rest = String(text).trim().toLowerCase();
  if (rest === '') return {hour: 3, minute: 0};
  let half = null;
  const periods = dayPeriods();
  for (const [which, names] of Object.entries(periods)) {
    const name = names.find((candidate) => candidate && rest.endsWith(candidate));
    if (name) {
      half = which;
      rest = rest.slice(0, -name.length).trim();
      break;
    }
  }
  let hour;
  let minute;
  let parts = /^(\d{1,2})[:.](\d{2})(?:[:.](\d{2}))?$/.exec(rest);
  if (parts) {
    if (parts[3] !== undefined && Number(parts[3]) > 59) return null;
    [hour, minute] = [Number(parts[1]), Number(parts[2])];
  } else if ((parts = /^\d{1,4}$/.exec(rest))) {
    const digits = parts[0];
    [hour, minute] = digits.length <= 2 ? [Number(digits), 0] : [Number(digits.slice(0, -2)), Number(digits.slice(-2))];
  } else {
    return null;
  }
  if (minute > 59) return null;
  if (half !== null) {
    if (hour < 1 || hour > 12) return null;
    hour = (hour % 12) + (half === 'pm' ? 12 : 0);
  }
  if (hour > 23) return null;
  return {hour, minute};
}

async function schedSave(on) {
  const field = $('s-time');
  const time = parseTime(field.value);
  if (time === null) {
    toast('The time must be an hour and minute, such as ' + clock(18, 19) + ' or 1819; nothing was saved.', true);
    return;
  }
  // What was typed is shown as the time it was read as.
  field.value = clock(time.hour, time.minute);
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
