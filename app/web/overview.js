// The rail's foot, the rail's pills and the status bar: what the overview poll says of the whole
// program.
import {$, bold, el, fill, green} from './dom.js';
import {firstWord, loadLine, num} from './format.js';
import {drawWatchPill} from './watch.js';

// Draws one reply of the overview poll.
export function drawOverview(ov) {
  const daily = (ov.signatures || []).find((header) => String(header.file).startsWith('daily'));
  const watch = ov.watch || {};
  drawRailFoot(ov, daily, watch);
  drawPills(ov, watch);
  drawStatus(ov, daily, watch);
}

function drawRailFoot(ov, daily, watch) {
  const lines = [el('div', null, loadLine(ov.load))];
  if (daily) {
    const built = String(daily.built || '').split(' ').slice(0, 3).join(' ');
    lines.push(el('div', null, 'daily ', bold(daily.version), ' · built ', built));
  }
  lines.push(el('div', null, 'watch ', watch.running ? green('on') : 'off', ' · vault ', bold(num(ov.vault_items))));
  lines.push(el('div', null, 'engine ', bold(ov.engine ? firstWord(ov.engine.source) : 'not found')));
  fill($('railfoot'), lines);
}

function drawPills(ov, watch) {
  drawWatchPill(watch);
  fill($('nav-vault'), ov.vault_items ? num(ov.vault_items) : '');
  fill($('nav-sigs'), ov.load && ov.load.state === 'no-signatures' ? 'GET' : '');
}

function drawStatus(ov, daily, watch) {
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
