#!/usr/bin/env bash
# The installed manual page, `pelto --help`, `pelto COMMAND --help` and the
# bash completion all name the same commands and options, and each command's
# help names every option its source takes.
# Usage: manual.sh PREFIX SOURCE_DIR
set -eu  # no pipefail: a grep that finds nothing is an empty set here
prefix=$1 source=$2
pelto=$prefix/bin/pelto
page=$prefix/share/man/man1/pelto.1
completion=$prefix/share/bash-completion/completions/pelto
fail=0
problem() { echo "$*"; fail=1; }

warnings=$(groff -man -Tascii -ww -z "$page" 2>&1)
[ -z "$warnings" ] || problem "groff warns about the manual: $warnings"
grep -q '^\.TH PELTO 1 .*"pelto [0-9][0-9.]*"' "$page" || problem "the installed manual carries no version: $(grep '^\.TH' "$page")"
manual=$(groff -man -Tascii -P-cbou -rLL=300n "$page" 2>/dev/null)

"$pelto" --help >/dev/null || problem "pelto --help failed"
commands=$("$pelto" --help | sed -n '/^commands:/,/^options/p' | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p; s/^  \([a-z][a-z]*\)$/\1/p')
[ "$(wc -w <<<"$commands")" -ge 8 ] || problem "pelto --help lists only: $commands"
for code in 0 1 2 130; do
  grep -qE "(^| )$code( |,)" <<<"$("$pelto" --help | sed -n '/^exit status/,$p')" || problem "pelto --help gives no exit status $code"
  grep -A1 '^EXIT STATUS' -A30 <<<"$manual" | grep -qE "^ +$code\$|^ +$code " || problem "the manual gives no exit status $code"
done

for command in $commands; do
  help=$("$pelto" "$command" --help) || { problem "pelto $command --help failed"; continue; }
  [ "$help" = "$("$pelto" help "$command")" ] || problem "pelto help $command differs from pelto $command --help"
  # The synopsis and the option entries (first word of each option line).
  section=$(awk -v c="$command" '$0 ~ "^   " c "( |$)" { on = 1; print; next } on && /^   [a-z]/ { exit } on && /^[A-Z]/ { exit } on' <<<"$manual")
  [ -n "$section" ] || { problem "the manual has no section for $command"; continue; }
  [ "$(head -1 <<<"$help")" = "usage: pelto $(head -1 <<<"$section" | sed 's/^ *//')" ] ||
    problem "$command: help's '$(head -1 <<<"$help")' against the manual's '$(head -1 <<<"$section")'"
  from_help=$(sed '/^options of every command/,$d' <<<"$help" | sed -n 's/^  \(-[-a-z]*\).*/\1/p' | sort -u)
  from_manual=$(sed -n 's/^       \(-[-a-z]*\).*/\1/p' <<<"$section" | sort -u)
  [ "$from_help" = "$from_manual" ] ||
    problem "$command: help describes '$(tr '\n' ' ' <<<"$from_help")', the manual '$(tr '\n' ' ' <<<"$from_manual")'"
  file="$source/cli/${command^}Command.cpp"
  if [ -f "$file" ]; then
    for taken in $(grep -oE 'take(Option|Flag)\("-[-a-z]*"\)' "$file" | sed 's/.*("\(.*\)")/\1/' | sort -u); do
      grep -qx -- "$taken" <<<"$from_help" || problem "$command takes $taken, which its help does not name"
    done
  fi
  from_completion=$(bash -c 'source "$1"; COMP_WORDS=(pelto "$2" -); COMP_CWORD=2; _pelto; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$command" |
    grep -vxE -- '--verbose|--help' | sort -u)
  [ "$from_help" = "$from_completion" ] ||
    problem "$command: bash completion offers '$(tr '\n' ' ' <<<"$from_completion")'"
done
common=$(sed -n '/^options of every command/,$p' <<<"$("$pelto" --help)" | sed -n 's/^  \(-[-a-z]*\).*/\1/p')
for option in $common; do
  grep -A30 '^OPTIONS' <<<"$manual" | grep -q -- "^ *$option" || problem "the manual's OPTIONS lack $option"
done
if "$pelto" nosuch --help >/dev/null 2>&1; then problem "pelto nosuch --help succeeded"; fi

[ "$fail" = 0 ] && echo "manual, help and completion agree on: $commands"
exit "$fail"
