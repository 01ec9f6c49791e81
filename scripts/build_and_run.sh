#!/usr/bin/env bash
# Builds the release program and starts it at this terminal, installing what
# the build lacks first (through sudo when not run by root). Where all is
# installed and built, it starts the program in a second or so.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install_missing.sh
install_missing g++ cmake ninja-build
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/even_echo
