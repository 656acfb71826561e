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

# What is missing, said once with the way to get it: the user of `npm install` sees this
# output only when the install fails.
fail_missing() {
  local what=$1 packages=$2
  {
    echo "ostrevia: cannot build the native addon: $what is missing."
    echo "  On Debian or Ubuntu: sudo apt-get install -y $packages"
    echo "  or run tools/install-deps.sh in the package directory (as root it installs every"
    echo "  package the build needs), then: npm rebuild ostrevia"
  } >&2
  exit 1
}

command -v cmake >/dev/null 2>&1 || fail_missing "cmake" "cmake"
command -v pkg-config >/dev/null 2>&1 || fail_missing "pkg-config" "pkg-config"
if ! command -v c++ >/dev/null 2>&1 && ! command -v g++ >/dev/null 2>&1 && ! command -v clang++ >/dev/null 2>&1; then
  fail_missing "a C++ compiler" "build-essential"
fi
command -v make >/dev/null 2>&1 || fail_missing "make" "build-essential"

node_prefix=$(dirname "$(dirname "$(node -p process.execPath)")")
node_include="$node_prefix/include/node"
if [ ! -f "$node_include/node.h" ]; then
  fail_missing "the Node.js headers ($node_include/node.h)" "nodejs-dev (or a Node.js installation that ships include/node)"
fi
nan_dir=$(node -p "require('path').dirname(require.resolve('nan/package.json'))" 2>/dev/null) ||
  fail_missing "the npm package nan (a dependency of ostrevia)" "nothing from Debian: run npm install in the package"

# The libraries CMake looks up through pkg-config, with their Debian packages; the others
# (Boost, zlib, OpenSSL) are told from CMake's own message below.
check_pc() {
  pkg-config --exists "$1" 2>/dev/null || fail_missing "the library $1 (pkg-config $1)" "$2"
}
check_pc jsoncpp libjsoncpp-dev
check_pc libevent_core libevent-dev
check_pc libevent_pthreads libevent-dev

build_dir=${OSTREVIA_BUILD_DIR:-build/addon}
mkdir -p "$build_dir"
log="$build_dir/build-addon.log"

fresh=0
args=(-DOSTREVIA_BUILD_ADDON=ON -DNODE_INCLUDE_DIR="$node_include" -DNAN_INCLUDE_DIR="$nan_dir")
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  fresh=1
  args+=(-DCMAKE_BUILD_TYPE="${OSTREVIA_ADDON_BUILD_TYPE:-Release}" -DOSTREVIA_BUILD_TESTS=OFF)
fi
jobs=${OSTREVIA_BUILD_JOBS:-$(nproc)}
if [ "$fresh" = 1 ]; then
  # Measured from the packed tarball (library, addon and local broker from scratch): 68 s
  # with 4 jobs on a loaded machine; about twice that on 2 cores.
  echo "ostrevia: building the native addon from source with $jobs jobs (about a minute with 4 jobs, 2 to 3 on 2 cores)..." >&2
else
  echo "ostrevia: building the native addon in $build_dir..." >&2
fi

if ! cmake -S . -B "$build_dir" "${args[@]}" >"$log" 2>&1; then
  # A Boost component without its -dev package is found by CMake only.
  component=$(grep -o 'package configuration file provided by "boost_[a-z_]*"' "$log" | head -1 |
    sed 's/.*"boost_\([a-z_]*\)"/\1/; s/^log_setup$/log/' | tr '_' '-' || true)
  [ -z "$component" ] || fail_missing "the Boost library $component" "libboost-$component-dev"
  if grep -q 'Could NOT find Boost\|provided by "Boost"' "$log"; then
    fail_missing "Boost" "libboost-dev libboost-thread-dev libboost-log-dev libboost-filesystem-dev libboost-date-time-dev libboost-chrono-dev libboost-iostreams-dev libboost-serialization-dev libboost-system-dev"
  fi
  if grep -q 'Could NOT find ZLIB' "$log"; then fail_missing "zlib" "zlib1g-dev"; fi
  if grep -q 'Could NOT find OpenSSL' "$log"; then fail_missing "OpenSSL" "libssl-dev"; fi
  if grep -q 'No CMAKE_CXX_COMPILER could be found\|CMAKE_CXX_COMPILER.*not.*found' "$log"; then
    fail_missing "a C++ compiler" "build-essential"
  fi
  echo "ostrevia: configuring the build failed; the end of $log:" >&2
  tail -n 30 "$log" >&2
  echo "tools/install-deps.sh installs every Debian package the build needs." >&2
  exit 1
fi

targets=(ostrevia_node)
# The JS tests, the example and the benchmarks run against the local broker, when the tree has it.
known_targets=$(cmake --build "$build_dir" --target help 2>/dev/null || true)
if grep -qw ostrevia-local-broker <<<"$known_targets"; then
  targets+=(ostrevia-local-broker)
fi
start=$SECONDS
if ! cmake --build "$build_dir" --target "${targets[@]}" -j "$jobs" >>"$log" 2>&1; then
  echo "ostrevia: building the native addon failed; the end of $log:" >&2
  grep -m 20 -E 'error|Error' "$log" >&2 || tail -n 30 "$log" >&2
  exit 1
fi

# Installed by rename, never written in place: a process that has the addon (or the broker)
# loaded keeps the file it mapped. Overwriting a mapped shared object changes the code under
# the running process, which then crashes (typically on its way out, in code not run yet).
install_file() {  # install_file FROM TO
  local temporary
  temporary="$(dirname "$2")/.$(basename "$2").$$"
  cp "$1" "$temporary"
  mv -f "$temporary" "$2"
}
mkdir -p build/Release
install_file "$build_dir/ostrevia.node" build/Release/ostrevia.node
if [ -x "$build_dir/tools/local-broker/ostrevia-local-broker" ]; then
  install_file "$build_dir/tools/local-broker/ostrevia-local-broker" build/Release/ostrevia-local-broker
fi
echo "ostrevia: built build/Release/ostrevia.node in $((SECONDS - start)) s" >&2
