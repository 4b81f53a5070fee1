// Explanations by the local model, and the local-model job they share with MODELS: one job at a
// time, started by EXPLAIN, GET, COPY or the runtime's button, and followed by its poll. It keeps
// the job's state and the explanations the backend has.
import {ShownFailure, action, toast} from './bridge.js';
import {el, keyed} from './dom.js';
import {go} from './nav.js';
import {pressOf, refresh, startJob, tell} from './polls.js';

// `started`: a local-model job was accepted since the last poll, so that poll counts as
// following a busy one even when the job ended before it.
const ai = {busy: null, explained: {}, pending: null, runtime: false, model: null, started: false};
let held = () => false;

// The row under a detection's row in the report that shows its explanation, or that one is being
// written; null when there is neither.
export function explainRow(path) {
  const explained = ai.explained[path];
  let content = null;
  if (explained) {
    content = el('div', {className: 'explain'},
      el('div', {className: 'banner'}, explained.banner),
      el('div', {className: 'answer'}, explained.text),
      el('div', {className: 'dim'}, explained.model, ' on this computer · ', Number(explained.seconds || 0).toFixed(1), ' s'));
  } else if (ai.pending === path && ai.busy) {
    content = el('div', {className: 'dim'}, ai.busy, '… The first answer loads the model, which takes a few seconds more.');
  }
  return content ? keyed(el('tr', null, el('td', {colSpan: 3}, content)), 'explained\n' + path) : null;
}

// The EXPLAIN button of the report's row of `path`, or null while no runtime was found.
export function explainButton(path) {
  if (!ai.runtime) return null;
  return jobButton(keyed(el('button', {className: 'ghost small', disabled: aiJobsHeld(), onclick: action(() => explain(path))}, 'EXPLAIN'),
    'explain\n' + path, path), 'explain');
}

async function explain(path) {
  ai.pending = path;
  try {
    await startAiJob('ai_explain', {path});
  } catch (failure) {
    ai.pending = null;
    if (failure instanceof ShownFailure && failure.message.includes('MODELS')) go('models');
    throw failure;
  }
}

// Runs a local-model command that starts a job, then follows the job with the poll.
export async function startAiJob(command, args) {
  await startJob('ai', command, args, syncAiButtons, () => {
    ai.started = true;
    aiTick(true);
  });
}

// Whether the buttons that start a local-model job are off: a job runs, or one was just asked for.
export const aiJobsHeld = () => Boolean(ai.busy) || pressOf('ai') !== null;

// Marks a button that starts a local-model job (`job`: "explain", "get" or "runtime"), so that
// `syncAiButtons` finds it.
export function jobButton(button, job) {
  button.dataset.job = job;
  return button;
}

// Sets the local-model job buttons from the page's state, between two drawings of their screens;
// a button stays off too while the screen that drew it holds it (see `holdJobButtons`).
export function syncAiButtons() {
  for (const button of document.querySelectorAll('button[data-job]')) {
    const job = button.dataset.job;
    button.disabled = aiJobsHeld() || held(job);
  }
}

// Makes `holds(job)` say whether the buttons of that job ("explain", "get" or "runtime") stay off
// apart from a job running or asked for.
export function holdJobButtons(holds) {
  held = holds;
}

export const aiTick = (force) => refresh('ai', force);

// Draws one reply of the local-model poll. A job that has ended shows its error and is told
// ("ai-job-ended").
export function drawAiStatus(status) {
  const wasBusy = ai.busy || ai.started;
  ai.started = false;
  ai.busy = status.busy || null;
  ai.explained = status.explained || {};
  ai.model = status.model || null;
  ai.runtime = Boolean(status.runtime_found);
  syncAiButtons();
  if (wasBusy && !ai.busy) {
    if (status.error) toast(status.error, true);
    ai.pending = null;
    tell('ai-job-ended');
  }
}

// The model that explains, or null before one is installed.
export const explainingModel = () => ai.model;
