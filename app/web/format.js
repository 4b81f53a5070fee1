// How the page writes figures, times and detections, and the small blocks several screens draw
// with: all of them pure functions of what they are given.
import {dim, el, green, pink} from './dom.js';

// A size: bytes below 1,000, kilobytes below 10^6, then megabytes and, from 10^10, gigabytes.
export function mb(bytes) {
  const n = Number(bytes || 0);
  if (n >= 1e10) return (n / 1e9).toFixed(1) + ' GB';
  if (n < 1e3) return n + ' B';
  if (n < 1e6) return (n / 1e3).toFixed(n >= 1e5 ? 0 : 1) + ' kB';
  return (n / 1e6).toFixed(n >= 1e8 ? 0 : 1) + ' MB';
}

export function gb(bytes) {
  return (Number(bytes || 0) / 1e9).toFixed(1) + ' GB';
}

export function num(value) {
  return Number(value || 0).toLocaleString('en-US');
}

// A line of the backend's with each count in it grouped as `num` writes it: a number of four or
// more digits standing alone, not part of a path, a version, a time or a date.
export function groupCounts(line) {
  return String(line).replace(/(?<![\w./:-])\d{4,}(?![\w./:-])/g, (digits) => num(Number(digits)));
}

export function plural(n, one, many) {
  return num(n) + ' ' + (n === 1 ? one : many);
}

export function when(unix) {
  if (!unix) return 'never';
  return new Date(unix * 1000).toLocaleString();
}

export function slotName(unix) {
  return new Date(unix * 1000).toLocaleString(undefined, {
    weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit',
  });
}

// A time of day in the one clock form the page uses, the locale's (as slotName writes it):
// "18:19" or "06:19 PM".
export function clock(hour, minute) {
  return new Date(2000, 0, 1, hour, minute).toLocaleTimeString(undefined, {hour: '2-digit', minute: '2-digit'});
}

export function two(n) {
  return String(n).padStart(2, '0');
}

export const isSet = (value) => value !== null && value !== undefined;
export const firstWord = (text) => String(text || '').split(' ')[0];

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
export function detNode(detection, withEngine) {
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

// One line on the signatures' load state, as the rail, the status bar and SIGNATURES show it.
export function loadLine(load) {
  if (!load) return null;
  switch (load.state) {
    case 'loading': return dim('loading signatures…');
    case 'no-signatures': return pink('no signatures yet');
    case 'failed': return pink('signatures failed to load');
    default: return green('signatures loaded');
  }
}

export const flag = (text, good) => el('span', {className: good ? 'flag good' : 'flag bad'}, text);
export const kvList = (rows) => el('div', {className: 'kv'},
  rows.filter(Boolean).flatMap(([key, ...value]) => [el('div', {className: 'k'}, key), el('div', {className: 'v'}, value)]));
