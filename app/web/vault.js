// The VAULT screen: what the vault holds, newest first, with RESTORE and DELETE.
import {action, call, confirmBox, newestCall, toast} from './bridge.js';
import {$, el, keyed, pathCode, redraw} from './dom.js';
import {detNode, num, when} from './format.js';
import {tell} from './polls.js';

const listVault = newestCall();

// Lists the vault again and draws it.
export async function vaultLoad() {
  const list = await listVault('vault_list');
  if (list === undefined) return; // the screen keeps its last drawing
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
  if (!await confirmBox('RESTORE FILE', 'Put ' + item.original_path + ' back where it was? It was moved here because of a detection. Restore never overwrites a file that is there now.', 'RESTORE')) return;
  const path = await vaultCommand(button, 'vault_restore', item.id);
  toast('Restored to ' + path);
  vaultLoad();
  tell('vault-changed');
}

async function deleteItem(button, item) {
  if (!await confirmBox('DELETE FOR GOOD', 'Delete ' + item.original_path + ' from the vault? This cannot be undone.', 'DELETE', {danger: true})) return;
  const path = await vaultCommand(button, 'vault_delete', item.id);
  toast('Deleted for good');
  vaultLoad();
  tell('vault-deleted', path);
  tell('vault-changed');
}
