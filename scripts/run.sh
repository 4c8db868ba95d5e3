#!/usr/bin/env bash
# Builds the Linux relay and runs it in the foreground on its defaults (its
# settings file is build/posix/kestro.ini, its log build/posix/kestro.log).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake --preset posix >/dev/null
cmake --build --preset posix --target kestro
exec build/posix/kestro
