// Which screen shows, moving between them by the rail or the number keys, and the SCAN screen's
// Enter and Esc. What showing a screen refreshes is the screens' own business, given by `onShow`.
import {$} from './dom.js';

const SCREENS = ['scan', 'watch', 'vault', 'sigs', 'models'];

let view = 'scan';
const shown = {};

// The screen on show: "scan", "watch", "vault", "sigs" or "models".
export const currentView = () => view;

// Runs `refresh` each time `screen` is brought to show.
export function onShow(screen, refresh) {
  shown[screen] = refresh;
}

export function go(screen) {
  view = screen;
  for (const button of document.querySelectorAll('.nav button')) {
    button.classList.toggle('on', button.dataset.screen === screen);
  }
  for (const name of SCREENS) $('v-' + name).classList.toggle('on', name === screen);
  const refresh = shown[screen];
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

// Makes the rail's buttons and the keys move between the screens.
export function setUpNavigation() {
  for (const button of document.querySelectorAll('.nav button')) {
    button.addEventListener('click', () => go(button.dataset.screen));
  }
  document.addEventListener('keydown', onKey);
}
