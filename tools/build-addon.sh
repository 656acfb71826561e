#!/usr/bin/env bash
# Builds ostrevia.node (and the library under it) against the headers of the Node.js that
# runs this script; `npm install` calls it. Outputs build/Release/ostrevia.node and, when the
# tree has it, the local broker build/Release/ostrevia-local-broker.
#
# OSTREVIA_BUILD_DIR names the CMake build directory (default build/addon). An existing one
# keeps its settings and only gains the addon, so tools/test.sh reuses its test build
# instead of compiling the library once more.
#
# OSTREVIA_BUILD_PREBUILT=1 also links the package's prebuilt copies (static Boost and libevent)
# into $OSTREVIA_BUILD_DIR/prebuilt, for tools/package/prepack.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every dependency is checked before anything is configured, and all that are missing are
# named at once with their Debian packages: the user of `npm install` sees this output only
# when the install fails, and one round of apt-get should be enough.
missing=()
packages=()
need() {
  missing+=("$1")
  local p
  for p in $2; do
    [[ " ${packages[*]} " == *" $p "* ]] || packages+=("$p")
  done
}
have() { command -v "$1" >/dev/null 2>&1; }

have cmake || need "cmake" cmake
have pkg-config || need "pkg-config" pkg-config
have c++ || have g++ || have clang++ || need "a C++ compiler" build-essential
have make || need "make" build-essential

node_prefix=$(dirname "$(dirname "$(node -p process.execPath)")")
node_include="$node_prefix/include/node"
[ -f "$node_include/node.h" ] ||
  need "the Node.js headers ($node_include/node.h; Debian's Node.js has them in libnode-dev, other installations ship include/node)" libnode-dev
nan_dir=$(node -p "require('path').dirname(require.resolve('nan/package.json'))" 2>/dev/null) ||
  missing+=("the npm package nan, a dependency of ostrevia (nothing from Debian: run npm install in the package)")

# A header in the compiler's usual places, for when pkg-config is not there to ask.
have_header() {
  local dir
  for dir in /usr/include /usr/local/include /usr/include/*-linux-gnu; do
    [ -f "$dir/$1" ] && return 0
  done
  return 1
}
# What CMake looks up through pkg-config (and zlib, OpenSSL and rapidjson, whose -dev packages
# ship .pc files too); without pkg-config, their headers.
check_lib() {
  local module=$1 header=$2 package=$3
  if have pkg-config; then
    pkg-config --exists "$module" 2>/dev/null || need "the library $module (pkg-config $module)" "$package"
  else
    have_header "$header" || need "the library $module ($header)" "$package"
  fi
}
check_lib jsoncpp jsoncpp/json/json.h libjsoncpp-dev
check_lib libevent_core event2/event.h libevent-dev
check_lib libevent_pthreads event2/thread.h libevent-dev
check_lib zlib zlib.h zlib1g-dev
check_lib libcrypto openssl/evp.h libssl-dev
if [ -f tools/local-broker/CMakeLists.txt ]; then
  check_lib RapidJSON rapidjson/document.h rapidjson-dev
fi
# Boost: the headers, and each component's shared library (its -dev package has both it and the
# CMake file find_package reads).
have_header boost/version.hpp || need "the Boost headers (boost/version.hpp)" libboost-dev
for component in thread log filesystem date_time chrono iostreams serialization system; do
  found=0
  for lib in /usr/lib/libboost_$component.so /usr/lib/*/libboost_$component.so /usr/local/lib/libboost_$component.so /usr/local/lib/*/libboost_$component.so; do
    [ -e "$lib" ] && found=1 && break
  done
  package=libboost-$(sed 's/^log_setup$/log/; s/_/-/g' <<<"$component")-dev
  [ "$found" = 1 ] || need "the Boost library $component (libboost_$component.so)" "$package"
done

fail_missing() {
  {
    echo "ostrevia: cannot build the native addon from source; missing:"
    printf '  - %s\n' "$@"
    if [ ${#packages[@]} -gt 0 ]; then
      echo "On Debian or Ubuntu: sudo apt-get install -y ${packages[*]}"
    fi
    echo "or run tools/install-deps.sh in the package directory (as root it installs every"
    echo "package the build needs); then install again (npm install, or npm rebuild ostrevia)."
  } >&2
  exit 1
}
[ ${#missing[@]} -eq 0 ] || fail_missing "${missing[@]}"

build_dir=${OSTREVIA_BUILD_DIR:-build/addon}
mkdir -p "$build_dir"
log="$build_dir/build-addon.log"

fresh=0
args=(-DOSTREVIA_BUILD_ADDON=ON -DNODE_INCLUDE_DIR="$node_include" -DNAN_INCLUDE_DIR="$nan_dir")
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  fresh=1
  args+=(-DCMAKE_BUILD_TYPE="${OSTREVIA_ADDON_BUILD_TYPE:-Release}" -DOSTREVIA_BUILD_TESTS=OFF)
fi
if [ "${OSTREVIA_BUILD_PREBUILT:-0}" = 1 ]; then
  args+=(-DOSTREVIA_BUILD_PREBUILT=ON)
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
  [ -z "$component" ] || need "the Boost library $component" "libboost-$component-dev"
  if grep -q 'Could NOT find Boost\|provided by "Boost"' "$log"; then
    need "Boost" "libboost-dev libboost-thread-dev libboost-log-dev libboost-filesystem-dev libboost-date-time-dev libboost-chrono-dev libboost-iostreams-dev libboost-serialization-dev libboost-system-dev"
  fi
  if grep -q 'Could NOT find ZLIB' "$log"; then need "zlib" "zlib1g-dev"; fi
  if grep -q 'Could NOT find OpenSSL' "$log"; then need "OpenSSL" "libssl-dev"; fi
  if grep -q 'No CMAKE_CXX_COMPILER could be found\|CMAKE_CXX_COMPILER.*not.*found' "$log"; then
    need "a C++ compiler" "build-essential"
  fi
  [ ${#missing[@]} -eq 0 ] || fail_missing "${missing[@]}"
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
if [ "${OSTREVIA_BUILD_PREBUILT:-0}" = 1 ]; then
  targets+=(ostrevia_node_prebuilt ostrevia-local-broker-prebuilt)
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
