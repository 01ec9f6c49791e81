#!/usr/bin/env bash
# Builds the programs and packages of each PRESET, or with "debian" the .deb
# by dpkg-buildpackage (with "debian-ARCH", cross-built for the Debian
# architecture ARCH), or with "rpm" the source archive and the RPM built
# from it by rpmbuild (with "rpm-ARCH", cross-built for the RPM architecture
# ARCH), twice, and checks that both builds agree byte for byte. The two builds differ as two builders do: the second is made later,
# from a copy of this source in a folder of another depth, by another user,
# with umask 077 instead of 022, in another time zone and locale; neither
# sets SOURCE_DATE_EPOCH. usage: reproducible.sh PRESET|debian|debian-ARCH|rpm|rpm-ARCH...
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
unset SOURCE_DATE_EPOCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# The second builder: root hands the build to nobody; another user sees
# itself as root, in a user namespace of its own. Either builds on a host of
# another name, in a namespace of its own.
renamed=(sh -c 'hostname second-builder && exec "$@"' sh)
if [ "$(id -u)" -eq 0 ]; then
    # runuser lives in sbin, which root's PATH may lack (as after su without -).
    runuser=$(PATH="$PATH:/usr/sbin:/sbin" command -v runuser) || {
        echo "runuser is not installed (Debian package util-linux)" >&2
        exit 1
    }
    other=(unshare --uts "${renamed[@]}" "$runuser" -u nobody --)
elif unshare --user --map-root-user --uts true 2>/dev/null; then
    other=(unshare --user --map-root-user --uts "${renamed[@]}")
else
    other=()
    echo "not varied: the user and the host's name, since $(id -un) may not make a user namespace"
fi
first() { (umask 022 && TZ=UTC0 LC_ALL=C.UTF-8 "$@"); }
second() { "${other[@]}" env TZ='<+14>-14' LC_ALL=C sh -c 'umask 077 && exec "$@"' sh "$@"; }
builder='uid $(id -u), umask $(umask), time zone $TZ, locale $LC_ALL, host $(hostname)'
echo "first build: $(first sh -c "echo \"$builder\"")"
echo "second build: $(second sh -c "echo \"$builder\"")"

# The copies have their files dated now and none of the build trees; the
# second's folder is of another depth, so that a path left inside a build shows.
copy() { "$source/tests/tools/copy_source.sh" "$1" "$2" -m; }
copy "$source" "$work/second/copy/of/even_echo"
[ "$(id -u)" -ne 0 ] || chown -R nobody: "$work/second"

quietly() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2 && return 1; }; }
# usage: build first|second SOURCE TREE, of the preset at hand
build() {
    if [[ $preset == debian* ]]; then
        # dpkg-buildpackage builds in the source and writes the .deb beside it.
        local cross=()
        [ "$preset" = debian ] || cross=(-a "${preset#debian-}" -Pnocheck)
        quietly "$1" sh -c 'cd "$1" && shift && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b "$@"' \
            sh "$2" "${cross[@]}"
    elif [[ $preset == rpm* ]]; then
        # From the source archive of a tree of no particular build type.
        quietly "$1" cmake -S "$2" -B "$3/tree" -DBUILD_TESTING=OFF
        quietly "$1" cmake --build "$3/tree" --target source_package
        quietly "$1" "$2/packaging/rpmbuild.sh" "$3"/tree/even_echo-*.tar.gz "$3/rpmbuild" \
            $([ "$preset" = rpm ] || echo "${preset#rpm-}")
        quietly "$1" sh -c 'mv "$1"/tree/even_echo-*.tar.gz "$1"/rpmbuild/RPMS/*/*.rpm "$1"' sh "$3"
    else
        quietly "$1" cmake -S "$2" --preset "$preset" -B "$3"
        quietly "$1" cmake --build "$3" --target all package
    fi
}
status=0
for preset; do
    if [[ $preset == debian* ]]; then
        copy "$source" "$work/first/$preset/even_echo"
        build first "$work/first/$preset/even_echo"
        build second "$work/second/copy/of/even_echo"
        trees=("$work/first/$preset" "$work/second/copy/of")
        patterns='*.deb'
    else
        trees=("$work/first/$preset" "$work/second/$preset")
        build first "$source" "${trees[0]}"
        build second "$work/second/copy/of/even_echo" "${trees[1]}"
        patterns='even_echo even_echo.exe *.tar.gz *.zip *.rpm'
    fi
    # The program and the packages; a build that made none of them fails.
    # An RPM's build leaves its program in rpmbuild's tree.
    cd "${trees[0]}"
    files=()
    for file in $patterns; do
        [ -f "$file" ] && files+=("$file")
    done
    made=" ${files[*]} "
    if [[ ! $made =~ \.(deb|rpm|tar\.gz|zip)\  || ($preset != debian* && $preset != rpm* && ! $made =~ \ even_echo(\.exe)?\ ) ]]; then
        echo "FAIL: $preset built no program or no package: ${files[*]}" >&2
        status=1
    fi
    for file in "${files[@]}"; do
        if cmp -s "${trees[0]}/$file" "${trees[1]}/$file"; then
            echo "same: $preset/$file (sha256 $(sha256sum <"$file" | cut -c1-16)...)"
        else
            echo "FAIL: $preset/$file differs between two builds:" >&2
            cmp -l "${trees[0]}/$file" "${trees[1]}/$file" | head -5 >&2 || true
            status=1
        fi
    done
done
exit $status
