#!/usr/bin/env bash
# The lists of Debian packages agree where they must: the test command
# (scripts/check.sh), which takes every documented route, installs each
# package that debian/control's Build-Depends or a document's apt-get line
# names; a document's line that installs debhelper (the .deb's route) holds
# the whole of Build-Depends, and one that installs libgtest-dev (a route
# that runs the tests) every package the tests need. build-essential, which
# dpkg-buildpackage requires without Build-Depends naming it, counts as
# named there. usage: package_lists.sh DOCUMENT...
set -euo pipefail
cd "$(dirname "$0")/../.."

# Lines that end in a backslash go on in the next.
joined() { sed -e ':join' -e '/\\$/{N;s/\\\n//;b join}' "$1"; }
# A grep that finds nothing fails; under pipefail that would end the check
# before it says what is missing.
words() { tr -s ' ' '\n' | { grep -v '^$' || true; } | sort -u; }

# A package installed only on some machines is written ${set:+package}.
check_list=$(joined scripts/check.sh | sed -n 's/^ *install_missing //p' | sed 's/\${[a-z0-9_]*:+\([^}]*\)}/\1/g' | words)
# Build-Depends, each package without its version or build profile; the
# build profile nocheck marks those only the tests need.
build_depends=$(awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
    on && /^[ \t]/ { print; next } { on = 0 }' debian/control | tr ',' '\n' | { grep '[a-z]' || true; })
packages_of() { sed -e 's/[[(<].*//' -e 's/^ *debhelper-compat *$/debhelper/' | words; }
build_needs=$( (packages_of <<<"$build_depends" && echo build-essential) | words)
nocheck=$(grep '<!nocheck>' <<<"$build_depends" || true)
test_needs=$( (packages_of <<<"$nocheck" && echo cmake) | words)
[ -n "$check_list" ] && [ -n "$nocheck" ] || {
    echo "FAIL: no install_missing line in scripts/check.sh, or no <!nocheck> package in debian/control" >&2
    exit 1
}

status=0
lacks() { # usage: lacks WHERE WHAT NEEDED HELD: fails for each of NEEDED not in HELD
    local missing
    missing=$(comm -23 <(words <<<"$3") <(words <<<"$4") | paste -sd ' ' -)
    [ -z "$missing" ] || {
        echo "FAIL: $1 lacks $missing, which $2" >&2
        status=1
    }
}
lacks "scripts/check.sh's install_missing" "debian/control's Build-Depends names" "$build_needs" "$check_list"
for document; do
    # Every apt-get install of the document's inline code, one a line; fenced
    # blocks are commands, which the documents' check runs.
    lines=$(perl -0777 -ne 's/^```.*?^```//gms;
        while (/`([^`]*)`/g) { ($s = $1) =~ s/\s+/ /g; print "$1\n" while $s =~ /apt-get install ((?:[^ &;|]+ ?)+)/g }' \
        "$document" | sed 's/ -[^ ]*//g')
    [ -n "$lines" ] || {
        echo "FAIL: $document names no apt-get install" >&2
        status=1
    }
    while read -r line; do
        lacks "scripts/check.sh's install_missing" "$document installs (apt-get install $line)" "$line" "$check_list"
        ! grep -qw debhelper <<<"$line" ||
            lacks "$document's apt-get install $line" "the .deb's build needs (debian/control)" "$build_needs" "$line"
        ! grep -qw libgtest-dev <<<"$line" ||
            lacks "$document's apt-get install $line" "the tests need (debian/control's <!nocheck>)" "$test_needs" "$line"
    done <<<"$lines"
done
[ $status -ne 0 ] || echo "ok: the package lists agree"
exit $status
