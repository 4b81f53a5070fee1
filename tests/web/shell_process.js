// Starts the test-only shell on a free loopback port with a data folder, home and temporary
// folder of its own, and stops it again.
'use strict';

const {spawn} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const {exposeModules, watchFaults} = require('./harness');

const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';

// A fresh tree: home (with Downloads, Desktop, Documents), tmp, and a data folder whose own hash
// list knows the EICAR file, so that signatures count as loaded without any download.
function makeTree() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brackwen-page-'));
  const tree = {
    root,
    home: path.join(root, 'home'),
    tmp: path.join(root, 'tmp'),
    data: path.join(root, 'data'),
  };
  for (const folder of ['Downloads', 'Desktop', 'Documents']) fs.mkdirSync(path.join(tree.home, folder), {recursive: true});
  fs.mkdirSync(tree.tmp, {recursive: true});
  fs.mkdirSync(path.join(tree.data, 'db', 'hashes'), {recursive: true});
  const digest = crypto.createHash('sha256').update(EICAR).digest('hex');
  fs.writeFileSync(path.join(tree.data, 'db', 'hashes', 'page-test.txt'), `${digest} Page.Test.Eicar\n`);
  return tree;
}

// Resolves with {url, stop} once the shell has printed its address. `rulesUrl` is where the
// shell asks for the rule package's latest release.
function startShell(tree, extraEnv, rulesUrl) {
  const env = {
    ...process.env,
    BRACKWEN_HOME: tree.data,
    HOME: tree.home,
    TMPDIR: tree.tmp,
    // No updater and no daemon from the machine: the tests never download anything.
    BRACKWEN_FRESHCLAM: path.join(tree.root, 'no-freshclam'),
    BRACKWEN_CLAMD: path.join(tree.root, 'no-clamd'),
    ...extraEnv,
  };
  // By default the start-up update asks a closed loopback port for the rule package, never the
  // real host.
  const args = ['--port', '0', '--rules-releases-url', rulesUrl || 'http://127.0.0.1:9/latest'];
  const child = spawn(process.env.BRACKWEN_TEST_SHELL, args, {env, stdio: ['ignore', 'pipe', 'pipe']});
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const found = /listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
      if (found) {
        resolve({
          url: found[1],
          output: () => out,
          stop: () => new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.once('exit', done);
            child.kill('SIGTERM');
          }),
        });
      }
    });
    child.once('exit', (code) => reject(new Error(`test shell ended with ${code}: ${errors}`)));
  });
}

// Starts a shell for one test (`prepare` fills its tree first, `env` gives more environment for
// the tree, `rulesUrl` the rule package's releases address), opens the page at `viewport` once
// the signatures are in, runs `body` with {page, tree} and fails on any page error or policy
// violation.
async function withShellPage(browser, {prepare, env, rulesUrl, viewport}, body) {
  const tree = makeTree();
  if (prepare) await prepare(tree);
  const shell = await startShell(tree, env ? env(tree) : {}, rulesUrl);
  const context = await browser.newContext({viewport: viewport || {width: 1180, height: 760}});
  const page = await context.newPage();
  const faults = watchFaults(page);
  try {
    await page.goto(shell.url + 'index.html');
    await page.locator('#railfoot', {hasText: 'signatures loaded'}).waitFor({timeout: 30000});
    await page.locator('#scan-go:enabled').waitFor();
    await exposeModules(page);
    await body({page, tree, shell});
    faults.check();
  } finally {
    await context.close();
    await shell.stop();
    fs.rmSync(tree.root, {recursive: true, force: true});
  }
}

// A loopback HTTP server on a free port answering GET requests from `routes` (path ->
// {type, body}, which the caller may change at any time) and 404 for any other path. Resolves
// with {routes, url(path), close()}.
async function startLoopbackServer(routes) {
  const server = http.createServer((request, response) => {
    const route = routes[new URL(request.url, 'http://127.0.0.1').pathname];
    if (request.method !== 'GET' || !route) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {'content-type': route.type, 'content-length': Buffer.byteLength(route.body)}).end(route.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    routes,
    url: (where) => `http://127.0.0.1:${server.address().port}${where}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// A loopback port that was free a moment ago, for a program that wants a port number given.
async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const {port} = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

module.exports = {EICAR, freePort, makeTree, startLoopbackServer, startShell, withShellPage};
