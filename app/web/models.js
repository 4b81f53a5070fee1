// The MODELS screen: this machine, the catalog with GET and COPY, and the private runtime with
// its START and STOP. It keeps what the screen was last drawn from.
import {action, call, confirmBox, newestCall} from './bridge.js';
import {$, code, dim, el, fill, green, keyed, pathCode, redraw} from './dom.js';
import {aiJobsHeld, aiTick, explainingModel, holdJobButtons, jobButton, startAiJob, syncAiButtons} from './explanations.js';
import {flag, gb, kvList} from './format.js';
import {currentView} from './nav.js';

const FITS = {gpu: ['GPU', 'green'], cpu: ['processor, slow', 'dim'], 'too-big': ['too big', 'pink']};

function fitLabel(fit) {
  const known = FITS[fit];
  return known ? el('span', {className: known[1]}, known[0]) : fit;
}

// What the MODELS screen was last drawn from, and whether the runtime's button was pressed since.
let runtimeShownRunning = false;
let modelsShownBusy = false;
let runtimeHeld = false;
const listModels = newestCall();

// GET, COPY and the runtime's button stay off too while the screen was drawn from a busy listing,
// and the runtime's button from its press until the screen is drawn again.
holdJobButtons((job) => (job !== 'explain' && modelsShownBusy) || (job === 'runtime' && runtimeHeld));

// Lists the models again and draws the screen.
export async function modelsLoad() {
  // A catalog already drawn stays while the new listing comes, so that its buttons stay in place.
  if (!$('models').querySelector('table')) fill($('models'), dim('Checking this machine…'));
  const listing = await listModels('models');
  if (listing === undefined) return; // the screen keeps what it showed
  modelsShownBusy = Boolean(listing.busy);
  runtimeHeld = false;
  drawHardware(listing);
  drawCatalog(listing);
  drawRuntime(listing);
  renderAiProgress(listing);
}

function drawHardware(listing) {
  const hw = listing.hardware || {};
  const gpus = (hw.gpus || []).map((gpu) => gpu.name +
    (gpu.vram_bytes > 0 ? ' ' + gb(gpu.vram_bytes) : gpu.unified ? ' (shares memory)' : ''));
  redraw($('hw'), kvList([
    ['this machine', (hw.cpu || 'processor name not reported') + ' · ' + hw.cores + ' cores · ' + gb(hw.ram_bytes) +
      ' memory' + (hw.apple_silicon ? ' (unified with the GPU)' : '')],
    ['graphics', gpus.length ? gpus.join(', ') : 'none found'],
    ['budget', gb(listing.gpu_budget) + ' on the GPU · ' + gb(listing.cpu_budget) + ' on the processor'],
  ]));
}

function drawCatalog(listing) {
  const installed = listing.installed || [];
  const inYours = listing.in_your_ollama || [];
  const runtimeKnown = Boolean(listing.runtime && listing.runtime.binary);
  const rows = (listing.models || []).map((model) => {
    let here = dim('no');
    if (installed.includes(model.name)) {
      here = green('installed');
    } else if (model.permissive && model.fit !== 'too-big' && runtimeKnown) {
      const copy = inYours.includes(model.name);
      here = jobButton(keyed(el('button', {
        className: 'ghost small', disabled: Boolean(listing.busy) || aiJobsHeld(),
        onclick: action(() => (copy ? copyModel(model) : getModel(model))),
      }, copy ? 'COPY FROM YOUR OLLAMA' : 'GET'), 'get\n' + model.name, 'get'), 'get');
    }
    const picked = model.name === listing.pick;
    return keyed(el('tr', null,
      el('td', null, el('span', {className: 'model-name'}, picked ? green('▸ ') : null, code(model.name)),
        picked ? el('div', {className: 'dim'}, 'our pick for this machine') : null),
      el('td', {className: 'num'}, gb(model.download_bytes)),
      el('td', {className: 'num'}, gb(model.need_bytes)),
      el('td', null, fitLabel(model.fit)),
      el('td', null, model.license, model.permissive ? null : el('div', {className: 'dim'}, 'own terms, never the default')),
      el('td', {className: 'act'}, here)), 'model\n' + model.name);
  });
  redraw($('models'), el('table', null,
    el('thead', null, el('tr', null, ['MODEL', 'DOWNLOAD', 'NEEDS', 'RUNS ON', 'LICENCE', 'HERE'].map((head) => el('th', null, head)))),
    el('tbody', null, rows)));
}

// Whether the catalog drew a GET or COPY button, so that the words under it may point at them.
const offersModels = () => $('models').querySelector('button') !== null;

// What the screen says when no model explains yet: what is missing first, and only controls
// that are drawn.
function noModelYet(runtimeKnown) {
  if (!runtimeKnown) return dim('nothing yet: a model runtime is needed first (see above)');
  if (offersModels()) return dim('no model yet: GET or COPY one above');
  return dim('no model yet: none in the list can be fetched for this machine');
}

function drawRuntime(listing) {
  const runtime = listing.runtime || {};
  runtimeShownRunning = Boolean(runtime.running);
  const installed = listing.installed || [];
  const runtimeKnown = Boolean(runtime.binary);
  redraw($('rt'),
    el('div', {className: 'card-head'},
      el('span', {className: 'card-title'}, 'PRIVATE RUNTIME'),
      el('span', {className: 'rt-state'},
        runtime.binary ? jobButton(keyed(el('button', {className: 'ghost small', disabled: Boolean(listing.busy) || aiJobsHeld(), onclick: action(startStopRuntime)},
          runtime.running ? 'STOP' : 'START'), 'runtime'), 'runtime') : null,
        runtime.running ? el('span', {className: 'state-word green'}, 'RUNNING') : el('span', {className: 'state-word dim'}, 'NOT RUNNING'))),
    el('div', {id: 'ai-progress', hidden: true},
      el('div', {className: 'bar'}, el('div', {className: 'fill'})),
      el('div', {className: 'progress-label dim'})),
    listing.error ? el('p', {className: 'pink'}, listing.error) : null,
    runtimeKnown ? null : el('p', {className: 'pink'},
      'No model runtime is installed, so nothing can explain a detection yet. Brackwen does not bring one: ',
      'install a program speaking the Ollama runtime\'s HTTP interface (Ollama itself, from ollama.com) and make it ',
      'findable as ', code('BRACKWEN_OLLAMA'), ' (the program\'s path), in a ', code('runtime'), ' folder beside the ',
      code('engine'), ' folder, or as ', code('ollama'), ' on the search path; then open MODELS again.'),
    kvList([
      ['runtime', runtime.binary ? [pathCode(runtime.binary), ' ', flag(String(runtime.binary_source).toUpperCase(), runtime.binary_source === 'bundled')]
        : dim('not found in this copy of Brackwen')],
      ['address', code(runtime.url), ' (this machine only)'],
      ['models in', pathCode(runtime.models_dir)],
      ['installed', installed.length ? installed.join(', ') : 'none'],
      ['explains with', explainingModel() ? code(explainingModel()) : noModelYet(runtimeKnown)],
    ]),
    el('p', {className: 'dim'}, offersModels()
      ? 'Nothing downloads unless you click GET. COPY takes a model you already have in your own Ollama, without downloading it again. The runtime stops when Brackwen quits.'
      : 'Nothing downloads by itself. A runtime that Brackwen starts stops when Brackwen quits.'));
}

async function startStopRuntime() {
  // The button reads START or STOP by the last drawing: it stays off until the next one.
  runtimeHeld = true;
  try {
    if (runtimeShownRunning) {
      syncAiButtons();
      await call('ai_stop'); // stopping is no job: it ends before it answers
      aiTick(true);
    } else {
      await startAiJob('ai_start');
    }
  } catch (failure) {
    runtimeHeld = false;
    syncAiButtons();
    throw failure;
  }
  setTimeout(modelsLoad, 1500);
}

async function getModel(model) {
  const yes = await confirmBox('DOWNLOAD MODEL', 'Download ' + model.name + ' (' + gb(model.download_bytes) +
    ') from Ollama\'s model library into Brackwen\'s own folder?', 'DOWNLOAD');
  if (!yes) return;
  await startAiJob('ai_get_model', {model: model.name, copy: false});
}

async function copyModel(model) {
  await startAiJob('ai_get_model', {model: model.name, copy: true});
}

// Draws the local-model job's progress from a listing or a reply of the local-model poll.
function renderAiProgress(state) {
  const progress = $('ai-progress');
  if (!progress) return;
  progress.hidden = !state.busy;
  if (!state.busy) return;
  const share = state.total > 0 ? Math.min(100, (state.done / state.total) * 100) : 0;
  progress.querySelector('.fill').style.width = share.toFixed(1) + '%';
  fill(progress.querySelector('.progress-label'), state.busy,
    state.total > 0 ? ' · ' + gb(state.done) + ' of ' + gb(state.total) : '');
}

// The local-model poll's reply: the job's progress, while MODELS shows.
export function followAiStatus(status) {
  if (currentView() === 'models') renderAiProgress(status);
}

// A local-model job has ended: MODELS, when it shows, is listed again.
export function reloadIfShown() {
  if (currentView() === 'models') modelsLoad();
}
