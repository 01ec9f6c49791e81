#!/usr/bin/env bash
# Builds every configuration of even_echo and runs all of its tests, after
# installing whatever this machine is missing for that.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each stage cost, shown as a table at the end, or up to the stage that
# failed, so that a slower stage shows at once.
stage_names=() stage_seconds=()
record() {
    stage_names+=("$1")
    stage_seconds+=("$2")
}
print_stages() {
    local i
    printf '\n%-44s %s\n' stage minutes
    for i in "${!stage_names[@]}"; do
        printf '%-44s %3d:%02d\n' "${stage_names[i]}" $((stage_seconds[i] / 60)) $((stage_seconds[i] % 60))
    done
    printf '%-44s %3d:%02d\n' "the whole command" $((SECONDS / 60)) $((SECONDS % 60))
}
# Runs a stage here, and records its time. It runs in the background and
# is waited for, so that a signal to this command is taken at once: bash
# runs a trap only once the command in the foreground has ended. A function
# run so gives the commands it starts the signals' defaults.
running_stage= start=0
stage() {
    start=$SECONDS running_stage=$1
    echo "== $1"
    "${@:2}" &
    # Not ended by set -e at once: a signal that came with the failure, as
    # Ctrl+C comes to the whole group, has its trap run first.
    local status=0
    wait $! || status=$?
    ((status == 0)) || exit $status
    record "$1" $((SECONDS - start))
    running_stage=
}
# Starts a stage that needs nothing of the stages run meanwhile, in a
# session of its own, so that a failure elsewhere ends all of it; its output
# is shown once it is waited for. Like a ctest case, it has a deadline: 30
# minutes.
declare -A stage_pids
stage_body() { # usage: stage_body SECONDS_FILE command...
    local start=$SECONDS status=0
    timeout -k 10 1800 bash -euo pipefail -c '"$@"' bash "${@:2}" || status=$?
    echo $((SECONDS - start)) >"$1"
    [ $status -ne 124 ] || echo "FAIL: still running after 30 minutes" >&2
    return $status
}
export -f stage_body
stage_in_background() {
    echo "== $1: started, side by side with what follows"
    # As a background job it would start with SIGINT and SIGQUIT ignored,
    # unlike the same commands run in the foreground.
    env --default-signal=INT,QUIT setsid bash -c 'stage_body "$@"' bash "$work/$1.seconds" "${@:2}" \
        >"$work/$1.log" 2>&1 </dev/null &
    stage_pids[$1]=$!
}
wait_for_stage() {
    local status=0
    wait "${stage_pids[$1]}" || status=$?
    unset "stage_pids[$1]"
    echo "== $1, run side by side:"
    cat "$work/$1.log"
    if [ $status -ne 0 ]; then
        echo "FAIL: $1, exit status $status" >&2
        record "$1 (failed)" "$(cat "$work/$1.seconds")"
        exit $status
    fi
    record "$1" "$(cat "$work/$1.seconds")"
}
# Every process this command started and that still runs, into found:
# those below it, and those that left it, as a daemon does (wineserver), but
# carry its mark in their environment. Ended ones, not yet waited for, are
# not counted. Read from /proc by this shell itself: a process it started
# for that would be counted too.
run_processes() {
    local file line pid up parent=()
    found=()
    for file in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$file" || continue
        pid=${line%% *} line=${line##*) }
        [[ $line != Z* ]] || continue
        line=${line#* } parent[pid]=${line%% *}
    done
    for pid in "${!parent[@]}"; do
        up=${parent[pid]}
        while ((up > 1 && up != $$)); do up=${parent[up]:-0}; done
        ((up != $$)) || found+=("$pid")
    done
    env -u EVEN_ECHO_CHECK_RUN grep -lzsxF "EVEN_ECHO_CHECK_RUN=$work" /proc/[0-9]*/environ >"$work/marked" || true
    while read -r line; do
        line=${line#/proc/} && found+=("${line%%/*}")
    done <"$work/marked"
}
# Ends them all: each by SIGTERM first, so that it can remove what it made,
# then what still runs 3 s later by SIGKILL, named in one line.
end_processes() {
    local pid found killed=() now term_until kill_until
    local -A told=()
    now=${EPOCHREALTIME/./}
    term_until=$((now + 3000000)) kill_until=$((now + 5000000))
    while run_processes && ((${#found[@]})); do
        now=${EPOCHREALTIME/./}
        ((now < kill_until)) || break
        for pid in "${found[@]}"; do
            if ((now >= term_until)); then
                [ "${told[$pid]:-}" = killed ] || killed+=("$(cat "/proc/$pid/comm" 2>/dev/null)")
                told[$pid]=killed
                kill -KILL "$pid"
            elif [ -z "${told[$pid]:-}" ]; then
                told[$pid]=ended
                kill -TERM "$pid" && kill -CONT "$pid"
            fi
        done 2>/dev/null
        sleep 0.1
    done
    ((${#killed[@]} == 0)) || echo "Ended by SIGKILL, still running 3 s after SIGTERM: ${killed[*]}" >&2
}
finish() {
    local status=$?
    trap '' INT TERM
    end_processes || true
    # Reaped quietly: bash would note each one a signal ended.
    wait 2>/dev/null
    if [ $status -ne 0 ]; then
        [ -z "$running_stage" ] || record "$running_stage (failed)" $((SECONDS - start))
        print_stages
    fi
    rm -rf "$work"
    return $status
}
work=$(mktemp -d)
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# What the stages start carries this mark, by which each is found and ended;
# their temporary files go into this command's folder, which goes with it.
# Open to all as /tmp is: run by root, the reproducibility builds build
# there as another user too.
export EVEN_ECHO_CHECK_RUN=$work TMPDIR=$work/tmp
mkdir -m 1777 "$TMPDIR"
chmod 755 "$work"

# The 32-bit Windows build runs under wine where 32-bit programs run: on
# this kernel, or in a namespace of our own under qemu-i386
# (tests/windows/i386_namespace.sh). EVEN_ECHO_X86=native, emulated or off chooses;
# unset, the smallest 32-bit program says which this machine allows, native
# first. Where the native route is taken, the emulated one, which nothing
# else here would take, is checked too, on one case.
route=${EVEN_ECHO_X86:-}
[[ $route =~ ^(native|emulated|off|)$ ]] || {
    echo "EVEN_ECHO_X86 is native, emulated or off, not '$route'" >&2
    exit 1
}
# Everything to install, in one go, so that an administrator is asked once.
# The Linux builds for 32-bit x86 and 64-bit ARM run under the kernel or
# qemu, and their .debs depend on that architecture's libc6; expect drives
# job control under a shell. wine32 runs the 32-bit Windows build, on x86.
wine32=
[ "$route" = off ] || [[ ! $(uname -m) =~ ^(x86_64|i.86)$ ]] || wine32=yes
source scripts/install_missing.sh
install_missing build-essential git cmake ninja-build make g++ libgtest-dev clang-format-14 time groff-base bsdutils fakeroot \
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 zip unzip dpkg-dev debhelper lintian devscripts \
    bash dash zsh procps rpm file rpmlint wixl msitools clang-tidy-14 cppcheck clang-14 libclang-rt-14-dev man-db \
    g++-i686-linux-gnu g++-aarch64-linux-gnu qemu-user expect libc6:i386 libc6:arm64 ${wine32:+wine32:i386}

refuse() {
    echo "EVEN_ECHO_X86=$route cannot be had here: $1" >&2
    exit 1
}
# The namespace's qemu-i386, into EVEN_ECHO_QEMU_I386. QEMU before 8.1 looks
# for free address space a page at a time, and the 32-bit wine, which
# reserves most of it, then takes some 45 s a start, where 8.1 and later take
# half a second. Where the installed one is older (bookworm's is 7.2),
# bookworm-backports' qemu-user is fetched by apt, checked against Debian's
# keyring, into the cache, and only its qemu-i386 is taken from it, once it
# has run: the system's qemu stays as it is.
use_recent_qemu_i386() {
    local version major minor cache=${XDG_CACHE_HOME:-$HOME/.cache}/even_echo/qemu
    version=$(qemu-i386 --version | sed -n '1s/^qemu-i386 version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
    read -r major minor <<<"$version"
    if ((major > 8 || (major == 8 && minor >= 1))); then
        EVEN_ECHO_QEMU_I386=$(command -v qemu-i386)
    else
        if [ ! -x "$cache/qemu-i386" ]; then
            echo "Fetching bookworm-backports' qemu-i386 into $cache: the installed one is $major.$minor"
            rm -rf "$cache/apt"
            mkdir -p "$cache/apt/lists/partial" "$cache/apt/archives/partial" "$cache/apt/sources.list.d"
            echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
                "http://deb.debian.org/debian bookworm-backports main" >"$cache/apt/sources.list"
            local apt=(apt-get -q -o Dir::Etc::SourceList="$cache/apt/sources.list"
                -o Dir::Etc::SourceParts="$cache/apt/sources.list.d" -o Dir::State::Lists="$cache/apt/lists"
                -o Dir::Cache="$cache/apt" -o APT::Sandbox::User="$(id -un)" -o Debug::NoLocking=1)
            "${apt[@]}" update >/dev/null
            (cd "$cache/apt" && "${apt[@]}" download qemu-user/bookworm-backports >/dev/null)
            dpkg-deb --fsys-tarfile "$cache"/apt/qemu-user_*.deb |
                tar -xOf - ./usr/bin/qemu-i386 >"$cache/qemu-i386.new"
            chmod 755 "$cache/qemu-i386.new"
            "$cache/qemu-i386.new" --version >/dev/null
            mv "$cache/qemu-i386.new" "$cache/qemu-i386"
            rm -rf "$cache/apt"
        fi
        EVEN_ECHO_QEMU_I386=$cache/qemu-i386
    fi
    export EVEN_ECHO_QEMU_I386
}

probe=$work/probe
mkdir "$probe"
x86=off
x86_emulation_check=OFF
if [ "$route" = off ]; then
    echo "SKIPPED: the 32-bit Windows build is not run: EVEN_ECHO_X86=off"
elif [[ ! $(uname -m) =~ ^(x86_64|i.86)$ ]]; then
    [ -z "$route" ] || refuse "this host is $(uname -m), not x86"
    echo "SKIPPED: the 32-bit Windows build is not run: this host is $(uname -m), not x86"
else
    printf '.globl _start\n_start: movl $1, %%eax\nxorl %%ebx, %%ebx\nint $0x80\n' | as --32 -o "$probe/exit.o"
    ld -m elf_i386 -o "$probe/exit" "$probe/exit.o"
    native=
    seen=$("$probe/exit" 2>&1) || native="exit status $?: ${seen#*"$probe/exit": }"
    # Exit status 125: the namespace cannot be made here (one line says why);
    # any other failure is a fault of the emulated route itself.
    emulated='' status=0
    seen=$(tests/windows/i386_namespace.sh "$probe/exit" 2>&1) || status=$?
    if [ $status -eq 125 ]; then
        emulated=$seen
    elif [ $status -ne 0 ]; then
        echo "The smallest 32-bit program failed in a namespace under qemu-i386: exit status $status${seen:+: $seen}" >&2
        exit 1
    fi
    if [ -n "$route" ]; then
        x86=$route
    elif [ -z "$native" ]; then
        x86=native
    elif [ -z "$emulated" ]; then
        x86=emulated
    fi
    if [ $x86 = native ] && [ -n "$native" ]; then
        refuse "this kernel runs no 32-bit program ($native)"
    elif [ $x86 = emulated ] && [ -n "$emulated" ]; then
        refuse "no namespace under qemu-i386 can be made ($emulated)"
    fi
    case $x86 in
    native)
        if [ -z "$emulated" ]; then
            x86_emulation_check=ON
        else
            echo "SKIPPED: the 32-bit Windows build is not run under qemu-i386 as well: $emulated"
        fi
        ;;
    emulated)
        why=${native:+this kernel runs no 32-bit program ($native)}
        echo "The 32-bit Windows build runs in a namespace under qemu-i386, since" \
            "${route:+EVEN_ECHO_X86=emulated asks}${route:+${why:+ and }}$why:" \
            "every console driver case, and a short set of program tests"
        ;;
    off)
        echo "SKIPPED: the 32-bit Windows build is not run: this kernel runs no 32-bit program" \
            "($native), nor does a namespace under qemu-i386 ($emulated)"
        ;;
    esac
fi
if [ $x86 = emulated ] || [ $x86_emulation_check = ON ]; then
    use_recent_qemu_i386
fi

record "installs and the choice of the 32-bit route" $SECONDS

# No test writes into a home, but for the cache. So the stages run with a
# home of their own, in the cache: ${XDG_CACHE_HOME:-~/.cache}/even_echo/home,
# with XDG_CACHE_HOME in it and the other XDG folders under it, and what
# it holds now is compared with what it holds once every stage is done.
# What other programs write into the user's own home meanwhile does not
# count. It stays where the cache is, as wine links the folders of a
# prefix's user (Desktop, Documents) to the home it was made with. git
# still reads the user's settings. Each entry by name, type, mode, size, and
# the times its contents (mtime) and its inode (ctime) last changed; the
# kernel sets the ctime at every write, chmod, rename or link, and nothing
# sets it back, so an entry whose ctime is the same holds the same bytes.
cache=$(realpath -m "${XDG_CACHE_HOME:-${HOME:-/}/.cache}/even_echo")
# Where the build trees find the cache: tests/windows/wine.cmake reads it when a
# tree is made.
caches=$(dirname "$cache")
[ ! -f "${HOME:-/}/.gitconfig" ] || export GIT_CONFIG_GLOBAL=$HOME/.gitconfig
export HOME=$cache/home
export XDG_CACHE_HOME=$HOME/.cache
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME
mkdir -p "$XDG_CACHE_HOME"
home_listing() {
    # shellcheck disable=SC2088 # names as the tests see them
    find "$HOME" -printf '~/%P\t%y %#m %s %T@ %C@\n' | LC_ALL=C sort
}
home_listing >"$work/home.before"
# Names each entry made, removed or changed, with its type, mode, size,
# mtime and ctime before and after.
home_unchanged() {
    home_listing >"$work/home.after"
    cmp -s "$work/home.before" "$work/home.after" && return
    echo "FAIL: the tests wrote into the home they had, $HOME; type, mode, size, mtime, ctime:" >&2
    LC_ALL=C comm -3 "$work/home.before" "$work/home.after" | awk -F '\t' '
        /^\t/ { after[$2] = $3; next } { before[$1] = $2 }
        END {
            for (name in before) print "  " (name in after ? "changed: " name ": " before[name] ", now " after[name] : "removed: " name)
            for (name in after) if (!(name in before)) print "  made: " name ": " after[name]
        }' | LC_ALL=C sort -k2 >&2
    return 1
}

# Other major versions of clang-format format differently.
format_check() {
    if command -v clang-format-14 >/dev/null; then
        clang-format-14 --dry-run --Werror src/*.cpp src/*.h src/posix/*.cpp src/posix/*.h tests/*/*.cpp tests/*/*.h
    else
        echo "SKIPPED: the format check: clang-format-14 is not installed"
    fi
}
stage "format check" format_check

# The commands of the README and of the contributor's guide, each run as
# written in a copy of the tree. Among them the contributor's guide builds
# and tests the debug and sanitize presets, so those two trees are only
# compiled here, with warnings as errors, not tested again.
guide_commands=$(tests/tools/documented_commands.sh --list CONTRIBUTING.md)
for command in 'cmake --preset debug && cmake --build --preset debug && ctest --preset debug' \
    'cmake --preset sanitize && cmake --build --preset sanitize && ctest --preset sanitize'; do
    grep -qxF -- "$command" <<<"$guide_commands" || {
        echo "CONTRIBUTING.md no longer runs \"$command\", which this command counts on to run those tests" >&2
        exit 1
    }
done
# The stages below copy the source tree, what git sees of it
# (tests/tools/copy_source.sh): made now, so that the tree's top folder does not
# change under a copy.
mkdir -p build/check
stage_in_background "README commands" tests/tools/documented_commands.sh README.md
stage_in_background "CONTRIBUTING commands (debug, sanitize)" tests/tools/documented_commands.sh CONTRIBUTING.md
# Everything that ships, built twice elsewhere and compared byte for byte.
stage_in_background "reproducibility" tests/packages/reproducible.sh release debian windows-x86 windows-x64 linux-i386 \
    linux-arm64 debian-i386 debian-arm64 rpm rpm-aarch64

# Each configuration is built in a tree of its own under build/check, so
# that the trees the README's commands use are left as they are; its cases
# run side by side, as the test presets have them.
jobs=$(sed -n 's/^ *"jobs": \([0-9]*\).*/\1/p' CMakePresets.json)
compile() {
    XDG_CACHE_HOME=$caches cmake --preset "$1" -B "build/check/$1" -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${@:2}"
    XDG_CACHE_HOME=$caches cmake --build "build/check/$1" --parallel "$(nproc)"
}
build() {
    compile "$@"
    ctest --test-dir "build/check/$1" --output-on-failure --no-tests=error --parallel "$jobs"
}

# The Windows executables and installers are checked where they are built;
# the 64-bit build's console driver drives both programs under wine, with
# key events, each also as its installer installs it, and the release build
# runs the program's tests on both under wine as well.
windows=$PWD/build/check/windows
x86_program=$([ $x86 = off ] || echo "$windows-x86/even_echo.exe")
x86_emulated=$([ $x86 = emulated ] && echo ON || echo OFF)
stage "windows-x86" build windows-x86
x86_installer=$([ $x86 = off ] || echo "$windows"-x86/even_echo-*-win32.msi)
stage "windows-x64, the console driver on both" build windows-x64 -DEVEN_ECHO_RUN_UNDER_WINE=ON \
    -DEVEN_ECHO_X86_PROGRAM="$x86_program" -DEVEN_ECHO_X86_INSTALLER="$x86_installer" \
    -DEVEN_ECHO_X86_IN_NAMESPACE=$x86_emulated \
    -DEVEN_ECHO_QEMU_I386="${EVEN_ECHO_QEMU_I386:-}"
debug_and_sanitize() {
    compile debug
    compile sanitize
}
stage "debug and sanitize, compiled" debug_and_sanitize
# The analysers on the POSIX and the Windows sources, and the fuzz targets
# built with libFuzzer, each run for a bounded number of inputs; any
# finding fails the command.
stage "clang-tidy and cppcheck" tests/tools/static_analysis.sh build/check/analysis
stage "fuzz targets" build fuzz
# The release build's tests run on the programs of the Linux cross builds too.
stage "linux-i386" build linux-i386
stage "linux-arm64" build linux-arm64
# The .debs and the RPMs: for this machine, and cross-built, each run by
# what the cross build of its processor found runs its programs, and read by
# its objdump.
from_cache() { sed -n "s/^$2:[A-Z]*=//p" "build/check/$1/CMakeCache.txt"; }
cross_built() {
    EVEN_ECHO_LAUNCHER=$(from_cache "linux-$1" CMAKE_CROSSCOMPILING_EMULATOR) \
        OBJDUMP=$(from_cache "linux-$1" CMAKE_OBJDUMP) tests/packages/packages.sh "${@:2}"
}
debs_and_rpms() {
    tests/packages/packages.sh debian
    local arch
    for arch in i386 arm64; do
        cross_built $arch debian $arch
    done
    tests/packages/packages.sh rpm
    cross_built arm64 rpm aarch64
}
export -f debs_and_rpms cross_built from_cache
stage_in_background ".debs and RPMs" debs_and_rpms
stage "release, the program tests on every build" build release \
    -DEVEN_ECHO_WINDOWS_PROGRAM="$windows-x64/even_echo.exe" -DEVEN_ECHO_WINDOWS_X86_PROGRAM="$x86_program" \
    -DEVEN_ECHO_X86_IN_NAMESPACE=$x86_emulated \
    -DEVEN_ECHO_LINUX_BUILDS="$PWD/build/check/linux-i386;$PWD/build/check/linux-arm64" \
    -DEVEN_ECHO_X86_EMULATION_CHECK=$x86_emulation_check -DEVEN_ECHO_QEMU_I386="${EVEN_ECHO_QEMU_I386:-}"

wait_for_stage ".debs and RPMs"
wait_for_stage "reproducibility"
wait_for_stage "README commands"
wait_for_stage "CONTRIBUTING commands (debug, sanitize)"
stage "the home left as it was" home_unchanged
print_stages
echo "All checks passed."
