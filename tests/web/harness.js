// Shared helpers of the page tests: a headless Chromium, a watch for page errors and policy
// violations, and a scripted backend for tests that need replies the real one cannot be made to
// give on demand (slow replies, odd reports).
'use strict';

const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {chromium} = require('playwright-core');

const repoRoot = path.resolve(__dirname, '..', '..');
const webDir = path.join(repoRoot, 'app', 'web');
const fontFile = path.join(repoRoot, 'node_modules', '@expo-google-fonts', 'big-shoulders-display',
  'BigShouldersDisplay_700Bold.ttf');
const policy = "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; " +
  "img-src 'self' data:; connect-src 'self'";

// The page's own files, served under their names, and their types.
const PAGE_TYPES = {'.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript'};
const pageFiles = () => fs.readdirSync(webDir).filter((name) => PAGE_TYPES[path.extname(name)] !== undefined);

// Puts what the page's modules export on the page's window, so that a test can call the page's
// own functions by name; every module is the instance the page runs.
async function exposeModules(page) {
  const modules = pageFiles().filter((name) => name.endsWith('.js'));
  const clashes = await page.evaluate(async (names) => {
    const seen = new Set();
    const twice = [];
    for (const name of names) {
      for (const [key, value] of Object.entries(await import('/' + name))) {
        if (seen.has(key)) twice.push(key);
        seen.add(key);
        window[key] = value;
      }
    }
    return twice;
  }, modules);
  assert.deepEqual(clashes, [], 'names exported by more than one module');
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: execFileSync('sh', ['-c', 'command -v chromium']).toString().trim(),
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
}

// Collects every uncaught page error and every content-security-policy violation of a page;
// `check()` fails the test when there was any.
function watchFaults(page) {
  const faults = [];
  page.on('pageerror', (error) => faults.push('page error: ' + error.message));
  page.on('console', (message) => {
    const text = message.text();
    if (/Content Security Policy|Refused to/i.test(text)) faults.push('policy: ' + text);
  });
  return {
    faults,
    check() { assert.deepEqual(faults, [], 'the page reported faults'); },
  };
}

class CommandFailure extends Error {}

function sampleOverview(changes) {
  return {
    version: '0.1.7', os: 'linux', home: '/home/test/.local/share/Hollowmarch/Brackwen',
    load: {state: 'ready', lines: ['hash list: 1 file'], index: null, seconds: 0.1, warnings: []},
    signatures: [], db_dir: '/data/db/clamav', last_update: null, engine: null, updater: null,
    vault_items: 0, watch: {on: false, running: false, folders: []}, updating: false, scanning: false,
    ...changes,
  };
}

function sampleReport(changes) {
  return {
    tool: 'brackwen', version: '0.1.7', started_unix: 1765000000, seconds: 1.25, files_scanned: 12,
    files_skipped: 0, bytes_scanned: 4096, infected: 0, errors: 0, engines: ['hash list: 1 file'],
    results: [], cancelled: false, unreadable_folders: 0, unreadable_samples: [], cloud_only: 0,
    left_out: [], ...changes,
  };
}

// A page served from a made-up origin with the product's policy, whose shell object answers from
// `handlers` (name -> function of the arguments; throw CommandFailure to fail with its text).
// `viewport` defaults to the window's default size.
async function openScriptedPage(browser, handlers, viewport) {
  const context = await browser.newContext({viewport: viewport || SIZES.default});
  const page = await context.newPage();
  const faults = watchFaults(page);
  const calls = [];
  const backend = {
    handlers: {
      overview: () => sampleOverview(),
      scan_status: () => ({running: false, report: null}),
      scan_plan: () => ({roots: ['/home/test/Downloads'], skip: [], notes: ['Files larger than 256 MB are skipped and counted.']}),
      ai_status: () => ({busy: null, done: 0, total: 0, error: null, explained: {}, model: null, runtime_found: false}),
      ...handlers,
    },
    calls,
    count: (name) => calls.filter((entry) => entry.name === name).length,
  };
  await page.exposeFunction('__scriptedInvoke', async (name, args) => {
    calls.push({name, args});
    const handler = backend.handlers[name];
    if (!handler) return {ok: false, error: 'unknown command ' + name};
    try {
      return {ok: true, value: await handler(args)};
    } catch (failure) {
      if (failure instanceof CommandFailure) return {ok: false, error: failure.message};
      throw failure;
    }
  });
  await page.addInitScript(() => {
    window.brackwen = {
      invoke: (name, args) => window.__scriptedInvoke(name, args)
        .then((reply) => (reply.ok ? reply.value : Promise.reject(reply.error))),
    };
  });
  await page.route('http://brackwen.test/**', (route) => {
    const asset = new URL(route.request().url()).pathname;
    const files = {
      '/quill.png': [process.env.QUILL_PNG, 'image/png'],
      '/fonts/BigShoulders-Bold.ttf': [fontFile, 'font/ttf'],
    };
    for (const name of pageFiles()) files['/' + name] = [path.join(webDir, name), PAGE_TYPES[path.extname(name)]];
    const file = files[asset];
    if (!file || !file[0] || !fs.existsSync(file[0])) return route.fulfill({status: 404, body: ''});
    return route.fulfill({
      status: 200,
      headers: {'content-type': file[1], 'content-security-policy': policy},
      body: fs.readFileSync(file[0]),
    });
  });
  await page.goto('http://brackwen.test/index.html');
  return {page, backend, faults, close: () => context.close()};
}

// Opens a scripted page, waits for its first overview, runs `body` with it and fails on any page
// error or policy violation.
async function withScriptedPage(browser, handlers, body, viewport) {
  const opened = await openScriptedPage(browser, handlers, viewport);
  try {
    await opened.page.waitForFunction(() => document.getElementById('railfoot').textContent !== '');
    await exposeModules(opened.page);
    await body(opened);
    opened.faults.check();
  } finally {
    await opened.close();
  }
}

// The window's default and minimum sizes.
const SIZES = {default: {width: 1180, height: 760}, minimum: {width: 940, height: 620}};

// The words under `selector` that the page drew over more than one line: each text node is cut
// at white space (a path's separators end text nodes), and a piece whose characters lie on two
// lines was broken inside. Answers "piece (selector)" texts; empty when nothing is broken.
function brokenWords(page, selector) {
  return page.evaluate((within) => {
    const broken = [];
    for (const root of document.querySelectorAll(within)) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const match of node.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, match.index);
          range.setEnd(node, match.index + match[0].length);
          const tops = new Set([...range.getClientRects()].filter((rect) => rect.width > 0)
            .map((rect) => Math.round(rect.top)));
          if (tops.size > 1) broken.push(`${match[0]} (${within})`);
        }
      }
    }
    return broken;
  }, selector);
}

// Saves the page as it shows now under `name` in the screenshot folder.
async function screenshot(page, name) {
  fs.mkdirSync(process.env.SCREENSHOT_DIR, {recursive: true});
  await page.screenshot({path: path.join(process.env.SCREENSHOT_DIR, name)});
}

// Saves the page as it shows now at the window's default and minimum sizes, under
// "NAME-WIDTHxHEIGHT.png", with `selector`'s element (when given) scrolled into view at each
// size; the page keeps its size afterwards.
async function screenshotsAtBothSizes(page, name, selector) {
  const before = page.viewportSize();
  for (const size of [SIZES.default, SIZES.minimum]) {
    await page.setViewportSize(size);
    if (selector) await page.locator(selector).evaluate((node) => node.scrollIntoView({block: 'start'}));
    await screenshot(page, `${name}-${size.width}x${size.height}.png`);
  }
  await page.setViewportSize(before);
}

// A promise with its resolve function, for replies a test releases when it chooses.
function deferred() {
  let resolve;
  const promise = new Promise((done) => { resolve = done; });
  return {promise, resolve};
}

module.exports = {
  CommandFailure, SIZES, brokenWords, deferred, exposeModules, launchBrowser, openScriptedPage, sampleOverview,
  sampleReport, screenshot, screenshotsAtBothSizes, watchFaults, withScriptedPage,
};
