'use strict';
// Where the native files of the package are, and loading the addon. Two places:
// - build/Release: the addon and the local broker built from source (the install script
//   tools/install.js runs tools/build-addon.sh when there is no prebuilt copy for this
//   platform, or when OSTREVIA_BUILD_FROM_SOURCE=1). When it is there, it is used.
// - prebuilt/: the copies `npm pack` puts into the package (tools/package/prepack.sh), built
//   for one platform, C library and Node.js ABI, which prebuilt/manifest.json names. They are
//   used only where all of them match.
const fs = require('fs');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const BUILT_DIR = path.join(ROOT, 'build', 'Release');
const PREBUILT_DIR = path.join(ROOT, 'prebuilt');
const ADDON_NAME = 'ostrevia.node';
const BROKER_NAME = 'ostrevia-local-broker';

let runtimeCache;

// This process's platform as the manifest describes a prebuilt one.
function runtime() {
  if (!runtimeCache) {
    // The report's header names the glibc version; a musl process has none. Without network
    // details, which could mean reverse lookups of the process's sockets.
    let glibc;
    if (process.platform === 'linux') {
      const report = process.report;
      const exclude = 'excludeNetwork' in report ? report.excludeNetwork : undefined;
      if (exclude !== undefined) report.excludeNetwork = true;
      try {
        glibc = report.getReport().header.glibcVersionRuntime;
      } finally {
        if (exclude !== undefined) report.excludeNetwork = exclude;
      }
    }
    runtimeCache = {
      platform: process.platform,
      arch: process.arch,
      libc: process.platform !== 'linux' ? process.platform : glibc ? 'glibc' : 'musl',
      glibc,
      modules: process.versions.modules,
      node: process.versions.node,
    };
  }
  return runtimeCache;
}

function describe(t, { minimum = false } = {}) {
  const libc = t.libc === 'glibc' && t.glibc ? `glibc ${t.glibc}${minimum ? ' or later' : ''}` : t.libc;
  return `${t.platform}-${t.arch} (${libc}), Node.js ABI ${t.modules} (Node.js ${t.node})`;
}

const versionAtLeast = (have, need) => {
  const a = String(have).split('.').map(Number);
  const b = String(need).split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) > (b[i] || 0);
  }
  return true;
};

// The prebuilt copy: null when the package has none; otherwise its manifest and what of this
// process does not match it (`addon` for the addon, `broker` for the executable, which needs
// no Node.js ABI).
function prebuilt(root = ROOT) {
  const dir = path.join(root, 'prebuilt');
  let manifest;
  try {
    manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
  } catch {
    return null;
  }
  const here = runtime();
  const platform = [];
  for (const key of ['platform', 'arch', 'libc']) {
    if (manifest[key] !== here[key]) platform.push(`${key} ${here[key]} (prebuilt for ${manifest[key]})`);
  }
  if (manifest.libc === 'glibc' && here.libc === 'glibc' && manifest.glibc && !versionAtLeast(here.glibc, manifest.glibc)) {
    platform.push(`glibc ${here.glibc} (prebuilt for ${manifest.glibc} or later)`);
  }
  const abi = manifest.modules === here.modules ? [] : [`Node.js ABI ${here.modules} (prebuilt for ${manifest.modules})`];
  return {
    dir,
    manifest,
    addon: path.join(dir, ADDON_NAME),
    broker: path.join(dir, BROKER_NAME),
    addonMismatch: [...platform, ...abi],
    brokerMismatch: platform,
  };
}

// Whether the sources are still there to build from (an installed package drops them once it
// has what runs: tools/install.js).
const hasSources = (root = ROOT) => fs.existsSync(path.join(root, 'CMakeLists.txt'));

// How to get an addon for this Node.js, as a user would type it.
function rebuildAdvice(root = ROOT) {
  return hasSources(root)
    ? 'Build it from source with `npm rebuild ostrevia` (it needs cmake, a C++ compiler and the libraries ' +
        'tools/install-deps.sh installs; OSTREVIA_BUILD_FROM_SOURCE=1 builds even where the prebuilt copy matches), ' +
        'or run `bash tools/build-addon.sh` in the package directory.'
    : 'This installed copy keeps no sources; install the package again so that it builds for this Node.js: ' +
        '`rm -rf node_modules/ostrevia && npm install` (a build from source needs cmake, a C++ compiler and the ' +
        'Debian packages listed in the package README).';
}

// The addon file require() loads, or an Error saying why there is none for this process.
function addonFile(root = ROOT) {
  const built = path.join(root, 'build', 'Release', ADDON_NAME);
  if (fs.existsSync(built)) return { file: built, source: 'built' };
  const p = prebuilt(root);
  if (p && fs.existsSync(p.addon)) {
    if (p.addonMismatch.length === 0) return { file: p.addon, source: 'prebuilt' };
    const err = new Error(
      `ostrevia: the prebuilt addon ${p.addon} is for ${describe(p.manifest, { minimum: true })}; ` +
        `this process is ${describe(runtime())} (not matching: ${p.addonMismatch.join(', ')}). ${rebuildAdvice(root)}`,
    );
    err.code = 'ERR_OSTREVIA_PREBUILT_MISMATCH';
    return { error: err };
  }
  const err = new Error(
    `ostrevia: the native addon ${built} is not built (was the package installed with --ignore-scripts?). ` +
      'Build it with `npm rebuild ostrevia`, or run `bash tools/build-addon.sh` in the package directory ' +
      '(it needs cmake, a C++ compiler and the libraries tools/install-deps.sh installs).',
  );
  err.code = 'MODULE_NOT_FOUND';
  return { error: err };
}

function loadAddon(root = ROOT) {
  const found = addonFile(root);
  if (found.error) throw found.error;
  try {
    return require(found.file);
  } catch (cause) {
    // Built from source: most often for another Node.js (NODE_MODULE_VERSION differs).
    // Prebuilt: a shared library it needs (OpenSSL, zlib, libstdc++) is missing or too old.
    const advice =
      found.source === 'built'
        ? 'Rebuild it for this Node.js with `npm rebuild ostrevia`.'
        : `The prebuilt copy is for ${describe(prebuilt(root).manifest, { minimum: true })} and needs libstdc++, ` +
          `OpenSSL 3 (libssl3) and zlib (zlib1g). ${rebuildAdvice(root)}`;
    const err = new Error(`ostrevia: the native addon ${found.file} does not load: ${cause.message}. ${advice}`, { cause });
    err.code = cause.code;
    throw err;
  }
}

// The local broker executable: OSTREVIA_LOCAL_BROKER, the one built from source, or the
// prebuilt one where it runs; when there is none, the path it would be built at.
function brokerFile(root = ROOT) {
  if (process.env.OSTREVIA_LOCAL_BROKER) return process.env.OSTREVIA_LOCAL_BROKER;
  const built = path.join(root, 'build', 'Release', BROKER_NAME);
  if (fs.existsSync(built)) return built;
  const p = prebuilt(root);
  if (p && p.brokerMismatch.length === 0 && fs.existsSync(p.broker)) return p.broker;
  return built;
}

module.exports = {
  ROOT,
  BUILT_DIR,
  PREBUILT_DIR,
  runtime,
  describe,
  prebuilt,
  hasSources,
  rebuildAdvice,
  addonFile,
  loadAddon,
  brokerFile,
};
