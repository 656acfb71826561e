'use strict';
// The package's install script (`npm install`, `npm rebuild`): uses the prebuilt addon and local
// broker the package carries when they were built for this platform, C library and Node.js ABI
// (lib/native.js reads prebuilt/manifest.json) and compiles nothing; otherwise, or with
// OSTREVIA_BUILD_FROM_SOURCE=1, builds them from source with tools/build-addon.sh. Installed as
// a dependency of an application, the package then keeps only what runs: the addon, the broker
// executable, the JavaScript, the types and the docs.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const native = require('../lib/native');

const log = (line) => console.error(`ostrevia: ${line}`);

// Whether the addon at `file` loads in a Node.js of its own (its shared libraries are there and
// of a version it can use), and if not, why.
function loads(file) {
  const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(file)})`], { encoding: 'utf8', timeout: 60000 });
  if (result.status === 0) return { ok: true };
  const first = (result.stderr || '').split('\n').find((line) => /Error|error/.test(line));
  return { ok: false, why: first ? first.trim() : `exit ${result.status ?? result.signal}` };
}

// A package directory that npm put into an application's node_modules (not a checkout of the
// repository, not a directory linked in with `npm link` or a file: dependency).
function installedAsDependency(root) {
  const real = fs.realpathSync(root);
  const parent = path.dirname(real);
  const inNodeModules =
    path.basename(parent) === 'node_modules' ||
    (path.basename(parent).startsWith('@') && path.basename(path.dirname(parent)) === 'node_modules');
  return inNodeModules && !fs.existsSync(path.join(real, '.git'));
}

// What an installed package drops once its addon is in place: the sources and the build files
// (tens of MB after a build), and the prebuilt copy when the addon was built from source.
function prune(root, { keepPrebuilt }) {
  const removed = [];
  const remove = (relative) => {
    const target = path.join(root, relative);
    if (fs.existsSync(target)) {
      fs.rmSync(target, { recursive: true, force: true });
      removed.push(relative);
    }
  };
  for (const entry of ['src', 'include', 'binding', 'CMakeLists.txt', 'tools/local-broker', 'tools/build-addon.sh', 'tools/install-deps.sh']) {
    remove(entry);
  }
  const build = path.join(root, 'build');
  if (fs.existsSync(build)) {
    for (const entry of fs.readdirSync(build)) {
      if (entry !== 'Release') remove(path.join('build', entry));
    }
  }
  if (!keepPrebuilt) remove('prebuilt');
  return removed;
}

function finish(root, { keepPrebuilt }) {
  if (process.env.OSTREVIA_KEEP_SOURCES === '1' || !installedAsDependency(root)) return;
  const removed = prune(root, { keepPrebuilt });
  if (removed.length > 0) log(`removed what does not run: ${removed.join(', ')}`);
}

function buildFromSource(root, reason) {
  if (!native.hasSources(root)) {
    log(`${reason}, and this installed copy keeps no sources to build from.`);
    log(native.rebuildAdvice(root));
    return 1;
  }
  log(`${reason}: building from source.`);
  const result = spawnSync('bash', [path.join(root, 'tools', 'build-addon.sh')], { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) return result.status ?? 1;
  finish(root, { keepPrebuilt: false });
  return 0;
}

function main(root = native.ROOT) {
  if (process.env.OSTREVIA_BUILD_FROM_SOURCE === '1') {
    return buildFromSource(root, 'OSTREVIA_BUILD_FROM_SOURCE=1');
  }
  const p = native.prebuilt(root);
  if (p && p.addonMismatch.length === 0) {
    const check = loads(p.addon);
    if (check.ok) {
      log(`using the prebuilt addon for ${native.describe(p.manifest, { minimum: true })}; nothing to build.`);
      finish(root, { keepPrebuilt: true });
      return 0;
    }
    return buildFromSource(root, `the prebuilt addon does not load here (${check.why})`);
  }
  if (p) {
    return buildFromSource(
      root,
      `the prebuilt addon is for ${native.describe(p.manifest, { minimum: true })}; this is ${native.describe(native.runtime())}`,
    );
  }
  // No prebuilt copy (a checkout of the repository, or a package packed without one): an addon
  // that an earlier build left and that still loads is kept where there are no sources.
  const built = path.join(root, 'build', 'Release', 'ostrevia.node');
  if (!native.hasSources(root) && fs.existsSync(built) && loads(built).ok) {
    log('the addon built at install is in place; nothing to build.');
    return 0;
  }
  return buildFromSource(root, 'the package has no prebuilt addon');
}

if (require.main === module) {
  process.exitCode = main();
}

module.exports = { main, prune, installedAsDependency };
