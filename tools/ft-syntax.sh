#!/bin/sh
# Compiles every source of the extension as a free-threaded (3.14t) build would, without
# linking: the critical sections then expand to real lock calls, so mistakes in them show up.
set -eu
cd "$(dirname "$0")/.."
python=${1:-python3.14}
include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
# The build passes the version from pyproject.toml; any string does for a syntax check.
version='"0+syntax-check"'
for f in src/*.cpp; do
  echo "free-threaded syntax check: $f"
  c++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DPy_GIL_DISABLED=1 -DCORVANE_VERSION="$version" -I"$include" -Isrc "$f"
done
