#!/usr/bin/env bash
# Makes the package of one build tree, or the .deb of this source, and checks
# it the way a user, or a distribution, meets it. A program for another
# processor is run by EVEN_ECHO_LAUNCHER (an emulator; empty: the kernel)
# and read by OBJDUMP, that processor's objdump.
# usage: packages.sh portable|windows BUILD_DIR, or packages.sh debian [ARCH],
# the .deb cross-built for the Debian architecture ARCH if given, or
# packages.sh rpm [ARCH], the RPM cross-built for the RPM architecture ARCH
# (aarch64) if given
set -euo pipefail
kind=$1
read -ra launcher <<<"${EVEN_ECHO_LAUNCHER:-}"
objdump=${OBJDUMP:-objdump}
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [[ ! $kind =~ ^(debian|rpm)$ ]]; then
    build=$(cd "$2" && pwd)
    cmake --build "$build" --target package $([ "$kind" != windows ] || echo installer) >/dev/null
fi

# Runs the program found on PATH with no terminal, and checks what it writes.
check_run() {
    local output expected prompt closing_message
    output=$(printf 'ab cd\n' | timeout 15 setsid -w "${launcher[@]}" "$(command -v even_echo)" | od -An -c) ||
        fail "the packaged even_echo did not end with status 0 within 15 s"
    prompt=$("$source/tests/tools/dialogue_texts.sh" prompt)
    closing_message=$("$source/tests/tools/dialogue_texts.sh" closing_message)
    expected=$(printf '%s\nb   d \n%s\n' "$prompt" "$closing_message" | od -An -c)
    [ "$output" = "$expected" ] || fail "the packaged even_echo wrote:$output"
}

# The processor a program is for, as uname -m names it there.
processor() {
    local machine
    machine=$(readelf -h "$1" | sed -n 's/^ *Machine: *//p')
    case $machine in
    *X86-64) echo x86_64 ;;
    *80386) echo i686 ;;
    AArch64) echo aarch64 ;;
    *) fail "$1 is for a processor these checks do not know: $machine" ;;
    esac
}

# The program file carries its name and version, project()'s, for a user to
# find with strings without running it.
check_version_string() {
    local version
    version=$(sed -n 's/^project(even_echo VERSION \([^ ]*\) .*/\1/p' "$source/CMakeLists.txt")
    strings -a "$1" | grep -x "even_echo $version" >/dev/null || fail "$1 does not carry \"even_echo $version\""
}

# The hardening the compiler adds to the program's own code: a stack canary
# and, on x86, an IBT landing pad at the start of a function that holds an array.
check_compiled_hardening() {
    local code
    code=$("$objdump" -d --no-show-raw-insn --disassemble=_Z20run_console_dialoguev "$1")
    grep -q '__stack_chk_fail' <<<"$code" || fail "$1 has no stack protector"
    case $(processor "$1") in
    x86_64 | i686) grep -q 'endbr' <<<"$code" || fail "$1 has no control-flow protection" ;;
    *) echo "not checked: control-flow protection, which x86 alone has, on $(processor "$1")" ;;
    esac
}

# An archive's entries are files alone: a directory entry would change the
# owner, mode or date of a directory already there when extracted over it.
check_no_directories() {
    local directories
    directories=$(grep '/$' <<<"$2") && fail "$1 holds directories: $directories"
    true
}

case $kind in
windows)
    zip=$(echo "$build"/*.zip)
    listing=$(unzip -Z1 "$zip")
    for file in even_echo.exe even_echo.txt LICENSE.txt; do
        grep -q "/$file\$" <<<"$listing" || fail "$zip lacks $file: $listing"
    done
    check_no_directories "$zip" "$listing"
    # No extra field: Info-ZIP's and libarchive's carry the builder's uid and gid.
    fields=$(zipinfo -v "$zip" | grep -E 'subfield with ID' || true)
    [ -z "$fields" ] || fail "$zip has extra fields: $fields"
    mkdir unpacked && (cd unpacked && unzip -q "$zip")
    check_version_string unpacked/*/even_echo.exe
    text=$(echo unpacked/*/even_echo.txt)
    # Old Windows editors show a text with bare LF line ends as one line.
    grep -qv $'\r$' "$text" && fail "even_echo.txt has lines that do not end in CR LF"
    # The text is the program's use on Windows, not the Unix manual page.
    for said in _getch 'CR LF' 0x1A 'no console' 'Exit status' 'Start menu'; do
        grep -q "$said" "$text" || fail "even_echo.txt says nothing of $said"
    done
    unix=$(grep -Ei 'signal|stty|nohup|setsid' "$text") && fail "even_echo.txt speaks of Unix: $unix"
    echo "ok: $zip holds even_echo.exe, its use on Windows and LICENSE.txt, with CR LF line ends, no owners"

    # The installer's tables, as msiinfo reads them: each row its columns
    # joined by tabs, under the table's three lines of header.
    msi=$(echo "$build"/*.msi)
    table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
    has_row() { grep -qxF "$(printf '%s\t' "${@:2}" | sed 's/\t$//')" <(table "$1") || fail "$msi's $1 table has no row: ${*:2}"; }
    version=$(sed -n 's/^project(even_echo VERSION \([^ ]*\) .*/\1/p' "$source/CMakeLists.txt")
    # For the processor of the zip's program, into that build's Program Files.
    case $(objdump -f unpacked/*/even_echo.exe | sed -n 's/.*file format //p') in
    pei-x86-64) platform=x64 program_files=ProgramFiles64Folder component_attributes=256 ;;
    pei-i386) platform=Intel program_files=ProgramFilesFolder component_attributes=0 ;;
    esac
    msiinfo suminfo "$msi" | grep -qx "Template: $platform;1033" || fail "$msi is not for $platform"
    # Among the installed programs with its name, version and publisher,
    # for every user.
    has_row Property ProductName even_echo
    has_row Property ProductVersion "$version"
    has_row Property Manufacturer 'even_echo developers'
    has_row Property ALLUSERS 1
    # One upgrade code for every version: an older one found is removed
    # before this one is installed, and a newer one stops it.
    upgrade_code=$(sed -n 's/.*UpgradeCode="\([^"]*\)".*/{\1}/p' "$source/packaging/even_echo.wxs")
    has_row Property UpgradeCode "$upgrade_code"
    has_row Upgrade "$upgrade_code" '' "$version" '' 1 '' WIX_UPGRADE_DETECTED
    has_row Upgrade "$upgrade_code" "$version" '' '' 2 '' WIX_DOWNGRADE_DETECTED
    grep -q '^RemoveExistingProducts' <(table InstallExecuteSequence) || fail "$msi removes no older version"
    # The program, its text and licence, as the zip has them, in Program
    # Files\even_echo.
    has_row Directory INSTALLDIR "$program_files" even_echo
    msiextract -C extracted "$msi" >/dev/null
    for file in even_echo.exe even_echo.txt LICENSE.txt; do
        cmp -s unpacked/*/$file "$(find extracted -name $file)" || fail "$msi does not hold the zip's $file"
        component=$(table File | awk -F '\t' -v file=$file '$3 == file { print $2 }')
        [ -n "$component" ] || fail "$msi installs no $file"
        table Component | awk -F '\t' -v c="$component" -v a="$component_attributes" \
            '$1 == c && $3 == "INSTALLDIR" && $4 == a { found = 1 } END { exit !found }' ||
            fail "$msi installs $file elsewhere than INSTALLDIR, or not as a $platform component"
    done
    # A Start-menu shortcut to the program (its component's key file),
    # started in its folder with no arguments: a console program, Windows
    # gives it a console window of its own.
    program_component=$(table File | awk -F '\t' '$3 == "even_echo.exe" { print $2 }')
    table Shortcut | awk -F '\t' -v c="$program_component" \
        '$2 == "ProgramMenuFolder" && $4 == c && $6 == "" && $12 == "INSTALLDIR" { found = 1 } END { exit !found }' ||
        fail "$msi has no Start-menu shortcut that starts even_echo.exe in its folder: $(table Shortcut)"
    [[ $(objdump -p unpacked/*/even_echo.exe) =~ Subsystem[^$'\n']*'(Windows CUI)' ]] || fail "even_echo.exe is no console program"
    echo "ok: $msi installs the same into Program Files\\even_echo for $platform, with a Start-menu" \
        "shortcut, its name, version and publisher, and the upgrade code of every version"
    ;;
portable)
    # The install tree.
    cmake --install "$build" --strip --prefix "$work/tree" >/dev/null
    for file in bin/even_echo share/man/man1/even_echo.1 share/doc/even_echo/LICENSE; do
        [ -f "tree/$file" ] || fail "no $file in the install tree"
    done
    check_version_string tree/bin/even_echo

    # The tarball, named for the processor its program runs on, holds the
    # same, every entry owned by root, whoever built it, readable by all and
    # written by its owner alone, whatever the umask.
    tarball=$(echo "$build"/*.tar.gz)
    for_processor=$(processor "$build/even_echo")
    [[ $tarball == *-Linux-$for_processor.tar.gz ]] || fail "$tarball does not name $for_processor"
    # Listed as 0/0 only when the tarball holds the ids and no names.
    listing=$(tar -tvzf "$tarball")
    check_no_directories "$tarball" "$(tar -tzf "$tarball")"
    owners=$(grep -v '^-rw[-x]r-[-x]r-[-x] 0/0 ' <<<"$listing") && fail "entries not owned by 0/0 or with other modes: $owners"
    # Extracted by root into directories that someone else owns, as into
    # /usr/local: they keep their owner and mode, and the top one, which
    # gets no new entry, its date. fakeroot stands in for root.
    mkdir -p local/bin local/share
    changed=$(fakeroot sh -c '
        chown -R 1234:1234 local && touch -d @86400 local
        before=$(stat -c "%n %u:%g %a" local/bin local/share && stat -c "%n %u:%g %a %Y" local)
        tar -xzf "$1" -C local --strip-components=1
        after=$(stat -c "%n %u:%g %a" local/bin local/share && stat -c "%n %u:%g %a %Y" local)
        [ "$before" = "$after" ] || echo "$before, then $after"' sh "$tarball")
    [ -z "$changed" ] || fail "extracting $tarball changed the directories there: $changed"
    for file in bin/even_echo share/man/man1/even_echo.1 share/doc/even_echo/LICENSE; do
        [ -f "local/$file" ] || fail "the tarball lacks $file"
    done

    # Its program runs on any Linux there: a static-pie, with no loader and
    # no library, yet loaded at a random address.
    program=local/bin/even_echo
    segments=$(readelf -lW "$program")
    dynamic=$(readelf -d "$program")
    grep -q 'INTERP' <<<"$segments" && fail "the tarball's program needs a loader"
    grep -q 'NEEDED' <<<"$dynamic" && fail "the tarball's program needs libraries: $dynamic"
    grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "the tarball's program is not position-independent"
    grep -q 'GNU_RELRO' <<<"$segments" || fail "the tarball's program has no read-only relocations"
    grep -q 'BIND_NOW' <<<"$dynamic" || fail "the tarball's program is not bound at once"
    check_compiled_hardening "$build/even_echo"
    check_version_string "$program"
    PATH="$work/local/bin:$PATH"
    check_run
    echo "ok: install tree, and the tarball for $for_processor, owned by root, with its static-pie program, hardened, versioned and run${launcher[*]:+ by ${launcher[*]}}"
    ;;
debian)
    # dpkg-buildpackage writes the .deb beside the source and its build into
    # debian/: it builds a copy, so that the tree checked stays as it was.
    # Warnings are errors here, as in every other build of the full test
    # command; a distribution's newer compiler may warn where this one does
    # not, so debian/rules itself leaves them warnings.
    # Cross-built, it runs none of the program's tests: they are programs of
    # the architecture built for, which the native build runs instead.
    arch=${2:-}
    cross=()
    [ -z "$arch" ] || cross=(-a "$arch" -Pnocheck)
    "$source/tests/tools/copy_source.sh" "$source" copy/even_echo
    (cd copy/even_echo && DEB_BUILD_OPTIONS=${arch:+nocheck} DEB_CXXFLAGS_APPEND=-Werror \
        dpkg-buildpackage -us -uc -b "${cross[@]}" >"$work/build.log" 2>&1) ||
        fail "dpkg-buildpackage failed: $(tail -n 30 "$work/build.log")"
    deb=$(echo copy/even-echo_*.deb)
    built_for=$(dpkg-architecture ${arch:+-a"$arch"} -qDEB_HOST_GNU_CPU 2>/dev/null)
    [ "$(processor copy/even_echo/obj-*/even_echo)" = "$built_for" ] || fail "$deb's program is not for $built_for"
    # No overrides are honoured: the package must be clean as it is.
    # Its temporary files go with the rest.
    report=$(TMPDIR=$work lintian --no-cfg --no-override --fail-on error,warning copy/*.changes 2>&1) ||
        fail "lintian objects to $deb: $report"

    # Installed with dpkg into a throwaway root, then run from PATH. dpkg
    # installs only as root, so fakeroot stands in for it; it also wants the
    # system programs on PATH, which a user's PATH may lack, and its own log.
    mkdir -p root/var/lib/dpkg/info root/var/lib/dpkg/updates
    touch root/var/lib/dpkg/status
    PATH="$PATH:/usr/sbin:/sbin" fakeroot dpkg --root="$work/root" --log="$work/dpkg.log" \
        --force-depends ${arch:+--force-architecture} --install "$deb" >/dev/null
    PATH="$work/root/usr/bin:$PATH"
    [ "$(command -v even_echo)" = "$work/root/usr/bin/even_echo" ] || fail "even_echo is not on PATH"
    doc=root/usr/share/doc/even-echo
    for file in root/usr/share/man/man1/even_echo.1.gz $doc/changelog.gz $doc/copyright; do
        [ -f "$file" ] || fail "the .deb installed no ${file#root}"
    done
    check_run
    check_version_string root/usr/bin/even_echo

    # Linked dynamically against libc alone, which Depends names (on arm64
    # the stack protector's canary is its loader's).
    needed=$(readelf -d root/usr/bin/even_echo | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    [[ $(grep -vx 'ld-linux-aarch64\.so\.1' <<<"$needed") = libc.so.6 ]] || fail "the .deb's program needs $needed"
    grep -q '^Depends: libc6 ' <(dpkg-deb --field "$deb") || fail "the .deb does not depend on libc6"
    # dh_auto_test ran the tests that need no terminal, and no other.
    if [ -z "$arch" ]; then
        grep -q 'program\.lines/piped_line' "$work/build.log" || fail "dh_auto_test ran no program test"
        grep -q 'program\.at_' "$work/build.log" && fail "dh_auto_test ran tests that need a terminal"
    fi

    # This glibc's start files carry no CET marker, so the linker leaves the
    # program unmarked; and every buffer the program hands to libc is of a
    # size the compiler proves safe, so none of its calls need fortifying.
    # hardening-check reads code with the objdump on PATH.
    mkdir tools && ln -s "$(command -v "$objdump")" tools/objdump
    PATH="$work/tools:$PATH" hardening-check --nofortify --nocfprotection root/usr/bin/even_echo
    check_compiled_hardening copy/even_echo/obj-*/even_echo
    grep -q '^CMAKE_CXX_FLAGS:STRING=.*-Werror' copy/even_echo/obj-*/CMakeCache.txt || fail "the .deb was not built with -Werror"
    echo "ok: the .deb for $built_for, built by dpkg-buildpackage${arch:+ -a $arch}, clean to lintian, hardened," \
        "installed and run from PATH${launcher[*]:+ by ${launcher[*]}}"
    ;;
rpm)
    # Built by rpmbuild from the source archive, which a tree of no
    # particular build type makes. rpm keeps a database in ~/.rpmdb, and
    # rpmlint its speller's word lists in ~/.config/enchant: in a home of
    # the test's.
    arch=${2:-}
    export HOME=$work/home
    mkdir "$HOME"
    cmake -S "$source" -B tree -DBUILD_TESTING=OFF >/dev/null
    cmake --build tree --target source_package >/dev/null
    "$source/packaging/rpmbuild.sh" tree/even_echo-*.tar.gz "$work/rpmbuild" $arch >"$work/build.log" 2>&1 ||
        fail "rpmbuild failed: $(tail -n 30 "$work/build.log")"
    rpm=$(echo rpmbuild/RPMS/*/even_echo-*.rpm)
    built_for=${arch:-$(uname -m)}
    [[ $rpm == *.$built_for.rpm ]] || fail "$rpm is not named for $built_for"
    # The recipe as rpmbuild took it from the archive, under the ending
    # rpmlint too reads recipes by.
    tar -xzf tree/even_echo-*.tar.gz --strip-components=1 --wildcards '*/even_echo.spec'
    report=$(rpmlint -s -c "$source/packaging/rpmlint.toml" "$rpm" even_echo.spec 2>&1) ||
        fail "rpmlint objects to $rpm: $report"
    version=$(sed -n 's/^project(even_echo VERSION \([^ ]*\) .*/\1/p' "$source/CMakeLists.txt")
    [ "$(rpm -qp --qf '%{VERSION}' "$rpm")" = "$version" ] || fail "$rpm is not of version $version"
    # What Fedora's guidelines ask every package to say of itself.
    for tag in SUMMARY DESCRIPTION LICENSE URL CHANGELOGTEXT; do
        [ -n "$(rpm -qp --qf "%{$tag}" "$rpm" | grep -v '^(none)$')" ] || fail "$rpm has no $tag"
    done
    [ "$(rpm -qp --qf '%{LICENSE}' "$rpm")" = MIT ] || fail "$rpm does not say its licence is MIT"
    owned=$(rpm -qp --qf '[%{FILENAMES}\n]' "$rpm")
    licence=$(rpm -qp --licensefiles "$rpm")
    [[ $licence == */licenses/even_echo*/LICENSE ]] || fail "$rpm marks no licence file: $licence"

    # Installed with rpm into a scratch root, with a database of its own,
    # which knows nothing of the C library it needs. It runs no script of
    # the package: there is none. Debian's rpm installs and removes only
    # when told it is meant (--force-debian), even into another root.
    mkdir root
    rpm --root "$work/root" --initdb
    # Whatever is there before, of rpm's own, is there after the removal.
    before=$(cd root && find . ! -type d ! -path './var/lib/rpm*' | sort)
    rpm --root "$work/root" --force-debian -i --nodeps ${arch:+--ignorearch} "$rpm"
    installed=$(rpm --root "$work/root" -q even_echo) || fail "rpm -q does not know even_echo: $installed"
    [ "$installed" = "even_echo-$version-1.$built_for" ] || fail "rpm -q shows $installed"
    [ "$(processor root/usr/bin/even_echo)" = "$built_for" ] || fail "$rpm's program is not for $built_for"
    # Stripped of its debug information, as rpmbuild strips it on Fedora.
    unstripped=$(readelf -SW root/usr/bin/even_echo | grep -oE '\.debug_[a-z]*' | paste -sd ' ' -) &&
        fail "$rpm's program is not stripped: it holds $unstripped"
    readme=$(rpm -qp --docfiles "$rpm" | grep '/README\.md$') || fail "$rpm has no README.md among its documents"
    for file in /usr/bin/even_echo /usr/share/man/man1/even_echo.1.gz "$licence" "$readme"; do
        grep -qx "$file" <<<"$owned" && [ -f "root$file" ] || fail "the RPM installed no $file"
    done
    PATH="$work/root/usr/bin:$PATH"
    check_run
    check_version_string root/usr/bin/even_echo

    # Removed, it leaves no file and none of its directories; directories it
    # does not own (/usr/bin) were made only for it in this empty root.
    rpm --root "$work/root" --force-debian -e even_echo
    left=$(rpm --root "$work/root" -q even_echo) && fail "rpm -q still shows $left after rpm -e"
    after=$(cd root && find . ! -type d ! -path './var/lib/rpm*' | sort)
    [ "$before" = "$after" ] || fail "rpm -e left files: $(comm -13 <(echo "$before") <(echo "$after"))"
    while IFS= read -r file; do
        [ ! -e "root$file" ] || fail "rpm -e left $file"
    done <<<"$owned"
    left=$(cd root && find . -path '*even_echo*') && [ -z "$left" ] || fail "rpm -e left $left"
    echo "ok: the RPM for $built_for, built by rpmbuild${arch:+ --target $arch}, clean to rpmlint, installed" \
        "into a scratch root, run from PATH${launcher[*]:+ by ${launcher[*]}}, shown by rpm -q and removed whole"
    ;;
esac
