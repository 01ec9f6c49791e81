#!/usr/bin/env bash
# Builds the packages of one build tree and checks them the way a user, or a
# distribution, meets them: usage: packages.sh portable|debian|windows BUILD_DIR
set -euo pipefail
kind=$1
build=$(cd "$2" && pwd)
changelog=$(cd "$(dirname "$0")/.." && pwd)/packaging/changelog
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null

# Runs the program found on PATH with no terminal, and checks what it writes.
check_run() {
    local output expected
    output=$(printf 'ab cd\n' | timeout 15 setsid -w even_echo | od -An -c) ||
        fail "the packaged even_echo did not end with status 0 within 15 s"
    expected=$(printf 'Input string: \nb   d \nPress any key ... \n' | od -An -c)
    [ "$output" = "$expected" ] || fail "the packaged even_echo wrote:$output"
}

# The hardening the compiler adds to the program's own code: a stack canary
# and, on x86, an IBT landing pad at the start of a function that holds an array.
check_compiled_hardening() {
    local code
    code=$(objdump -d --no-show-raw-insn --disassemble=_Z20run_console_dialoguev "$1")
    grep -q '__stack_chk_fail' <<<"$code" || fail "$1 has no stack protector"
    grep -q 'endbr64' <<<"$code" || fail "$1 has no control-flow protection"
}

case $kind in
windows)
    zip=$(echo packages/*.zip)
    listing=$(cmake -E tar tf "$zip")
    for file in even_echo.exe even_echo.txt LICENSE.txt; do
        grep -q "/$file\$" <<<"$listing" || fail "$zip lacks $file: $listing"
    done
    mkdir unpacked && (cd unpacked && cmake -E tar xf "../$zip")
    # Old Windows editors show a text with bare LF line ends as one line.
    grep -qv $'\r$' unpacked/*/even_echo.txt && fail "even_echo.txt has lines that do not end in CR LF"
    echo "ok: $zip holds even_echo.exe, even_echo.txt with CR LF line ends, and LICENSE.txt"
    ;;
portable)
    # The install tree.
    cmake --install "$build" --prefix "$work/tree" >/dev/null
    for file in bin/even_echo share/man/man1/even_echo.1 share/doc/even_echo/LICENSE; do
        [ -f "tree/$file" ] || fail "no $file in the install tree"
    done

    # The tarball, named for the processor it runs on, holds the same, and
    # its program runs on any Linux there: a static-pie, with no loader and
    # no library, yet loaded at a random address.
    tarball=$(echo packages/*.tar.gz)
    [[ $tarball == *-Linux-$(uname -m).tar.gz ]] || fail "$tarball does not name this processor"
    mkdir unpacked && tar xzf "$tarball" -C unpacked
    for file in bin/even_echo share/man/man1/even_echo.1 share/doc/even_echo/LICENSE; do
        [ -f unpacked/*/"$file" ] || fail "the tarball lacks $file"
    done
    program=$(echo unpacked/*/bin/even_echo)
    segments=$(readelf -lW "$program")
    dynamic=$(readelf -d "$program")
    grep -q 'INTERP' <<<"$segments" && fail "the tarball's program needs a loader"
    grep -q 'NEEDED' <<<"$dynamic" && fail "the tarball's program needs libraries: $dynamic"
    grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "the tarball's program is not position-independent"
    grep -q 'GNU_RELRO' <<<"$segments" || fail "the tarball's program has no read-only relocations"
    grep -q 'BIND_NOW' <<<"$dynamic" || fail "the tarball's program is not bound at once"
    check_compiled_hardening "$build/even_echo"
    PATH="$work/$(dirname "$program"):$PATH"
    check_run
    echo "ok: install tree, and the tarball's static-pie program, hardened and run"
    ;;
debian)
    deb=$(echo packages/*.deb)
    # No overrides are honoured: the package must be clean as it is.
    report=$(lintian --no-cfg --no-override --fail-on error,warning "$deb" 2>&1) ||
        fail "lintian objects to $deb: $report"

    # Installed with dpkg into a throwaway root, then run from PATH. dpkg
    # installs only as root, so fakeroot stands in for it; it also wants the
    # system programs on PATH, which a user's PATH may lack, and its own log.
    mkdir -p root/var/lib/dpkg/info root/var/lib/dpkg/updates
    touch root/var/lib/dpkg/status
    PATH="$PATH:/usr/sbin:/sbin" fakeroot dpkg --root="$work/root" --log="$work/dpkg.log" \
        --force-depends --install "$deb" >/dev/null
    PATH="$work/root/usr/bin:$PATH"
    [ "$(command -v even_echo)" = "$work/root/usr/bin/even_echo" ] || fail "even_echo is not on PATH"
    doc=root/usr/share/doc/even-echo
    for file in root/usr/share/man/man1/even_echo.1.gz $doc/changelog.gz $doc/copyright; do
        [ -f "$file" ] || fail "the .deb installed no ${file#root}"
    done
    check_run

    # Linked dynamically against libc alone, which Depends names.
    needed=$(readelf -d root/usr/bin/even_echo | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    [ "$needed" = libc.so.6 ] || fail "the .deb's program needs $needed"
    grep -q '^Depends: libc6 ' <(dpkg-deb --field "$deb") || fail "the .deb does not depend on libc6"
    [ "$(dpkg-parsechangelog -l "$changelog" -S Version)" = \
        "$(dpkg-deb --field "$deb" Version)" ] || fail "the changelog's last entry is not this version"

    # This glibc's start files carry no CET marker, so the linker leaves the
    # program unmarked; and every buffer the program hands to libc is of a
    # size the compiler proves safe, so none of its calls need fortifying.
    hardening-check --nofortify --nocfprotection root/usr/bin/even_echo
    check_compiled_hardening "$build/even_echo"
    echo "ok: the .deb, clean to lintian, hardened, installed and run from PATH"
    ;;
esac
