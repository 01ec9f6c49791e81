# shellcheck shell=bash
# Sourced by the scripts that set up this machine for themselves: installs
# those of the given Debian packages that are missing, through sudo when not
# run by root. A package of another architecture (libc6:i386) has dpkg take
# that architecture first. Before any sudo it prints in one list all it will
# do, as the commands an administrator can run instead; without root or sudo
# it stops there with status 1. When nothing is missing it costs a
# dpkg-query and needs no sudo. usage: install_missing PACKAGE...
install_missing() {
    local missing=() architectures=() package architecture known commands
    # Those dpkg takes already, one a line.
    known=$(dpkg --print-architecture && dpkg --print-foreign-architectures)
    for package in "$@"; do
        [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) == *' ok installed' ]] || missing+=("$package")
        architecture=${package#*:}
        if [ "$architecture" != "$package" ] && ! grep -qxF "$architecture" <<<"$known"; then
            architectures+=("$architecture")
            known+=$'\n'$architecture
        fi
    done
    ((${#missing[@]})) || return 0
    commands=
    for architecture in "${architectures[@]}"; do
        commands+="dpkg --add-architecture $architecture && "
    done
    commands+="apt-get update && apt-get install --no-install-recommends ${missing[*]}"
    local also=
    [ -z "${architectures[*]}" ] || also=", and dpkg to take the architectures ${architectures[*]}"
    echo "$0 needs ${#missing[@]} Debian packages installed first$also. As root, this does it all:" >&2
    echo "  $commands" >&2
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || {
            echo "FAIL: this needs root, or sudo, which is not installed: have an administrator run the line above" >&2
            exit 1
        }
        echo "Running it through sudo:" >&2
        sudo=(sudo)
    fi
    # sudo resets the environment: the setting goes through env. Waited
    # for in the background, so that a caller's trap of a signal runs at
    # once; sudo passes the signal on. apt's temporary files go into a
    # folder removed on every way out, and an install a signal ended
    # before is finished first.
    # shellcheck disable=SC2016 # expanded by that sh
    ("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive sh -euc '
        TMPDIR=$(mktemp -d) && export TMPDIR
        trap '\''rm -rf "$TMPDIR"'\'' EXIT
        trap "exit 143" TERM
        trap "exit 130" INT
        trap "exit 129" HUP
        dpkg --configure -a
        eval "$1"' sh "${commands//apt-get /apt-get -q -y }") &
    wait $! || {
        echo "FAIL: the installs above did not succeed${sudo[*]:+ through sudo}: have an administrator run the line above" >&2
        exit 1
    }
}
