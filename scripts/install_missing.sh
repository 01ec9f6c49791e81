# Sourced by the scripts that set up this machine for themselves: installs
# those of the given Debian packages that are missing, through sudo when not
# run by root. When nothing is missing it costs a dpkg-query and needs no
# sudo. usage: install_missing PACKAGE...
sudo=$([ "$(id -u)" -eq 0 ] || echo sudo)
install_missing() {
    local missing=() package
    for package in "$@"; do
        [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) == *' ok installed' ]] || missing+=("$package")
    done
    if ((${#missing[@]})); then
        [ -z "$sudo" ] || command -v sudo >/dev/null || {
            echo "Missing Debian packages: ${missing[*]}; installing them needs root, or sudo, which is not installed" >&2
            exit 1
        }
        $sudo apt-get update -q
        # sudo resets the environment: the setting goes through env.
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}
