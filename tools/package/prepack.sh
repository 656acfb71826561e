#!/usr/bin/env bash
# `npm pack` and `npm publish` run this first: it puts into prebuilt/ the addon and the local
# broker for this platform (linux-x64, glibc) and this Node.js's ABI (CMake option
# OSTREVIA_BUILD_PREBUILT: RPATH $ORIGIN), the Boost, libevent and jsoncpp shared libraries they
# load, copied from the Debian packages with their copyright files, and a manifest that the
# install script and require() match against the platform they run on. Where they run they
# need only glibc, libstdc++, OpenSSL's libcrypto and zlib. (Not statically linked: Debian's
# static Boost and libevent archives are not position-independent code, which a shared object
# such as ostrevia.node needs; Debian ships no static jsoncpp at all.) Last, the package's own
# README replaces the repository's for the tarball; tools/package/postpack.sh puts the
# repository's back and removes prebuilt/.
#
# OSTREVIA_BUILD_DIR names a Release build to reuse (default build/addon, the one `npm install`
# makes in a checkout; CI passes its test build): only the logger is compiled again and the two
# files linked. A build of another type or with a sanitizer is left alone for build/prebuilt.
set -euo pipefail
cd "$(dirname "$0")/../.."

saved=build/README.repository.md
# A pack that stopped before postpack left the package README in place: put the repository's back.
if [ -f "$saved" ]; then
  mv "$saved" README.md
fi

build_dir=${OSTREVIA_BUILD_DIR:-build/addon}
if [ -f "$build_dir/CMakeCache.txt" ]; then
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
  sanitize=$(sed -n 's/^OSTREVIA_SANITIZE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
  if [ "$type" != Release ] || [ -n "$sanitize" ]; then
    echo "prepack: $build_dir is a ${type:-default} build${sanitize:+ with $sanitize sanitizer}; building the prebuilt files in build/prebuilt" >&2
    build_dir=build/prebuilt
  fi
fi
OSTREVIA_BUILD_DIR=$build_dir OSTREVIA_BUILD_PREBUILT=1 OSTREVIA_BUILD_JOBS=${OSTREVIA_BUILD_JOBS:-4} bash tools/build-addon.sh

rm -rf prebuilt
mkdir -p prebuilt/licenses
built=("$build_dir/prebuilt/ostrevia.node" "$build_dir/prebuilt/ostrevia-local-broker")
cp "${built[@]}" prebuilt/
strip --strip-unneeded prebuilt/ostrevia.node prebuilt/ostrevia-local-broker

# What the machine they run on provides: glibc's libraries, libstdc++ and libgcc, OpenSSL's
# libcrypto and zlib. Every other library the two files load, directly or through another,
# goes beside them with its Debian copyright file.
system='^(libc|libm|libdl|librt|libpthread|ld-linux-x86-64)\.so|^linux-vdso\.so|^libstdc\+\+\.so\.6$|^libgcc_s\.so\.1$|^libcrypto\.so\.3$|^libz\.so\.1$'
while read -r name path; do
  if grep -qE "$system" <<<"$name"; then continue; fi
  if [ -z "$path" ] || [ ! -f "$path" ]; then
    echo "prepack: ${built[*]} need $name, which is not found" >&2
    exit 1
  fi
  cp -L "$path" "prebuilt/$name"
  package=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1 || true)
  if [ -z "$package" ]; then
    package=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1 || true)
  fi
  if [ -n "$package" ] && [ -f "/usr/share/doc/$package/copyright" ]; then
    # Boost's packages share one 2 MB file: it is carried once, under the first package's name.
    copyright=/usr/share/doc/$package/copyright
    same=""
    for kept in prebuilt/licenses/*.copyright; do
      if [ -f "$kept" ] && cmp -s "$kept" "$copyright"; then same=$kept; break; fi
    done
    if [ -z "$same" ]; then
      same=prebuilt/licenses/$package.copyright
      cp "$copyright" "$same"
    fi
    echo "$name: Debian package $package, copyright in licenses/$(basename "$same")" >>prebuilt/licenses/INDEX
  else
    echo "prepack: no Debian copyright file found for $path" >&2
    exit 1
  fi
done < <(ldd "${built[@]}" | awk '$2 == "=>" { print $1, $3 }' | sort -u)

# Every library they load now comes from prebuilt/ or is one of the system's above.
for file in prebuilt/ostrevia.node prebuilt/ostrevia-local-broker; do
  readelf -d "$file" | grep -q '(RPATH).*\[\$ORIGIN\]' || { echo "prepack: $file has no RPATH \$ORIGIN" >&2; exit 1; }
  outside=$(ldd "$PWD/$file" | awk '$2 == "=>" { print $1, $3 }' | while read -r name path; do
    grep -qE "$system" <<<"$name" || [[ "$path" == "$PWD/prebuilt/"* ]] || echo "$name $path"
  done)
  if [ -n "$outside" ]; then
    echo "prepack: $file loads libraries from outside prebuilt/: $outside" >&2
    exit 1
  fi
done

# The newest glibc symbol version any of them uses: the oldest glibc they run on.
# The same for libstdc++, which only a load at install can check (tools/install.js).
symbols=$(objdump -T prebuilt/ostrevia.node prebuilt/ostrevia-local-broker prebuilt/*.so*)
glibc=$(grep -o 'GLIBC_[0-9][0-9.]*' <<<"$symbols" | sed 's/GLIBC_//' | sort -uV | tail -1)
glibcxx=$(grep -o 'GLIBCXX_[0-9][0-9.]*' <<<"$symbols" | sed 's/GLIBCXX_//' | sort -uV | tail -1)

# Loads in this Node.js, and the manifest names the platform and ABI it loaded on.
node -e '
  const fs = require("fs");
  const addon = require("./prebuilt/ostrevia.node");
  if (typeof addon.Producer !== "function") throw new Error("the prebuilt addon has no Producer");
  const glibc = process.report.getReport().header.glibcVersionRuntime;
  if (!glibc) throw new Error("the prebuilt files are made on glibc only");
  const manifest = {
    platform: process.platform,
    arch: process.arch,
    libc: "glibc",
    glibc: process.argv[1],
    libstdcxx: process.argv[2],
    systemLibraries: process.argv[3].split(" "),
    modules: process.versions.modules,
    node: process.versions.node,
  };
  fs.writeFileSync("prebuilt/manifest.json", JSON.stringify(manifest, null, 2) + "\n");
  console.error(`prepack: prebuilt/ for ${manifest.platform}-${manifest.arch}, glibc ${manifest.glibc} or later, Node.js ABI ${manifest.modules} (Node.js ${manifest.node})`);
' "$glibc" "$glibcxx" "$(ldd "$PWD/prebuilt/ostrevia.node" | awk '$2 == "=>" { print $1 }' | grep -vF "$(ls prebuilt)" | sort | tr '\n' ' ' | sed 's/ $//')"
prebuilt/ostrevia-local-broker --help >/dev/null

# The package's README in the tarball, naming what the prebuilt files are for; postpack puts
# the repository's back.
platform=$(node -p 'const m = require("./prebuilt/manifest.json");
  `Node.js ${m.node.split(".")[0]} (ABI ${m.modules}) on Linux x64 with glibc ${m.glibc} or later`')
mkdir -p build
cp README.md "$saved"
sed "s/{{prebuilt}}/$platform/" tools/package/README.md >README.md
