#!/usr/bin/env bash
# Builds every configuration of even_echo and runs all of its tests, after
# installing whatever this machine is missing for that.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ libgtest-dev clang-format time)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
    sudo=$([ "$(id -u)" -eq 0 ] || echo sudo)
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

clang-format --dry-run --Werror src/*.cpp src/*.h tests/*.cpp tests/*.h

for preset in debug sanitize release; do
    cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    cmake --build --preset "$preset" --parallel
    ctest --preset "$preset"
done
