#!/usr/bin/env bash
# Runs the worked examples of the documents through the program: each
# dialogue a document shows, typed (the prompt, the line, the echo, the
# closing message) or piped (`echo 'LINE' | ...` and then the prompt, the
# echo, the closing message), is given its line, and the program must echo
# what the document shows. So a changed rule fails here until every
# document states the new one.
# usage: documented_examples.sh PROGRAM DOCUMENT...
set -euo pipefail
program=$1
shift
here=$(dirname "$0")

# A text as a screen shows it: without its trailing blanks.
trimmed() { printf '%s' "${1%"${1##*[! ]}"}"; }
prompt=$(trimmed "$("$here/dialogue_texts.sh" prompt)")
closing=$(trimmed "$("$here/dialogue_texts.sh" closing_message)")

# The examples of a document, one a line: its line, a tab, its echo. The
# document is read as a screen shows it (README.md marks a space the
# program writes with a middle dot; a manual page escapes its hyphens), and
# each example's lines without the indentation of its prompt.
examples_of() {
    sed -e 's/·/ /g' -e 's/\\-/-/g' "$1" | awk -v prompt="$prompt" -v closing="$closing" '
        function shown(text) { sub(/ +$/, "", text); return substr(text, indent + 1) }
        { line[NR] = $0 }
        END {
            for (i = 1; i <= NR; i++) {
                indent = match(line[i], /[^ ]/) - 1
                if (indent < 0) indent = 0
                if (shown(line[i]) != prompt) continue
                if (shown(line[i + 3]) == closing)
                    print shown(line[i + 1]) "\t" shown(line[i + 2])
                else if (shown(line[i + 2]) == closing && match(line[i - 1], /echo \047[^\047]*\047 \|/))
                    print substr(line[i - 1], RSTART + 6, RLENGTH - 9) "\t" shown(line[i + 1])
            }
        }'
}

status=0
for document; do
    examples=$(examples_of "$document")
    [ -n "$examples" ] || {
        echo "FAIL: $document shows no example of the dialogue with the prompt '$prompt' and the closing message '$closing' (from tests/program/dialogue_texts.h)" >&2
        status=1
        continue
    }
    while IFS=$'\t' read -r given shown; do
        # No terminal (setsid), so no key is waited for; a deadline of its own.
        output=$(printf '%s\n' "$given" | timeout 10 setsid -w "$program") || {
            echo "FAIL: $document: the program, given '$given', ended with status $? (124: its 10 s passed)" >&2
            status=1
            continue
        }
        echoed=$(trimmed "$(sed -n 2p <<<"$output")")
        if [ "$echoed" = "$shown" ]; then
            echo "ok: $document: '$given' echoes '$shown'"
        else
            echo "FAIL: $document shows '$given' echoing '$shown'; the program echoes '$echoed'" >&2
            status=1
        fi
    done <<<"$examples"
done
exit $status
