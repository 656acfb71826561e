'use strict';
// The package as an application sees it: both module forms, declarations that match what the
// module exports and reject wrong use, constants equal to the C interface's, the tarball's
// file list, the error of an install without its addon, and the local broker launcher.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { EventEmitter } = require('events');

require('./support/home').useTempHome();
const { ROOT, packageSandbox, run } = require('./support/sandbox');

const TSC = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');
const ts = require('typescript');

test('import and require give the same classes and constants', async () => {
  const cjs = require('ostrevia');
  const testing = require('ostrevia/testing');
  const script = `
    import * as ostrevia from 'ostrevia';
    import ostreviaDefault, { Producer } from 'ostrevia';
    import * as testing from 'ostrevia/testing';
    import { createRequire } from 'node:module';
    const require = createRequire(import.meta.url);
    const cjs = require('ostrevia');
    const cjsTesting = require('ostrevia/testing');
    const same = (esm, cjs) => Object.keys(cjs).every((k) => esm[k] === cjs[k]);
    console.log(JSON.stringify({
      names: Object.keys(ostrevia).filter((k) => k !== 'default').sort(),
      testingNames: Object.keys(testing).filter((k) => k !== 'default').sort(),
      same: same(ostrevia, cjs) && same(testing, cjsTesting) && ostreviaDefault === cjs && Producer === cjs.Producer,
    }));`;
  const sandbox = packageSandbox();
  const { code, stdout, stderr } = await run(process.execPath, ['--input-type=module', '-e', script], { cwd: sandbox });
  assert.equal(code, 0, stderr);
  const result = JSON.parse(stdout);
  assert.deepEqual(result.names, Object.keys(cjs).sort());
  assert.deepEqual(result.testingNames, Object.keys(testing).sort());
  assert.equal(result.same, true);
});

// The names a declaration file exports as values, and the members of its interfaces.
function declarations(file) {
  const program = ts.createProgram([file], { strict: true, noEmit: true, typeRoots: [path.join(ROOT, 'node_modules', '@types')] });
  const checker = program.getTypeChecker();
  const moduleSymbol = checker.getSymbolAtLocation(program.getSourceFile(file));
  const values = [];
  const members = {};
  for (const symbol of checker.getExportsOfModule(moduleSymbol)) {
    if (symbol.flags & ts.SymbolFlags.Value) values.push(symbol.name);
    if (symbol.flags & (ts.SymbolFlags.Interface | ts.SymbolFlags.Class)) {
      // A member named by a well-known symbol ("__@asyncIterator@23") as "Symbol.asyncIterator".
      members[symbol.name] = checker.getDeclaredTypeOfSymbol(symbol).getProperties()
        .map((p) => p.name.replace(/^__@(\w+)@\d+$/, 'Symbol.$1'));
    }
  }
  return { values: values.sort(), members };
}

test('the declarations name every export and every method, and nothing that is not there', () => {
  const cases = [
    { file: 'index.d.ts', module: require('ostrevia'), classes: ['Producer', 'PushConsumer', 'ConsumerAck'] },
    { file: 'testing.d.ts', module: require('ostrevia/testing'), classes: ['LocalBroker'] },
  ];
  for (const c of cases) {
    const declared = declarations(path.join(ROOT, c.file));
    assert.deepEqual(declared.values, Object.keys(c.module).sort(), c.file);
    for (const name of c.classes) {
      // The methods of the prototype chain (an EventEmitter's included), as the declared
      // interface names them with what it extends; symbol-keyed ones by their description.
      const methods = new Set();
      for (let proto = c.module[name].prototype; proto && proto !== Object.prototype; proto = Object.getPrototypeOf(proto)) {
        for (const m of Object.getOwnPropertyNames(proto)) {
          if (m !== 'constructor' && !m.startsWith('_') && typeof proto[m] === 'function') methods.add(m);
        }
        for (const symbol of Object.getOwnPropertySymbols(proto)) {
          if (typeof proto[symbol] === 'function') methods.add(symbol.description);
        }
      }
      // EventEmitter's typings declare its optional rejection hook, which no emitter here defines.
      const declaredMethods = declared.members[name].filter(
        (m) => !['nameServer', 'brokers', 'addressService', 'pid', 'exited'].includes(m) && m !== 'Symbol.captureRejectionSymbol',
      );
      if (declared.members[name].includes('on')) assert.ok(c.module[name].prototype instanceof EventEmitter, name);
      assert.deepEqual(declaredMethods.sort(), [...methods].sort(), `${c.file} ${name}`);
    }
  }
  // Constant values as declared: the literal types of SendStatus and LogLevel.
  const source = fs.readFileSync(path.join(ROOT, 'index.d.ts'), 'utf8');
  const ostrevia = require('ostrevia');
  for (const group of ['SendStatus', 'LogLevel']) {
    const block = source.slice(source.indexOf(`const ${group}:`), source.indexOf('}>', source.indexOf(`const ${group}:`)));
    const declared = Object.fromEntries([...block.matchAll(/(\w+): (\d+);/g)].map((m) => [m[1], Number(m[2])]));
    assert.deepEqual(declared, { ...ostrevia[group] }, group);
  }
});

test('the send status and log level constants are the C interface values', () => {
  const { SendStatus, LogLevel, SEND_OK, SEND_FLUSH_DISK_TIMEOUT, SEND_FLUSH_SLAVE_TIMEOUT, SEND_SLAVE_NOT_AVAILABLE } =
    require('ostrevia');
  const enumValues = (header, prefix) =>
    Object.fromEntries(
      [...fs.readFileSync(path.join(ROOT, 'include', 'c', header), 'utf8').matchAll(new RegExp(`${prefix}(\\w+) = (\\d+)`, 'g'))]
        .filter((m) => m[1] !== 'LEVEL_NUM')
        .map((m) => [m[1], Number(m[2])]),
    );
  assert.deepEqual({ ...SendStatus }, enumValues('CSendResult.h', 'E_'));
  assert.deepEqual({ ...LogLevel }, enumValues('CCommon.h', 'E_LOG_LEVEL_'));
  assert.deepEqual(
    [SEND_OK, SEND_FLUSH_DISK_TIMEOUT, SEND_FLUSH_SLAVE_TIMEOUT, SEND_SLAVE_NOT_AVAILABLE],
    [0, 1, 2, 3],
  );
  assert.ok(Object.isFrozen(SendStatus) && Object.isFrozen(LogLevel));
});

test('the typed example compiles under tsc --strict', async () => {
  const { code, stdout, stderr } = await run(process.execPath, [TSC, '-p', path.join(ROOT, 'examples')]);
  assert.equal(code, 0, stdout + stderr);
});

test('the declarations refuse wrong use', async () => {
  const sandbox = packageSandbox();
  const prelude = `import { Producer, PushConsumer, ConsumerAck } from 'ostrevia';
import { startLocalBroker } from 'ostrevia/testing';
const p = new Producer('g', null, { nameServer: '127.0.0.1:9876' });
const c = new PushConsumer('g', null, {});
void p; void c; void ConsumerAck; void startLocalBroker;
`;
  const cases = [
    { name: 'well typed', code: `p.send('T', Buffer.alloc(1), { tags: 'a' }, (err, status) => void [err?.code, err?.cause, status]);`, ok: true },
    {
      name: 'send errors and maxInFlight well typed',
      code: `new Producer('g', null, { maxInFlight: 64 });
p.send('T', 'b', {}, (err) => { if (err) { const r: 'timeout' | 'broker-refused' | 'connect-failed' | 'connection-lost' | 'no-route' | 'shut-down' | 'invalid' = err.reason;
  const again: boolean = err.retriable; const code: number = err.code; const broker: number | undefined = err.cause?.code; void [r, again, code, broker]; } });
p.send('T', 'b').catch((e: unknown) => void (e as import('ostrevia').SendError).reason);`,
      ok: true,
    },
    { name: 'maxInFlight as a string', code: `new Producer('g', null, { maxInFlight: '16' });` },
    { name: 'a reason that does not exist', code: `p.send('T', 'b', {}, (err) => { if (err && err.reason === 'busy') void err; });` },
    { name: 'body of another type', code: `p.send('T', 42);` },
    { name: 'option of another type', code: `new Producer('g', null, { sendMessageTimeout: '3000' });` },
    { name: 'unknown option', code: `new Producer('g', null, { nameServers: 'x' });` },
    { name: 'Promise result used as a status number', code: `p.send('T', 'b').then((r) => { const s: number = r; void s; });` },
    { name: 'listener that takes a string', code: `c.setListener((m: string) => void m);` },
    { name: 'message field that does not exist', code: `c.setListener((m) => void m.offset);` },
    {
      name: 'metadata and send properties well typed',
      code: `c.setListener((m, ack) => { const n: number = m.queueOffset + m.queueId + m.reconsumeTimes + m.bornTimestamp + m.storeTimestamp + m.delayTimeLevel;
  const h: string = m.bornHost + m.storeHost; const t: string | undefined = m.properties['traceparent']; void [n, h, t]; ack.done(); });
p.send('T', 'b', { properties: { traceparent: 'x' }, delayTimeLevel: 3 });
p.send('T', 'b', { properties: null });`,
      ok: true,
    },
    { name: 'metadata written to', code: `c.setListener((m) => { m.queueOffset = 1; });` },
    { name: 'properties written to', code: `c.setListener((m) => { m.properties['a'] = 'b'; });` },
    { name: 'a property value of another type', code: `p.send('T', 'b', { properties: { a: 1 } });` },
    { name: 'delayTimeLevel as a string', code: `p.send('T', 'b', { delayTimeLevel: '3' });` },
    {
      name: 'consumer choices, pause and iteration well typed',
      code: `const d = new PushConsumer('g', null, { messageModel: 'broadcasting', consumeFromWhere: 'timestamp', consumeTimestamp: new Date() });
new PushConsumer('g', null, { consumeFromWhere: 'timestamp', consumeTimestamp: 1700000000000 });
const none: void = d.pause(); d.resume(); void none;
(async () => { for await (const m of d) { const b: string = m.body; const r: number = m.reconsumeTimes; void [b, r]; break; } })();`,
      ok: true,
    },
    { name: 'consumeFromWhere of another name', code: `new PushConsumer('g', null, { consumeFromWhere: 'oldest' });` },
    {
      name: 'loggers well typed',
      code: `import('ostrevia').then(({ setLogger }) => { setLogger(console); setLogger({ error() {}, warn() {}, info() {}, debug() {} }); setLogger(null); });`,
      ok: true,
    },
    { name: 'a logger without debug', code: `import('ostrevia').then(({ setLogger }) => setLogger({ error() {}, warn() {}, info() {} }));` },
    { name: 'a statistics field that does not exist', code: `void c.stats().queues[0].offset;` },
    { name: 'a lag used as a sure number', code: `const n: number = c.stats().queues[0].lag; void n;` },
    { name: 'messageModel as a number', code: `new PushConsumer('g', null, { messageModel: 0 });` },
    { name: 'consumeTimestamp as a string', code: `new PushConsumer('g', null, { consumeTimestamp: '2024-01-01' });` },
    {
      name: 'async listener, consumeTimeout and error events well typed',
      code: `const t = new PushConsumer('g', null, { consumeTimeout: 30000 });
t.setListener(async (m, ack) => { if (m.reconsumeTimes > 2) ack.done(false); });
t.setListener((m, ack) => ack.done(true));
t.on('error', (err) => { if (err.code === 'ERR_QUEUE_BLOCKED') { const r: string = err.reason; const o: number | null = err.offset; void [r, o, err.queue.topic, err.since]; return; } const code: 'ERR_LISTENER_REJECTED' | 'ERR_CONSUME_TIMEOUT' = err.code; const q: number = err.queueId + err.queueOffset; void [code, q, err.msgId, err.topic, err.cause]; });
t.on('rebalance', ({ added, removed }) => { const n: number = added.length + removed.length + added[0].queueId; void n; });
t.on('paused', () => {}).on('resumed', () => {});
const s = t.stats(); const lag: number | null = s.queues[0].lag; const blocked: string | undefined = s.queues[0].blocked?.reason; void [lag, blocked, s.totals.consumed];
const ps = p.stats(); const p99: number = ps.brokers[0].p99 + ps.succeeded; void p99;
t.once('other', (a: number, b: string) => void [a, b]).off('other', () => {});
p.on('anything', () => {}); const ee: import('node:events').EventEmitter = t; void ee;`,
      ok: true,
    },
    { name: 'consumeTimeout as a string', code: `new PushConsumer('g', null, { consumeTimeout: '1000' });` },
    // A concise listener whose value is not a Promise is a listener that answers through done.
    { name: 'a concise listener returning a value', code: `const acks: unknown[] = []; c.setListener((m, ack) => acks.push(ack));`, ok: true },
    { name: 'done with a string', code: `c.setListener((m, ack) => ack.done('yes'));` },
    { name: "the 'error' code used as a number", code: `c.on('error', (err) => { const n: number = err.code; void n; });` },
    { name: 'fault of an unknown kind', code: `startLocalBroker().then((b) => b.fault('broker-a', 10, { kind: 'slow' }));` },
    {
      name: 'local broker well typed',
      code: `startLocalBroker({ brokers: [{ name: 'a', port: 0 }, 'b'], nameServerPort: 0, delayScale: 0.001, addressService: 0 })
  .then(async (b) => { const e = await b.kill(); const n: number | null = e.code; void [n, e.stderr.length]; return b.relaunch(); })
  .then((again) => again.exited.then((e) => void e.signal));`,
      ok: true,
    },
    { name: 'broker without a name', code: `startLocalBroker({ brokers: [{ port: 4000 }] });` },
    { name: 'delayScale as a string', code: `startLocalBroker({ delayScale: '0.001' });` },
  ];
  // One compiler run for every case: each file's errors are reported under its name.
  const files = cases.map((c, i) => {
    const file = `case${i}.ts`;
    fs.writeFileSync(path.join(sandbox, file), prelude + c.code + '\n');
    return file;
  });
  const { stdout } = await run(
    process.execPath,
    [TSC, '--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution', 'nodenext', '--types', 'node', ...files],
    { cwd: sandbox },
  );
  cases.forEach((c, i) => {
    const errors = stdout.split('\n').filter((line) => line.startsWith(`${files[i]}(`));
    if (c.ok) assert.deepEqual(errors, [], c.name);
    else assert.ok(errors.length > 0, `${c.name} compiled`);
  });
});

test('the tarball holds what the build needs and no tests, benchmarks, CI files or build output', async () => {
  const { code, stdout, stderr } = await run('npm', ['pack', '--dry-run', '--json', '--ignore-scripts']);
  assert.equal(code, 0, stderr);
  const files = JSON.parse(stdout)[0].files.map((f) => f.path);
  const required = [
    'package.json', 'LICENSE', 'README.md', 'index.d.ts', 'testing.d.ts', 'CMakeLists.txt',
    'lib/index.js', 'lib/index.mjs', 'lib/iteration.js', 'lib/testing.js', 'lib/testing.mjs', 'bin/ostrevia-local-broker.js',
    'tools/install.js', 'tools/build-addon.sh', 'tools/install-deps.sh', 'tools/local-broker/CMakeLists.txt', 'lib/native.js',
    'tools/local-broker/LocalCluster.h', 'tools/local-broker/src/main.cpp', 'docs/API.md',
    'examples/typed.ts', 'examples/send-with-retry.test.js', 'include/c/CProducer.h', 'binding/Producer.cpp',
  ];
  for (const file of required) assert.ok(files.includes(file), `missing ${file}`);
  // Every source the CMake build globs.
  for (const dir of ['src', 'binding', 'tools/local-broker/src']) {
    const walk = (d) => fs.readdirSync(path.join(ROOT, d), { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? walk(path.join(d, e.name)) : [path.join(d, e.name)]);
    for (const file of walk(dir)) assert.ok(files.includes(file), `missing ${file}`);
  }
  // prebuilt/ is made by the prepack step, which --ignore-scripts skips; its README template and
  // scripts stay out of the package.
  const unwanted = files.filter((f) => /^(tests|bench|\.ci|build|node_modules|\.github|prebuilt|tools\/package)\//.test(f) || f.endsWith('.node'));
  assert.deepEqual(unwanted, []);
});

test('the licence file is the Apache 2.0 text the package declares', () => {
  const pkg = require('../../package.json');
  assert.equal(pkg.license, 'Apache-2.0');
  const text = fs.readFileSync(path.join(ROOT, 'LICENSE'), 'utf8');
  assert.match(text, /Apache License\s+Version 2\.0, January 2004/);
  assert.match(text, /END OF TERMS AND CONDITIONS/);
});

test('an install without its addon says how to build it', async () => {
  // A package installed with --ignore-scripts: the JavaScript is there, build/ is not.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-noaddon-'));
  try {
    fs.cpSync(path.join(ROOT, 'lib'), path.join(dir, 'lib'), { recursive: true });
    fs.copyFileSync(path.join(ROOT, 'package.json'), path.join(dir, 'package.json'));
    const cases = [
      { name: 'require', args: ['-e', `require(${JSON.stringify(dir)})`] },
      { name: 'import', args: ['--input-type=module', '-e', `await import(${JSON.stringify(path.join(dir, 'lib', 'index.mjs'))})`] },
    ];
    for (const c of cases) {
      const { code, stderr } = await run(process.execPath, c.args);
      assert.notEqual(code, 0, c.name);
      assert.match(stderr, /not built/, c.name);
      assert.match(stderr, /npm rebuild ostrevia/, c.name);
      assert.match(stderr, /tools\/build-addon\.sh/, c.name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('npx ostrevia-local-broker --help lists every flag the broker documentation lists', async () => {
  const doc = fs.readFileSync(path.join(ROOT, 'docs', 'LOCAL_BROKER.md'), 'utf8');
  const table = doc.slice(doc.indexOf('| Flag |'), doc.indexOf('Commands with `--stdin`'));
  const flags = [...new Set([...table.matchAll(/`(--[a-z-]+)/g)].map((m) => m[1]))];
  assert.ok(flags.length >= 10, 'the flag table was not found');
  const { code, stdout } = await run(process.execPath, [path.join(ROOT, 'bin', 'ostrevia-local-broker.js'), '--help']);
  assert.equal(code, 0);
  const missing = flags.filter((flag) => !stdout.includes(flag));
  assert.deepEqual(missing, []);
  assert.match(stdout, /usage: ostrevia-local-broker/);
});

test('the launcher without a built broker says how to build it', async () => {
  const { code, stderr } = await run(process.execPath, [path.join(ROOT, 'bin', 'ostrevia-local-broker.js')], {
    env: { OSTREVIA_LOCAL_BROKER: path.join(os.tmpdir(), 'no-such-broker') },
  });
  assert.equal(code, 1);
  assert.match(stderr, /npm rebuild ostrevia/);
});

test('the launcher passes the exit status and stops the broker with itself', async () => {
  const cases = [
    { name: 'bad flag', args: ['--no-such-flag'], signal: null, code: 2 },
    { name: 'SIGTERM', args: [], signal: 'SIGTERM', code: 0 },
    { name: 'SIGINT', args: [], signal: 'SIGINT', code: 0 },
  ];
  for (const c of cases) {
    let sent = false;
    const result = await run(process.execPath, [path.join(ROOT, 'bin', 'ostrevia-local-broker.js'), ...c.args], {
      timeoutMs: 20000,
      onStdout: (text, child) => {
        if (c.signal && !sent && text.includes('"nameServer"')) {
          sent = true;
          child.kill(c.signal);
        }
      },
    });
    assert.equal(result.code, c.code, `${c.name}: ${result.stderr}`);
  }
});

test('the addon build names every missing dependency at once, with its Debian package', async () => {
  // PATH holds only the tools each case keeps; PKG_CONFIG_LIBDIR pointing at nothing hides every
  // library that pkg-config finds.
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-path-'));
  const which = (tool) => require('child_process').execFileSync('bash', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).trim();
  const withTools = (name, tools) => {
    const dir = path.join(bin, name);
    fs.mkdirSync(dir);
    for (const tool of ['dirname', 'sed', 'node', ...tools]) fs.symlinkSync(which(tool), path.join(dir, tool));
    return dir;
  };
  const noLibraries = { PKG_CONFIG_LIBDIR: path.join(bin, 'none') };
  const tools = { missing: ['cmake', 'pkg-config', 'a C++ compiler', 'make'], packages: ['cmake', 'pkg-config', 'build-essential'] };
  const libraries = {
    missing: ['jsoncpp', 'libevent_core', 'libevent_pthreads', 'zlib', 'libcrypto', 'RapidJSON'].map((m) => `the library ${m} (pkg-config ${m})`),
    packages: ['libjsoncpp-dev', 'libevent-dev', 'zlib1g-dev', 'libssl-dev', 'rapidjson-dev'],
  };
  try {
    const cases = [
      { name: 'no build tools', path: withTools('none', []), ...tools },
      { name: 'no libraries', env: noLibraries, ...libraries },
      {
        name: 'no compiler and no libraries',
        path: withTools('pkgconfig-only', ['pkg-config']),
        env: noLibraries,
        missing: ['cmake', 'a C++ compiler', 'make', ...libraries.missing],
        packages: ['cmake', 'build-essential', ...libraries.packages],
      },
    ];
    for (const c of cases) {
      const env = { OSTREVIA_BUILD_DIR: path.join(bin, 'build'), ...(c.path ? { PATH: c.path } : {}), ...c.env };
      const { code, stderr } = await run('/bin/bash', [path.join(ROOT, 'tools', 'build-addon.sh')], { env });
      assert.equal(code, 1, `${c.name}: ${stderr}`);
      const listed = stderr.split('\n').filter((line) => line.startsWith('  - ')).map((line) => line.slice(4));
      assert.deepEqual(listed, c.missing, c.name);
      // One apt-get line with every package once.
      const apt = stderr.match(/sudo apt-get install -y (.*)/);
      assert.ok(apt, `${c.name}: no apt-get line: ${stderr}`);
      assert.deepEqual(apt[1].split(' '), c.packages, c.name);
      assert.match(stderr, /tools\/install-deps\.sh/, c.name);
      assert.ok(!fs.existsSync(path.join(bin, 'build', 'CMakeCache.txt')), `${c.name}: went on to configure`);
    }
  } finally {
    fs.rmSync(bin, { recursive: true, force: true });
  }
});

// A package directory with a prebuilt/ of the given manifest (its addon a copy of this build's,
// so that it loads), optionally a build/Release addon, and the sources or not.
function fakePackage(dir, { manifest, built = false, sources = true }) {
  fs.mkdirSync(path.join(dir, 'prebuilt'), { recursive: true });
  fs.cpSync(path.join(ROOT, 'lib'), path.join(dir, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'tools'));
  fs.copyFileSync(path.join(ROOT, 'tools', 'install.js'), path.join(dir, 'tools', 'install.js'));
  fs.copyFileSync(path.join(ROOT, 'package.json'), path.join(dir, 'package.json'));
  if (manifest) {
    fs.writeFileSync(path.join(dir, 'prebuilt', 'manifest.json'), JSON.stringify(manifest));
    fs.copyFileSync(path.join(ROOT, 'build', 'Release', 'ostrevia.node'), path.join(dir, 'prebuilt', 'ostrevia.node'));
    fs.copyFileSync(path.join(ROOT, 'build', 'Release', 'ostrevia-local-broker'), path.join(dir, 'prebuilt', 'ostrevia-local-broker'));
  }
  if (built) {
    fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
    fs.copyFileSync(path.join(ROOT, 'build', 'Release', 'ostrevia.node'), path.join(dir, 'build', 'Release', 'ostrevia.node'));
  }
  if (sources) {
    fs.writeFileSync(path.join(dir, 'CMakeLists.txt'), '');
    for (const d of ['src/common', 'include/c', 'binding', 'tools/local-broker/src', 'build/addon/CMakeFiles']) {
      fs.mkdirSync(path.join(dir, d), { recursive: true });
      fs.writeFileSync(path.join(dir, d, 'file'), 'x');
    }
    fs.writeFileSync(path.join(dir, 'tools', 'build-addon.sh'), 'exit 3\n');
  }
  return dir;
}

test('the prebuilt addon is taken only where platform, C library and Node.js ABI match', async () => {
  const native = require('../../lib/native');
  const here = native.runtime();
  const base = { platform: 'linux', arch: 'x64', libc: 'glibc', glibc: '2.17', modules: here.modules, node: here.node };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-prebuilt-'));
  try {
    const cases = [
      { name: 'matching', manifest: base, addon: 'prebuilt', broker: 'prebuilt' },
      { name: 'another ABI', manifest: { ...base, modules: '1', node: '0.0.1' }, mismatch: [/Node\.js ABI 1 \(Node\.js 0\.0\.1\)/, new RegExp(`this process is .*Node\\.js ABI ${here.modules}`)], broker: 'prebuilt' },
      { name: 'another architecture', manifest: { ...base, arch: 'arm64' }, mismatch: [/linux-arm64/, /arch x64 \(prebuilt for arm64\)/] },
      { name: 'musl', manifest: { ...base, libc: 'musl' }, mismatch: [/libc glibc \(prebuilt for musl\)/] },
      { name: 'a newer glibc', manifest: { ...base, glibc: '99.1' }, mismatch: [/glibc 99\.1 or later/, new RegExp(`glibc ${here.glibc.replace('.', '\\.')} \\(prebuilt for 99\\.1 or later\\)`)] },
      { name: 'built from source beside it', manifest: { ...base, modules: '1' }, built: true, addon: 'built', broker: 'prebuilt' },
    ];
    for (const c of cases) {
      const root = fakePackage(path.join(dir, c.name.replace(/ /g, '-')), c);
      const found = native.addonFile(root);
      if (c.addon) {
        assert.equal(found.error, undefined, c.name);
        assert.equal(found.file, path.join(root, c.addon === 'built' ? 'build/Release' : 'prebuilt', 'ostrevia.node'), c.name);
      } else {
        assert.equal(found.error.code, 'ERR_OSTREVIA_PREBUILT_MISMATCH', c.name);
        for (const pattern of c.mismatch) assert.match(found.error.message, pattern, c.name);
        assert.match(found.error.message, /npm rebuild ostrevia/, c.name);
      }
      const broker = path.join(root, 'prebuilt', 'ostrevia-local-broker');
      if (c.broker) assert.equal(native.brokerFile(root), broker, c.name);
      else assert.notEqual(native.brokerFile(root), broker, c.name);
    }
    // A copy without sources says to install again, not to rebuild.
    const pruned = fakePackage(path.join(dir, 'pruned'), { manifest: { ...base, modules: '1' }, sources: false });
    assert.match(native.addonFile(pruned).error.message, /rm -rf node_modules\/ostrevia && npm install/);
    // The matching copy is what require() of that package loads (in a process of its own).
    const script = `const addon = require(${JSON.stringify(path.join(dir, 'matching', 'lib', 'native.js'))}).loadAddon();
      console.log(typeof addon.Producer);`;
    const { code, stdout, stderr } = await run(process.execPath, ['-e', script]);
    assert.equal(code, 0, stderr);
    assert.equal(stdout.trim(), 'function');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the install script uses a matching prebuilt addon and keeps only what runs, in an installed copy only', async () => {
  const { installedAsDependency } = require('../../tools/install');
  const here = require('../../lib/native').runtime();
  const manifest = { platform: 'linux', arch: 'x64', libc: 'glibc', glibc: '2.17', modules: here.modules, node: here.node };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-install-'));
  const entries = (root) => {
    const walk = (d) => fs.readdirSync(path.join(root, d), { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? walk(path.join(d, e.name)) : [path.join(d, e.name)]);
    return walk('.').filter((f) => !f.startsWith('lib/')).sort();
  };
  const install = (root, env = {}) => run(process.execPath, [path.join(root, 'tools', 'install.js')], { cwd: root, env });
  try {
    // Where npm puts a dependency, and where it does not (a checkout; a directory linked in).
    const installed = fakePackage(path.join(dir, 'app', 'node_modules', 'ostrevia'), { manifest });
    const scoped = fakePackage(path.join(dir, 'app', 'node_modules', '@scope', 'ostrevia'), { manifest });
    const checkout = fakePackage(path.join(dir, 'checkout'), { manifest });
    fs.symlinkSync(checkout, path.join(dir, 'app', 'node_modules', 'linked'));
    const withGit = fakePackage(path.join(dir, 'other', 'node_modules', 'ostrevia'), { manifest });
    fs.writeFileSync(path.join(withGit, '.git'), 'gitdir: elsewhere\n');
    assert.deepEqual(
      [installed, scoped, checkout, path.join(dir, 'app', 'node_modules', 'linked'), withGit].map(installedAsDependency),
      [true, true, false, false, false],
    );

    const prebuiltRun = await install(installed);
    assert.equal(prebuiltRun.code, 0, prebuiltRun.stderr);
    assert.match(prebuiltRun.stderr, /using the prebuilt addon .*nothing to build/);
    assert.deepEqual(entries(installed), [
      'package.json', 'prebuilt/manifest.json', 'prebuilt/ostrevia-local-broker', 'prebuilt/ostrevia.node', 'tools/install.js',
    ]);
    // The checkout keeps everything.
    const before = entries(checkout);
    assert.equal((await install(checkout)).code, 0);
    assert.deepEqual(entries(checkout), before);

    // Forced to build, or with a prebuilt copy for another ABI: the build runs (here a stand-in
    // that fails, so nothing is removed).
    for (const [name, root, env] of [
      ['forced', fakePackage(path.join(dir, 'forced', 'node_modules', 'ostrevia'), { manifest }), { OSTREVIA_BUILD_FROM_SOURCE: '1' }],
      ['another ABI', fakePackage(path.join(dir, 'abi', 'node_modules', 'ostrevia'), { manifest: { ...manifest, modules: '1' } }), {}],
    ]) {
      const result = await install(root, env);
      assert.equal(result.code, 3, `${name}: ${result.stderr}`);
      assert.match(result.stderr, /building from source/, name);
      assert.ok(fs.existsSync(path.join(root, 'src')), name);
    }
    // Without sources and without a matching addon: how to get one.
    const pruned = fakePackage(path.join(dir, 'pruned', 'node_modules', 'ostrevia'), { manifest: { ...manifest, modules: '1' }, sources: false });
    const result = await install(pruned);
    assert.equal(result.code, 1);
    assert.match(result.stderr, /keeps no sources/);
    assert.match(result.stderr, /rm -rf node_modules\/ostrevia && npm install/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the package README speaks of what the package has, and the repository README keeps its two commands', async () => {
  const { code, stdout, stderr } = await run('npm', ['pack', '--dry-run', '--json', '--ignore-scripts']);
  assert.equal(code, 0, stderr);
  const files = JSON.parse(stdout)[0].files.map((f) => f.path);
  const readme = fs.readFileSync(path.join(ROOT, 'tools', 'package', 'README.md'), 'utf8');
  // Every path it names is in the package (prebuilt/ is made by the prepack step).
  const named = [...new Set([...readme.matchAll(/\b((?:docs|examples|lib|bin|tools|prebuilt)\/[\w./-]*|[\w-]+\.d\.ts|LICENSE)\b/g)].map((m) => m[1]))];
  assert.ok(named.length >= 5, 'no paths found in the package README');
  const missing = named.filter((p) => !p.startsWith('prebuilt/') && !files.some((f) => f === p || f.startsWith(p.endsWith('/') ? p : `${p}/`)));
  assert.deepEqual(missing, []);
  assert.doesNotMatch(readme, /run-example|test\.sh|soak|bench|fuzz|check-package|cache-rss/);
  assert.match(readme, /\{\{prebuilt\}\}/);
  // A newcomer's two commands on a fresh Debian machine: the main job and every test.
  const repository = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const section = repository.slice(repository.indexOf('## On a fresh Debian machine'), repository.indexOf('\n## ', repository.indexOf('## On a fresh Debian machine') + 1));
  const commands = section.split('\n').filter((line) => /^ {4}tools\//.test(line)).map((line) => line.trim());
  assert.deepEqual(commands, ['tools/run-example.sh', 'tools/test.sh']);
});
