#!/usr/bin/env bash
# Builds ostrevia.node (and the library under it) against the headers of the Node.js that
# runs this script; `npm install` calls it. Outputs build/Release/ostrevia.node and, when the
# tree has it, the local broker build/Release/ostrevia-local-broker.
#
# OSTREVIA_BUILD_DIR names the CMake build directory (default build/addon). An existing one
# keeps its settings and only gains the addon, so tools/test.sh reuses its test build
# instead of compiling the library once more.
set -euo pipefail
cd "$(dirname "$0")/.."

node_prefix=$(dirname "$(dirname "$(node -p process.execPath)")")
node_include="$node_prefix/include/node"
if [ ! -f "$node_include/node.h" ]; then
  echo "build-addon: no Node.js headers at $node_include" >&2
  exit 1
fi
nan_dir=$(node -p "require('path').dirname(require.resolve('nan/package.json'))")
build_dir=${OSTREVIA_BUILD_DIR:-build/addon}

args=(-DOSTREVIA_BUILD_ADDON=ON -DNODE_INCLUDE_DIR="$node_include" -DNAN_INCLUDE_DIR="$nan_dir")
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  args+=(-DCMAKE_BUILD_TYPE="${OSTREVIA_ADDON_BUILD_TYPE:-Release}" -DOSTREVIA_BUILD_TESTS=OFF)
fi
cmake -S . -B "$build_dir" "${args[@]}" >/dev/null

targets=(ostrevia_node)
# The JS tests, the example and the benchmarks run against the local broker, when the tree has it.
known_targets=$(cmake --build "$build_dir" --target help 2>/dev/null || true)
if grep -qw ostrevia-local-broker <<<"$known_targets"; then
  targets+=(ostrevia-local-broker)
fi
cmake --build "$build_dir" --target "${targets[@]}" -j "$(nproc)"

mkdir -p build/Release
cp "$build_dir/ostrevia.node" build/Release/ostrevia.node
if [ -x "$build_dir/tools/local-broker/ostrevia-local-broker" ]; then
  cp "$build_dir/tools/local-broker/ostrevia-local-broker" build/Release/ostrevia-local-broker
fi
