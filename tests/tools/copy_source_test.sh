#!/usr/bin/env bash
# Checks what copy_source.sh ($1) copies of a small tree, a git checkout and
# the same tree unpacked from an archive: of the checkout, what git tracks,
# but for a file deleted there, and what it does not ignore; of the other,
# all but what the top .gitignore names; of neither, what a build leaves
# (obj-*/, build/, debian/files).
set -euo pipefail
copy_source=$(realpath "$1")
command -v git >/dev/null || {
    echo "not run: git is not installed (Debian package git)"
    exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/checkout
mkdir -p "$tree/dir" "$tree/debian"
cd "$tree"
printf '/build/\n/obj-*/\n/debian/files\n' >.gitignore
echo scratch >dir/.gitignore
echo a >a && echo b >dir/b && echo gone >deleted && echo rules >debian/rules && ln -s a link
git init -q . && git add . && git -c user.name=t -c user.email=t@t commit -qm fixture
rm deleted
echo new >'new file' && echo scratch >dir/scratch
mkdir -p obj-aarch64-linux-gnu build/check && touch obj-aarch64-linux-gnu/even_echo build/check/x debian/files
files=(.gitignore a debian/rules dir/.gitignore dir/b link 'new file')

failures=0
# usage: check NAME SOURCE FILE..., the files its copy must hold
check() {
    local copied expected
    expected=$(printf '%s\n' "${@:3}" | LC_ALL=C sort)
    if ! "$copy_source" "$2" "$work/$1" 2>"$work/$1.errors"; then
        echo "FAILED $1: copy_source.sh failed: $(cat "$work/$1.errors")"
        failures=$((failures + 1))
        return
    fi
    copied=$(cd "$work/$1" && find . ! -type d | sed 's,^\./,,' | LC_ALL=C sort)
    if [ "$copied" != "$expected" ]; then
        echo "FAILED $1: copied ${copied//$'\n'/ }, not ${expected//$'\n'/ }"
        failures=$((failures + 1))
    elif [ "$(readlink "$work/$1/link")" != a ] || [ "$(cat "$work/$1/dir/b")" != b ]; then
        echo "FAILED $1: the link or a file's bytes changed"
        failures=$((failures + 1))
    else
        echo "ok $1"
    fi
}
check of_a_checkout "$tree" "${files[@]}"
mkdir "$work/unpacked" && tar -C "$tree" --exclude=./.git -cf - . | tar -C "$work/unpacked" -xf -
check of_a_tree_that_is_no_checkout "$work/unpacked" "${files[@]}" dir/scratch
exit $((failures > 0))
