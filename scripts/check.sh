#!/usr/bin/env bash
# Builds every configuration of even_echo and runs all of its tests, after
# installing whatever this machine is missing for that.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ libgtest-dev clang-format time groff-base
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 dpkg-dev lintian devscripts)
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

# Each configuration is built in a tree of its own under build/check, so
# that the trees the README's commands use are left as they are.
build() {
    local tree=build/check/$1
    cmake --preset "$1" -B "$tree" -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${@:2}"
    cmake --build "$tree" --parallel
    ctest --test-dir "$tree" --output-on-failure --no-tests=error
}

# The Windows executables are checked where they are built; the 64-bit one
# then runs the program's tests under wine, with the native release build.
build windows-x86
build windows-x64
build debug
build sanitize
build release -DEVEN_ECHO_WINDOWS_PROGRAM="$PWD/build/check/windows-x64/even_echo.exe"
build debian

# Everything that ships, built twice elsewhere and compared byte for byte.
tests/reproducible.sh release debian windows-x86 windows-x64
