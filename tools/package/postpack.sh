#!/usr/bin/env bash
# After `npm pack` and `npm publish`: the repository's README back in place of the package's,
# and the prebuilt files gone from the tree (they are in the tarball); see prepack.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -f build/README.repository.md ]; then
  mv build/README.repository.md README.md
fi
rm -rf prebuilt
