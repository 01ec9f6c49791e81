#!/usr/bin/env bash
# Runs a command where 32-bit x86 programs run, on a kernel that refuses
# them: in a user and mount namespace of its own, with a binfmt_misc of its
# own (Linux 6.7 or later) that hands them to qemu-i386. Nothing outside the
# namespace changes, and no root is needed where user namespaces are
# allowed. The command keeps the caller's user and group ids, which wine
# needs to accept its prefix. Usage: i386_namespace.sh command...
# EVEN_ECHO_QEMU_I386 names the qemu-i386 to use, else the one on PATH.
# When a step fails it prints one line saying which, and exits with 125.
set -euo pipefail
fail() {
    echo "$1" >&2
    exit 125
}
qemu=$(command -v "${EVEN_ECHO_QEMU_I386:-qemu-i386}") ||
    fail "no qemu-i386 to run 32-bit programs with (package qemu-user)${EVEN_ECHO_QEMU_I386:+: $EVEN_ECHO_QEMU_I386}"
# The outer namespace maps the caller to root, who may mount there; the inner
# one maps root back to the caller's own ids. A binfmt_misc serves the
# namespace that mounted it and those nested in it.
seen=$(unshare --user --map-root-user --mount true 2>&1) ||
    fail "this user may not create a user namespace: ${seen:-unshare failed}"
# Every emulated program runs in the C locale, whatever the caller's (qemu
# sets it in their environment only). The 32-bit wine asks for its shared
# user data at 0x7ffe0000 after glibc has mapped the files of a locale such
# as C.UTF-8; without a preloader wine can reserve that address only by
# MAP_FIXED_NOREPLACE, which qemu-i386 7.2 takes for a mere hint, and qemu
# places mappings downwards from just there: a locale file may take it, and
# then no 32-bit program starts ("failed to map the shared user data").
# The C locale maps no file. Programs' output is bytes either way.
export QEMU_SET_ENV=LC_ALL=C
# shellcheck disable=SC2016 # expanded by the inner bash
exec unshare --user --map-root-user --mount bash -c '
    fail() { echo "$1" >&2; exit 125; }
    seen=$(mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>&1) ||
        fail "a user namespace may not mount binfmt_misc here (Linux 6.7 or later may): $seen"
    # An i386 ELF executable or shared object (header type 2 or 3, machine 3);
    # F opens qemu now, so that it serves whatever the mounts become.
    magic="\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
    mask="\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    seen=$(echo ":i386:M::$magic:$mask:$1:F" 2>&1 >/proc/sys/fs/binfmt_misc/register) ||
        fail "registering qemu-i386 for 32-bit programs failed: $seen"
    exec unshare --user --map-user="$2" --map-group="$3" -- "${@:4}"' \
    bash "$qemu" "$(id -u)" "$(id -g)" "$@"
