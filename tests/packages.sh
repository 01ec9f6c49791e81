#!/usr/bin/env bash
# Builds the packages of one build tree and checks them the way a user meets
# them: usage: packages.sh linux|windows BUILD_DIR
set -euo pipefail
kind=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null

if [ "$kind" = windows ]; then
    zip=$(echo packages/*.zip)
    listing=$(cmake -E tar tf "$zip")
    for file in even_echo.exe even_echo.txt; do
        grep -q "/$file\$" <<<"$listing" || fail "$zip lacks $file: $listing"
    done
    echo "ok: $zip holds even_echo.exe and even_echo.txt"
    exit 0
fi

# The install tree.
cmake --install "$build" --prefix "$work/tree" >/dev/null
[ -x tree/bin/even_echo ] || fail "no bin/even_echo in the install tree"
[ -f tree/share/man/man1/even_echo.1 ] || fail "no share/man/man1/even_echo.1 in the install tree"

# The tarball holds the same.
listing=$(tar tzf packages/*.tar.gz)
for file in bin/even_echo share/man/man1/even_echo.1; do
    grep -q "/$file\$" <<<"$listing" || fail "the tarball lacks $file"
done

# The .deb, installed with dpkg into a throwaway root, then run from PATH
# with no terminal.
mkdir -p root/var/lib/dpkg/info root/var/lib/dpkg/updates
touch root/var/lib/dpkg/status
dpkg --root="$work/root" --install packages/*.deb >/dev/null
PATH="$work/root/usr/bin:$PATH"
[ "$(command -v even_echo)" = "$work/root/usr/bin/even_echo" ] || fail "even_echo is not on PATH"
[ -f root/usr/share/man/man1/even_echo.1 ] || fail "the .deb installed no manual page"
output=$(printf 'ab cd\n' | setsid -w even_echo | od -An -c)
expected=$(printf 'Input string: \nb   d \nPress any key ... \n' | od -An -c)
[ "$output" = "$expected" ] || fail "the installed even_echo wrote:$output"
echo "ok: install tree, tarball, and the .deb installed and run from PATH"
