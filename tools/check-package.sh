#!/usr/bin/env bash
# Checks the package as a user gets it: packs the tarball (its prepack step puts the prebuilt
# addon and local broker in), installs it into a fresh directory with the build tools out of
# PATH (cmake, make and every C and C++ compiler not findable: the install must compile
# nothing), then from that install sends and receives through the local broker (one send from a
# worker thread), requires and imports it, compiles the typed example with tsc --strict, runs
# the testing helper's example under node --test and the local broker's --help; then installs
# it with scripts skipped (the prebuilt addon loads all the same) and checks the error of an
# addon built for another Node.js ABI. Prints the tarball's size, the install's time and size
# and the prebuilt files' shared libraries (ldd).
#
# --from-source also installs the tarball with OSTREVIA_BUILD_FROM_SOURCE=1 (a build from the
# packed sources: a minute or more, so CI leaves it out) and sends and receives from there.
#
# OSTREVIA_BUILD_DIR names a Release build for the prepack step to reuse (CI passes its test
# build; default build/addon). OSTREVIA_BUILD_JOBS bounds the compile jobs (default 4). KEEP=1
# keeps the directory for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

from_source=0
for arg in "$@"; do
  case $arg in
    --from-source) from_source=1 ;;
    *) echo "usage: $0 [--from-source]" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrevia-check-package.XXXXXX")
cleanup() {
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

step() { echo "== $*"; }
elapsed() { echo "   ($(($(date +%s) - $1)) s)"; }
kib() { du -sk "$1" | cut -f1; }
export OSTREVIA_BUILD_JOBS=${OSTREVIA_BUILD_JOBS:-4}
# npm keeps its cache under HOME; reuse the caller's, so nothing is fetched twice.
export npm_config_cache=${npm_config_cache:-$(npm config get cache)}

step "npm pack (prepack: the prebuilt addon and local broker)"
start=$(date +%s)
readme_before=$(git -C "$root" hash-object README.md)
if ! npm pack --pack-destination "$work" >"$work/pack.log" 2>&1; then
  tail -n 40 "$work/pack.log" >&2
  exit 1
fi
grep -E '^prepack:' "$work/pack.log" | sed 's/^/   /' || true
tarball=$(ls "$work"/ostrevia-*.tgz)
files=$(tar tzf "$tarball")
echo "   $(basename "$tarball"): $(du -k "$tarball" | cut -f1) KiB, $(wc -l <<<"$files") files"
elapsed "$start"
if grep -E '^package/(tests|bench|\.ci|build|node_modules)/' <<<"$files"; then
  echo "the tarball holds files it must not" >&2
  exit 1
fi
for file in prebuilt/ostrevia.node prebuilt/ostrevia-local-broker prebuilt/manifest.json prebuilt/licenses/INDEX tools/install.js; do
  grep -qx "package/$file" <<<"$files" || { echo "the tarball lacks $file" >&2; exit 1; }
done
# The package README in the tarball, the repository's back in the tree, no prebuilt/ left.
mkdir -p "$work/unpacked"
tar xzf "$tarball" -C "$work/unpacked"
grep -q '^## Installing' "$work/unpacked/package/README.md" || { echo "the tarball's README is not the package README" >&2; exit 1; }
if grep -q '{{prebuilt}}' "$work/unpacked/package/README.md"; then echo "the package README names no platform" >&2; exit 1; fi
[ "$(git -C "$root" hash-object README.md)" = "$readme_before" ] || { echo "npm pack left README.md changed" >&2; exit 1; }
[ ! -e prebuilt ] || { echo "npm pack left prebuilt/ in the tree" >&2; exit 1; }

# What follows is a user's install: no build directory of this checkout.
unset OSTREVIA_BUILD_DIR

step "prebuilt files: shared libraries (ldd)"
sed 's/^/   /' "$work/unpacked/package/prebuilt/manifest.json"
for file in ostrevia.node ostrevia-local-broker; do
  echo "   $file ($(kib "$work/unpacked/package/prebuilt/$file") KiB):"
  ldd "$work/unpacked/package/prebuilt/$file" | sed "s|$work/unpacked/package/||; s/ (0x[0-9a-f]*)//; s/^\s*/     /"
done

# What they take from the system comes from runtime packages, none from a -dev package.
owner() {
  local package
  package=$(dpkg -S "$1" 2>/dev/null | head -1 | cut -d: -f1)
  [ -n "$package" ] || package=$(dpkg -S "$(readlink -f "$1")" 2>/dev/null | head -1 | cut -d: -f1)
  echo "${package:-unknown}"
}
system_packages=$(ldd "$work"/unpacked/package/prebuilt/ostrevia.node "$work"/unpacked/package/prebuilt/ostrevia-local-broker |
  awk '$2 == "=>" && $3 !~ /\/prebuilt\// { print $3 }' | sort -u | while read -r library; do owner "$library"; done | sort -u)
echo "   from the system: $(tr '\n' ' ' <<<"$system_packages")"
if grep -E -- '-dev$' <<<"$system_packages"; then
  echo "the prebuilt files load libraries of -dev packages" >&2
  exit 1
fi

# A PATH with every command of the caller's but the build tools.
nobuild="$work/path-without-build-tools"
mkdir -p "$nobuild"
blocked='^(cmake|ctest|cpack|make|gmake|cc|c\+\+|gcc|g\+\+|cpp|clang|clang\+\+|clang-cpp|ld|ld\.bfd|ld\.gold|as)(-[0-9.]+)?$|^x86_64-linux-gnu-'
IFS=: read -ra path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
  [ -d "$dir" ] || continue
  for tool in "$dir"/*; do
    name=${tool##*/}
    if [ -d "$tool" ] || [ ! -x "$tool" ] || [ -e "$nobuild/$name" ] || [[ $name =~ $blocked ]]; then continue; fi
    ln -s "$tool" "$nobuild/$name"
  done
done
for tool in cmake c++ g++ gcc cc make; do
  if PATH=$nobuild command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is still findable without build tools" >&2
    exit 1
  fi
done

# The library logs under HOME: keep this run out of the caller's home.
export HOME="$work/home"
mkdir -p "$HOME"

# Sends and receives through a local broker from the install in the current directory: ten
# messages from the main thread and one from a worker thread that loads the addon too.
write_send_receive() {
  cat >worker-send.js <<'EOF'
const { parentPort, workerData } = require('worker_threads');
const { Producer } = require('ostrevia');
(async () => {
  const producer = new Producer('package_check_worker', null, { nameServer: workerData });
  await producer.start();
  const { status } = await producer.send('PackageCheckTopic', 'from a worker thread');
  await producer.shutdown();
  parentPort.postMessage(status);
})();
EOF
  cat >send-receive.js <<'EOF'
const path = require('path');
const { Worker } = require('worker_threads');
const { Producer, PushConsumer } = require('ostrevia');
const { startLocalBroker } = require('ostrevia/testing');

const COUNT = 10;
(async () => {
  const broker = await startLocalBroker({ brokers: 1, topics: [{ name: 'PackageCheckTopic', readQueues: 2 }] });
  const timer = setTimeout(() => {
    console.error('not every message arrived within 60 s');
    process.exit(1);
  }, 60000);
  try {
    const expected = new Set(Array.from({ length: COUNT }, (_, i) => `package ${i + 1}`).concat('from a worker thread'));
    let allArrived;
    const arrived = new Promise((resolve) => (allArrived = resolve));
    const consumer = new PushConsumer('package_check_consumer', null, { nameServer: broker.nameServer, consumeFromWhere: 'first' });
    consumer.subscribe('PackageCheckTopic', '*');
    consumer.setListener((message, ack) => {
      expected.delete(message.body);
      ack.done();
      if (expected.size === 0) allArrived();
    });
    await consumer.start();
    const producer = new Producer('package_check_producer', null, { nameServer: broker.nameServer });
    await producer.start();
    for (let i = 1; i <= COUNT; i++) {
      const { status } = await producer.send('PackageCheckTopic', `package ${i}`);
      if (status !== 0) throw new Error(`send ${i}: status ${status}`);
    }
    const workerStatus = await new Promise((resolve, reject) => {
      const worker = new Worker(path.join(__dirname, 'worker-send.js'), { workerData: broker.nameServer });
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    if (workerStatus !== 0) throw new Error(`worker send: status ${workerStatus}`);
    await arrived;
    await producer.shutdown();
    await consumer.shutdown();
    console.log(`   sent and received ${COUNT + 1} messages (one sent from a worker thread)`);
  } finally {
    clearTimeout(timer);
    await broker.stop();
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
EOF
}

app="$work/app"
mkdir -p "$app"
cd "$app"
npm init -y >/dev/null

step "npm install the tarball with no build tools in PATH"
start=$(date +%s%N)
if ! PATH=$nobuild npm install --no-audit --no-fund --foreground-scripts "$tarball" >"$work/install.log" 2>&1; then
  tail -n 40 "$work/install.log" >&2
  exit 1
fi
install_ms=$((($(date +%s%N) - start) / 1000000))
grep -E '^ostrevia:|^added' "$work/install.log" | sed 's/^/   /'
grep -q 'using the prebuilt addon' "$work/install.log" || { echo "the install did not use the prebuilt addon" >&2; exit 1; }
[ ! -e node_modules/ostrevia/build ] || { echo "the install made build/" >&2; exit 1; }
[ ! -e node_modules/ostrevia/src ] || { echo "the install kept the sources" >&2; exit 1; }
installed_kib=$(kib node_modules/ostrevia)
echo "   install took $((install_ms / 1000)).$(printf '%03d' $((install_ms % 1000)) | cut -c1) s; node_modules/ostrevia: $installed_kib KiB (node_modules: $(kib node_modules) KiB)"
echo "   node_modules/ostrevia holds: $(ls node_modules/ostrevia | tr '\n' ' ')"

step "send and receive from the install, no build tools in PATH"
write_send_receive
PATH=$nobuild node send-receive.js

step "require and import"
node -e "
  const o = require('ostrevia');
  if (typeof o.Producer !== 'function' || o.SEND_OK !== 0) throw new Error('bad CommonJS exports');
  const t = require('ostrevia/testing');
  if (typeof t.startLocalBroker !== 'function') throw new Error('bad testing exports');
  console.log('   require: ' + Object.keys(o).join(' '));"
node --input-type=module -e "
  import { Producer, PushConsumer, ConsumerAck, SEND_OK } from 'ostrevia';
  import { startLocalBroker } from 'ostrevia/testing';
  if (![Producer, PushConsumer, ConsumerAck, startLocalBroker].every((f) => typeof f === 'function') || SEND_OK !== 0)
    throw new Error('bad ES exports');
  console.log('   import: Producer PushConsumer ConsumerAck SEND_OK startLocalBroker');"

step "tsc --strict on the typed example"
start=$(date +%s)
ts_version=$(node -p "require('$root/package.json').devDependencies.typescript")
node_types_version=$(node -p "require('$root/package.json').devDependencies['@types/node']")
npm install --no-audit --no-fund --silent "typescript@$ts_version" "@types/node@$node_types_version" >/dev/null
cp node_modules/ostrevia/examples/typed.ts node_modules/ostrevia/examples/tsconfig.json .
npx tsc -p .
echo "   compiled"
elapsed "$start"

step "the testing helper's example under node --test"
start=$(date +%s)
cp node_modules/ostrevia/examples/send-with-retry.js node_modules/ostrevia/examples/send-with-retry.test.js .
if ! out=$(node --test send-with-retry.test.js 2>&1); then
  echo "$out" >&2
  exit 1
fi
grep -E '^# (tests|pass|fail)' <<<"$out" | sed 's/^/   /'
elapsed "$start"

step "npx ostrevia-local-broker --help"
npx --no-install ostrevia-local-broker --help | head -n 3

step "installed with --ignore-scripts: the prebuilt addon loads all the same"
bare="$work/bare"
mkdir -p "$bare"
cd "$bare"
npm init -y >/dev/null
PATH=$nobuild npm install --no-audit --no-fund --ignore-scripts --silent "$tarball" >/dev/null
node -e "require('ostrevia'); console.log('   require: works')"

step "an addon built for another Node.js ABI: the error names both and how to rebuild"
node -e "
  const f = 'node_modules/ostrevia/prebuilt/manifest.json';
  const m = require('./' + f);
  require('fs').writeFileSync(f, JSON.stringify({ ...m, modules: '1', node: '0.0.1' }));"
if message=$(node -e "require('ostrevia')" 2>&1); then
  echo "require succeeded with a manifest for another ABI" >&2
  exit 1
fi
for expected in 'Node.js ABI 1 (Node.js 0.0.1)' "Node.js ABI $(node -p process.versions.modules)" 'npm rebuild ostrevia'; do
  grep -qF "$expected" <<<"$message" || { echo "$message" >&2; exit 1; }
done
echo "   $(grep -o 'ostrevia: the prebuilt addon .*' <<<"$message" | sed "s|$bare/||; s/)). .*/))./")"

if [ "$from_source" = 1 ]; then
  step "npm install the tarball with OSTREVIA_BUILD_FROM_SOURCE=1 ($OSTREVIA_BUILD_JOBS jobs)"
  source_app="$work/from-source"
  mkdir -p "$source_app"
  cd "$source_app"
  npm init -y >/dev/null
  start=$(date +%s)
  if ! OSTREVIA_BUILD_FROM_SOURCE=1 npm install --no-audit --no-fund --foreground-scripts "$tarball" >"$work/source.log" 2>&1; then
    tail -n 40 "$work/source.log" >&2
    exit 1
  fi
  grep -E '^ostrevia:|^added' "$work/source.log" | sed 's/^/   /'
  echo "   install took $(($(date +%s) - start)) s; node_modules/ostrevia: $(kib node_modules/ostrevia) KiB"
  echo "   node_modules/ostrevia holds: $(ls node_modules/ostrevia | tr '\n' ' ')"
  [ ! -e node_modules/ostrevia/prebuilt ] && [ ! -e node_modules/ostrevia/src ] && [ "$(ls node_modules/ostrevia/build)" = Release ] ||
    { echo "the build from source left what does not run" >&2; exit 1; }
  write_send_receive
  node send-receive.js
fi

echo "check-package: OK (install $((install_ms / 1000)).$(printf '%03d' $((install_ms % 1000)) | cut -c1) s, package $(du -k "$tarball" | cut -f1) KiB, installed $installed_kib KiB)"
