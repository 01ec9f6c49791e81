#!/usr/bin/env bash
# Copies the source tree SOURCE into DESTINATION as git sees it: the files it
# tracks, but for those deleted here, and the untracked ones it does not
# ignore. What a build left in the tree (build/, a .deb's obj-*/ and
# debian/.debhelper) stays behind, so that no check of a copy takes it for
# its own. A tree that is no git checkout (an unpacked source archive) is
# copied whole but for what .gitignore names at its top, as the source
# archive leaves it out. Any further arguments are options of tar -x.
# usage: copy_source.sh SOURCE DESTINATION [OPTION...]
set -euo pipefail
source=$1 destination=$2
shift 2
mkdir -p "$destination"
if [ -e "$source/.git" ]; then
    command -v git >/dev/null || {
        echo "$source is a git checkout, and copying it needs git (Debian package git)" >&2
        exit 1
    }
    # git refuses a checkout that another user owns; the old-style copy
    # never asked, so say plainly why the copy fails.
    seen=$(git -C "$source" rev-parse --git-dir 2>&1) || {
        echo "git cannot read the checkout $source as $(id -un): ${seen%%$'\n'*}" >&2
        exit 1
    }
    list() {
        local file
        git -C "$source" ls-files -z --cached --others --exclude-standard --deduplicate |
            while IFS= read -r -d '' file; do
                [ ! -e "$source/$file" ] && [ ! -L "$source/$file" ] || printf '%s\0' "$file"
            done
    }
    list | tar -C "$source" --null --verbatim-files-from --no-recursion -T - -cf - | tar -C "$destination" -xf - "$@"
else
    # .gitignore's lines that start at the top, as tar's patterns.
    excluded=(--exclude=./.git)
    while IFS= read -r pattern; do
        excluded+=("--exclude=.${pattern%/}")
    done < <(grep '^/' "$source/.gitignore" 2>/dev/null || true)
    tar -C "$source" "${excluded[@]}" -cf - . | tar -C "$destination" -xf - "$@"
fi
