'use strict';
// Every snippet a user copies runs as it stands: each ```js (CommonJS) and ```mjs (ES module)
// block of the README, and every script of examples/, against a local broker. A script that
// serves until Ctrl-C gets SIGINT once it is running and must then end by itself.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');

const { tempHome } = require('./support/home');
const { startLocalBroker } = require('../../lib/testing');
const { ROOT, packageSandbox, run } = require('./support/sandbox');

const TSC = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');
const RUN_TIMEOUT_MS = 90000;

let broker;
let sandbox;

before(async () => {
  broker = await startLocalBroker({
    brokers: 1,
    topics: [
      { name: 'MyTopic', readQueues: 2 },
      { name: 'ExampleTopic', readQueues: 2 },
    ],
  });
  sandbox = packageSandbox();
});

after(async () => {
  await broker?.stop();
});

function snippets(markdown) {
  return [...markdown.matchAll(/^```(js|mjs)\n([\s\S]*?)^```$/gm)].map((m, i) => ({ ext: m[1], source: m[2], index: i + 1 }));
}

// Runs a script with its own HOME and the local broker in NAMESRV_ADDR; a script that waits
// for Ctrl-C is interrupted once it says it is running.
async function runScript(args, { cwd, servesUntilInterrupted }) {
  let interrupted = false;
  const result = await run(process.execPath, args, {
    cwd,
    env: { HOME: tempHome('ostrevia-js-example-'), NAMESRV_ADDR: broker.nameServer },
    timeoutMs: RUN_TIMEOUT_MS,
    onStdout: (text, child) => {
      if (servesUntilInterrupted && !interrupted && /Ctrl-C/.test(text)) {
        interrupted = true;
        child.kill('SIGINT');
      }
    },
  });
  if (servesUntilInterrupted) assert.ok(interrupted, `never said it was running: ${result.stdout}${result.stderr}`);
  return result;
}

const servesUntilInterrupted = (source) => /process\.once\('SIGINT'/.test(source);

// The repository's README and the one the package ships (tools/package/prepack.sh puts it in).
test('every README snippet runs as pasted', async (t) => {
  for (const readme of ['README.md', 'tools/package/README.md']) {
    const blocks = snippets(fs.readFileSync(path.join(ROOT, readme), 'utf8'));
    assert.ok(blocks.length >= 3, `the ${readme} snippets were not found`);
    const prefix = readme === 'README.md' ? 'readme' : 'package-readme';
    for (const block of blocks) {
      await t.test(`${readme} snippet ${block.index} (.${block.ext})`, async () => {
        const file = path.join(sandbox, `${prefix}-${block.index}.${block.ext}`);
        fs.writeFileSync(file, block.source);
        const { code, signal, stdout, stderr } = await runScript([file], {
          cwd: sandbox,
          servesUntilInterrupted: servesUntilInterrupted(block.source),
        });
        assert.equal(code, 0, `exit ${code ?? signal}\n${stdout}\n${stderr}`);
        assert.equal(stderr, '');
      });
    }
  }
});

test('every example script runs', async (t) => {
  const scripts = fs
    .readdirSync(path.join(ROOT, 'examples'))
    .filter((name) => /\.(js|mjs)$/.test(name));
  const expected = {
    'producer.js': /sent #10: status=0/,
    'send-and-receive.js': /sent and received 10 messages/,
    'consumer.js': /shut down/,
    'trace-context.js': /trace context carried for 3 messages/,
  };
  for (const name of scripts) {
    await t.test(name, async () => {
      const file = path.join(ROOT, 'examples', name);
      const source = fs.readFileSync(file, 'utf8');
      // A module of application code (it exports something) is loaded; a test file is run by the test runner.
      const library = /module\.exports/.test(source);
      const args = name.endsWith('.test.js') ? ['--test', file] : library ? ['-e', `require(${JSON.stringify(file)})`] : [file];
      const { code, signal, stdout, stderr } = await runScript(args, {
        cwd: path.join(ROOT, 'examples'),
        servesUntilInterrupted: servesUntilInterrupted(source),
      });
      assert.equal(code, 0, `exit ${code ?? signal}\n${stdout}\n${stderr}`);
      if (expected[name]) assert.match(stdout, expected[name]);
    });
  }
});

test('the typed example compiles to a program that runs', async () => {
  // Compiled where an application would have it, with the package in its node_modules.
  const project = path.join(sandbox, 'typed');
  const out = path.join(project, 'out');
  fs.mkdirSync(project);
  for (const file of ['typed.ts', 'tsconfig.json']) fs.copyFileSync(path.join(ROOT, 'examples', file), path.join(project, file));
  const compiled = await run(process.execPath, [TSC, '-p', project, '--noEmit', 'false', '--outDir', out]);
  assert.equal(compiled.code, 0, compiled.stdout + compiled.stderr);
  const { code, stdout, stderr } = await runScript([path.join(out, 'typed.js')], { cwd: sandbox });
  assert.equal(code, 0, stdout + stderr);
  assert.match(stdout, /send before start refused \(shut-down, retriable: false\)/);
  assert.match(stdout, /callback status is SEND_OK: true/);
  assert.match(stdout, /typed example done/);
});
