#!/usr/bin/env bash
# Checks the package as a user gets it: packs the tarball, installs it into a fresh directory
# (which builds the addon there from the packed sources: minutes, so tools/test.sh does not run
# this), then requires and imports it, compiles the typed example with tsc --strict, runs the
# testing helper's example under node --test and the local broker's --help; last, installs it
# with scripts skipped and follows the error's advice (npm rebuild), which builds it again.
#
# OSTREVIA_BUILD_JOBS bounds the compile jobs of the install (default 4). KEEP=1 keeps the
# directory for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrevia-check-package.XXXXXX")
cleanup() {
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

step() { echo "== $*"; }
elapsed() { echo "   ($(($(date +%s) - $1)) s)"; }

step "npm pack"
npm pack --silent --pack-destination "$work" >/dev/null
tarball=$(ls "$work"/ostrevia-*.tgz)
echo "   $(basename "$tarball"): $(du -k "$tarball" | cut -f1) KiB, $(tar tzf "$tarball" | wc -l) files"
if tar tzf "$tarball" | grep -E '^package/(tests|bench|\.ci|build|node_modules)/'; then
  echo "the tarball holds files it must not" >&2
  exit 1
fi

app="$work/app"
mkdir -p "$app" "$work/home"
cd "$app"
npm init -y >/dev/null
# The library logs under HOME: keep this run out of the caller's home.
export HOME="$work/home"
export OSTREVIA_BUILD_JOBS=${OSTREVIA_BUILD_JOBS:-4}
# npm keeps its cache under HOME; reuse the caller's, so nothing is fetched twice.
export npm_config_cache=${npm_config_cache:-$(cd "$root" && npm config get cache)}

step "npm install the tarball (builds the addon with $OSTREVIA_BUILD_JOBS jobs)"
start=$(date +%s)
if ! npm install --no-audit --no-fund --foreground-scripts "$tarball" >"$work/install.log" 2>&1; then
  tail -n 40 "$work/install.log" >&2
  exit 1
fi
grep -E '^ostrevia:|^added' "$work/install.log" | sed 's/^/   /'
test -f node_modules/ostrevia/build/Release/ostrevia.node
test -x node_modules/ostrevia/build/Release/ostrevia-local-broker
install_seconds=$(($(date +%s) - start))
echo "   install took $install_seconds s"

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

step "installed with --ignore-scripts: the error says how to build, and that way builds it"
start=$(date +%s)
bare="$work/bare"
mkdir -p "$bare"
cd "$bare"
npm init -y >/dev/null
npm install --no-audit --no-fund --ignore-scripts --silent "$tarball" >/dev/null
if message=$(node -e "require('ostrevia')" 2>&1); then
  echo "require succeeded without the addon" >&2
  exit 1
fi
grep -q 'npm rebuild ostrevia' <<<"$message" || { echo "$message" >&2; exit 1; }
echo "   require: $(grep -o 'the native addon .* is not built' <<<"$message" | sed "s|$bare/||")"
if ! npm rebuild ostrevia --foreground-scripts >"$work/rebuild.log" 2>&1; then
  tail -n 40 "$work/rebuild.log" >&2
  exit 1
fi
node -e "require('ostrevia'); console.log('   after npm rebuild ostrevia: require works')"
elapsed "$start"

echo "check-package: OK (install $install_seconds s)"
