#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the addon need; does nothing
# for what is already there. As root it runs apt-get; otherwise it prints the command.
set -euo pipefail

# `npm pack` (tools/package/prepack.sh) needs nothing more: it carries the Boost, libevent and
# jsoncpp shared libraries that the -dev packages below pull in, and uses binutils (readelf,
# objdump, strip) from build-essential. Their static archives are of no use there: Debian builds
# them without -fPIC, which a shared object such as ostrevia.node needs.
PACKAGES=(
  build-essential cmake pkg-config git
  libboost-dev libboost-thread-dev libboost-log-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-chrono-dev libboost-iostreams-dev
  libboost-serialization-dev libboost-system-dev
  libjsoncpp-dev libevent-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rapidjson-dev
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian; only ask for it when there is none.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "install-deps: missing packages; run as root:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
