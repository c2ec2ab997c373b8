#!/usr/bin/env bash
# cmake --install puts vyn-dfu and its manual page beside the window program; the manual
# page, the README and the bash completion describe every command, option and exit status
# the program's help names.
source "$(dirname "$0")/cli-lib.sh"

: "${VYN_DFU:?the shipped vyn-dfu}" "${UPDATER_BUILD_DIR:?the build folder}" "${UPDATER_CMAKE:?cmake}" "${UPDATER_SOURCE_DIR:?the sources}"

root="$WORK/root"
DESTDIR="$root" "$UPDATER_CMAKE" --install "$UPDATER_BUILD_DIR" --prefix /usr >"$OUT" 2>"$ERR" \
    || fail "cmake --install failed"
[ -x "$root/usr/bin/vyn-dfu" ] || fail "no /usr/bin/vyn-dfu"
cmp -s "$root/usr/bin/vyn-dfu" "$VYN_DFU" || fail "the installed vyn-dfu is not the built one"
[ -x "$root/usr/bin/vyn-device-updater" ] || fail "the window program is no longer installed beside it"
page="$root/usr/share/man/man1/vyn-dfu.1"
[ -f "$page" ] || fail "no manual page in /usr/share/man/man1"
head -n 1 "$page" | grep -q '^\.TH VYN-DFU 1' || fail "the manual page has no title line"

# The options every command's help shows, the manual page's and the bash completion's agree:
# each option of the help is in the manual page, the README and the completion, and the
# completion offers nothing the help does not know.
completion="$root/usr/share/bash-completion/completions/vyn-dfu"
[ -f "$completion" ] || fail "no bash completion in /usr/share/bash-completion/completions"
bash -n "$completion" || fail "the bash completion is no valid bash"
options_in() { grep -oE -- '(--[a-z][a-z-]*|-[a-zA-Z])\b' | sort -u; }
# The commands are those the program's own help lists ("  vyn-dfu COMMAND ..."), so a new
# command is checked without touching this test.
commands="$("$VYN_DFU" --help 2>/dev/null | sed -n 's/^  vyn-dfu \([a-z][a-z-]*\).*/\1/p' | sort -u)"
[ "$(wc -w <<<"$commands")" -ge 4 ] || fail "the help lists too few commands: $commands"
for command in "" $commands; do
    "$VYN_DFU" ${command:-"--help"} ${command:+--help} 2>/dev/null
done | options_in >"$WORK/help-options"
[ "$(wc -l <"$WORK/help-options")" -ge 20 ] || fail "the help shows too few options: $(cat "$WORK/help-options")"
sed 's/\\-/-/g' "$page" | options_in >"$WORK/page-options"
tr '\n' ' ' <"$completion" | grep -o -- 'compgen -W "[^"]*"' | sed 's/^compgen -W //' | tr ' ' '\n' | sed 's/=$//' | options_in >"$WORK/completion-options"
readme="$UPDATER_SOURCE_DIR/README.md"
while read -r option; do
    grep -qx -- "$option" "$WORK/page-options" || fail "the manual page does not describe $option"
    grep -q -- "$option\b" "$readme" || fail "the README does not describe $option"
    grep -qx -- "$option" "$WORK/completion-options" || fail "the bash completion does not offer $option"
done <"$WORK/help-options"
# Each command the help lists, in the manual page's synopsis, the README's usage lines and
# the completion's command words.
completion_commands="$(grep -o 'compgen -W "[^"]*"' "$completion" | head -n 1)"
for command in $commands; do
    grep -q "^\.B vyn-dfu $command\b" "$page" || fail "the manual page does not describe the command $command"
    grep -q "^vyn-dfu $command\b" "$readme" || fail "the README does not describe the command $command"
    grep -qw -- "$command" <<<"$completion_commands" || fail "the bash completion does not offer the command $command"
done

extra="$(comm -13 "$WORK/help-options" "$WORK/completion-options")"
[ -z "$extra" ] || fail "the bash completion offers options the help does not show: $extra"

# Every exit status the help names, in both.
for status in 0 1 2 3 4 5 6 7; do
    grep -q "^\.B $status$" "$page" || fail "the manual page does not describe exit status $status"
    grep -q "^| $status | " "$readme" || fail "the README does not describe exit status $status"
    grep -q "$status [a-z]" <("$VYN_DFU" --help) || fail "the help does not name exit status $status"
done

log "ok"
