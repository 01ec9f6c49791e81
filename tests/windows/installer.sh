#!/usr/bin/env bash
# Installs a Windows installer of even_echo under wine as its user would,
# in the prefix that under_wine.sh has made ready, and checks what it did:
# first an older version made from the same installer, which the installer
# then replaces in place; the program, its text and licence in Program
# Files\even_echo (Program Files (x86) for the 32-bit one), its Start-menu
# shortcut and its entry among the installed programs. COMMAND then runs
# with the installed program's Windows path added. Removed, it leaves none
# of them. usage: installer.sh WINE64 INSTALLER command...
set -euo pipefail
wine64=$1 installer=$2
shift 2
work=$(mktemp -d)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

version=$(msiinfo export "$installer" Property | sed -n 's/^ProductVersion\t//p' | tr -d '\r')
product=$(msiinfo export "$installer" Property | sed -n 's/^ProductCode\t//p' | tr -d '\r')
# Where 64-bit Windows puts what a 32-bit installer installs.
case $(msiinfo suminfo "$installer" | sed -n 's/^Template: \([^;]*\);.*/\1/p') in
x64) folder='C:\Program Files\even_echo' programs_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' ;;
Intel) folder='C:\Program Files (x86)\even_echo' programs_key='HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall' ;;
*) fail "$installer is for no platform these checks know: $(msiinfo suminfo "$installer")" ;;
esac
unix_folder=$WINEPREFIX/drive_c/${folder#C:\\}
unix_folder=${unix_folder//\\//}
# The Start menu of all users; wine's msi takes the user's own for it.
start_menus=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
    "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs)

# Wine's errors, which under_wine.sh turns on, say why an install failed.
msiexec() {
    local status=0
    timeout -k 10 120 "$wine64" msiexec "$@" /qn >"$work/msiexec.log" 2>&1 </dev/null ||
        status=$?
    [ $status -eq 0 ] || fail "msiexec $* ended with status $status: $(tail -n 10 "$work/msiexec.log" | cut -c 1-200)"
}
# A run ended early removes what it installed, since the prefix is shared.
old_product=
cleanup() {
    local code
    for code in $product $old_product; do
        timeout -k 10 120 "$wine64" msiexec /x "$code" /qn >/dev/null 2>&1 </dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The entries of installed programs named even_echo: name, version and
# publisher, one a line. Where wine's reg fails, the caller can tell, and
# its words are in reg.log.
installed_programs() {
    timeout -k 10 60 "$wine64" reg query "$programs_key" /s </dev/null 2>"$work/reg.log" | tr -d '\r' | awk '
        /^HKEY/ { if (name == "even_echo") print name "|" version "|" publisher; name = version = publisher = "" }
        $1 == "DisplayName" { name = $3 } $1 == "DisplayVersion" { version = $3 }
        $1 == "Publisher" { publisher = substr($0, index($0, "REG_SZ") + 10) }
        END { if (name == "even_echo") print name "|" version "|" publisher }'
}
shortcuts() { find "${start_menus[@]}" -name 'even_echo*.lnk' 2>/dev/null || true; }

# An older version: the same installer with a lower version and a product
# code of its own, as the next release's installer will meet this one.
older=$work/older.msi
cp "$installer" "$older"
old_product="{$(tr a-f A-F </proc/sys/kernel/random/uuid)}"
msibuild "$older" -q "UPDATE Property SET Value = '0.9.0' WHERE Property = 'ProductVersion'" \
    -q "UPDATE Property SET Value = '$old_product' WHERE Property = 'ProductCode'"
[ -z "$(installed_programs)" ] || fail "even_echo is installed already: $(installed_programs)"
[ ! -e "$unix_folder" ] || fail "$unix_folder is there already: an earlier run left it"
msiexec /i "$older"
[ "$(installed_programs)" = "even_echo|0.9.0|even_echo developers" ] ||
    fail "the older version is not among the installed programs: $(installed_programs)"

# The installer itself, over it: the older version is gone, and the
# folder holds the installer's files.
msiexec /i "$installer"
listed=$(installed_programs) ||
    fail "reg query $programs_key ended with status $?: $(tail -n 5 "$work/reg.log")"
[ "$listed" = "even_echo|$version|even_echo developers" ] ||
    fail "the installed programs show, where even_echo $version alone should: ${listed:-nothing}"
msiextract -C "$work/files" "$installer" >/dev/null
for file in even_echo.exe even_echo.txt LICENSE.txt; do
    cmp -s "$unix_folder/$file" "$(find "$work/files" -name "$file")" ||
        fail "$folder holds no $file as the installer has it"
done
found=$(shortcuts)
[ "$(wc -l <<<"$found")" -eq 1 ] && [ -n "$found" ] || fail "not one Start-menu shortcut: ${found:-none}"
# It starts the installed program, in its folder: the link holds the names
# of the program's path one by one, then that folder, in UTF-16.
link=\|$(strings -a -el "$found" | tr '\n' '|')
names=${folder#C:\\}
[[ $link == *"|${names//\\/|}|even_echo.exe|"*"$folder\\|"* ]] ||
    fail "the shortcut does not start $folder\\even_echo.exe in its folder: $link"

"$@" "$folder\\even_echo.exe"

msiexec /x "$installer"
[ ! -e "$unix_folder" ] || fail "removed, even_echo left $folder: $(ls -A "$unix_folder")"
[ -z "$(shortcuts)" ] || fail "removed, even_echo left its shortcut: $(shortcuts)"
[ -z "$(installed_programs)" ] || fail "removed, even_echo is still among the installed programs"
product='' old_product=''
echo "ok: $(basename "$installer") installed over an older version into $folder, run there, and removed whole"
