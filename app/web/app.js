// Brackwen's page: its polls, what each part needs from another, and the start. Everything the
// page knows comes from the backend's commands, which it polls: the backend never pushes. Each
// screen is a module of its own that keeps its own state and draws only its own part of the page;
// what one needs from another comes through the subscriptions below. The one part two screens
// share is the local-model job (explanations.js), whose buttons the report and MODELS both draw.
//
// A new screen is a module of its own beside these (its state, its drawing, its `setUp…` for the
// buttons it owns), a <section> and a rail button in index.html, its name in nav.js's list, and an
// `onShow` line here; a new poll is an entry of the table below, with its draw function exported
// by the module that shows it.
import {aiTick, drawAiStatus} from './explanations.js';
import * as models from './models.js';
import {onShow, setUpNavigation} from './nav.js';
import {drawOverview} from './overview.js';
import {declarePolls, refresh, subscribe} from './polls.js';
import * as scan from './scan.js';
import {renderSched, setUpSchedule} from './schedule.js';
import * as signatures from './signatures.js';
import {vaultLoad} from './vault.js';
import {renderWatch, setUpWatch, watchTick} from './watch.js';

// Every poll of the page: the command it asks, what draws the reply, and when it asks again, by
// the reply and the screen on show (null: not until something asks it).
declarePolls({
  overview: {command: 'overview', draw: drawOverview, steady: 2500},
  scan: {
    command: 'scan_status', draw: scan.drawScanStatus,
    every: (status, view) => (status.running ? (view === 'scan' ? 400 : 1500) : null),
  },
  // `force`: keeps polling once even when no job runs, for a job that was just asked for.
  ai: {command: 'ai_status', draw: drawAiStatus, every: (status, view, force) => (status.busy || force ? 700 : null)},
  schedule: {command: 'schedule_status', draw: renderSched, every: (status, view) => (view === 'scan' ? 5000 : 30000)},
  watch: {command: 'watch_status', draw: renderWatch, every: (status, view) => (view === 'watch' ? 1000 : null)},
  signatures: {
    command: 'update_status', draw: signatures.drawUpdateStatus,
    every: (status, view) => (status.running ? 500 : view === 'sigs' ? 2500 : null),
  },
});

// What one part needs from another.
subscribe('overview', scan.followOverview); // whether a scan may start; a scheduled scan that runs
subscribe('overview', signatures.noteSystem);
subscribe('scan-started', () => aiTick(false));
subscribe('scan-ended', () => refresh('schedule')); // its run, or the slot that waited, is done
subscribe('schedule', scan.followSchedule); // a scheduled run the report has not shown yet
subscribe('ai', scan.redrawExplanations);
subscribe('ai', models.followAiStatus);
subscribe('ai-job-ended', models.reloadIfShown);
// The rail, the pills and the status bar show the signatures, the vault's count and the watch.
subscribe('update-ended', () => refresh('overview'));
subscribe('vault-changed', () => refresh('overview'));
// The report's marks follow a restore or a delete (the backend takes the item's mark off).
subscribe('vault-changed', scan.scanTick);
subscribe('vault-deleted', scan.noteDeleted);
subscribe('watch-switched', () => refresh('overview'));

// What showing each screen refreshes.
onShow('scan', scan.scanShown);
onShow('watch', watchTick);
onShow('vault', vaultLoad);
onShow('sigs', signatures.sigsTick);
onShow('models', () => { models.modelsLoad(); aiTick(false); });

setUpNavigation();
scan.setUpScan();
setUpSchedule();
setUpWatch();
signatures.setUpSignatures();

refresh('overview');
scan.showPlan();
scan.scanTick();
aiTick(false);
refresh('schedule');
