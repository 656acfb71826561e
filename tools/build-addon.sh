#!/usr/bin/env bash
# Builds ostrevia.node (and the library under it) against the headers of the Node.js that
# runs this script; `npm install` calls it. Output: build/Release/ostrevia.node, and the local
# broker build/addon/tools/local-broker/ostrevia-local-broker.
set -euo pipefail
cd "$(dirname "$0")/.."

node_prefix=$(dirname "$(dirname "$(node -p process.execPath)")")
node_include="$node_prefix/include/node"
if [ ! -f "$node_include/node.h" ]; then
  echo "build-addon: no Node.js headers at $node_include" >&2
  exit 1
fi
nan_dir=$(node -p "require('path').dirname(require.resolve('nan/package.json'))")
build_type=${OSTREVIA_ADDON_BUILD_TYPE:-Release}

cmake -S . -B build/addon -DCMAKE_BUILD_TYPE="$build_type" -DOSTREVIA_BUILD_TESTS=OFF \
  -DOSTREVIA_BUILD_ADDON=ON -DNODE_INCLUDE_DIR="$node_include" -DNAN_INCLUDE_DIR="$nan_dir" >/dev/null
targets=(ostrevia_node)
# The JS tests, the example and the benchmarks run against the local broker, when the tree has it.
known_targets=$(cmake --build build/addon --target help 2>/dev/null || true)
if grep -qw ostrevia-local-broker <<<"$known_targets"; then
  targets+=(ostrevia-local-broker)
fi
cmake --build build/addon --target "${targets[@]}" -j "$(nproc)"
mkdir -p build/Release
cp build/addon/ostrevia.node build/Release/ostrevia.node
