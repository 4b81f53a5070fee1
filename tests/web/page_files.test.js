// Every file of the page's folder as the test shell serves it: the page's modules load only when
// each is served from the program's own origin with a script type and the content policy.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {test} = require('node:test');
const {makeTree, startShell} = require('./shell_process');

const webDir = path.resolve(__dirname, '..', '..', 'app', 'web');
const policy = "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; " +
  "img-src 'self' data:; connect-src 'self'";
const TYPES = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8'};

test('each page, module and style sheet of the folder is served with its type and the policy', async () => {
  const files = fs.readdirSync(webDir).filter((name) => TYPES[path.extname(name)] !== undefined);
  assert.ok(files.filter((name) => name.endsWith('.js')).length > 1, `the page's modules: ${files}`);
  const tree = makeTree();
  const shell = await startShell(tree, {});
  try {
    for (const name of files) {
      const reply = await fetch(shell.url + name);
      assert.equal(reply.status, 200, name);
      assert.equal(reply.headers.get('content-type'), TYPES[path.extname(name)], name);
      assert.equal(reply.headers.get('content-security-policy'), policy, name);
      // The test shell adds its bridge to the page itself; every other file is served as it is.
      if (name !== 'index.html') assert.equal(await reply.text(), fs.readFileSync(path.join(webDir, name), 'utf8'), name);
    }
  } finally {
    await shell.stop();
    fs.rmSync(tree.root, {recursive: true, force: true});
  }
});
