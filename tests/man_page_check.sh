#!/bin/sh
# Checks a manual page as Debian's tools read it: man formats it without a single warning from
# troff, and lexgrog finds its NAME section (what whatis and apropos index).
# Usage: man_page_check.sh PAGE NAME
set -u
page=$1 name=$2
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf '%s: man reports:\n%s\n' "$page" "$warnings" >&2
  exit 1
fi
summary=$(lexgrog "$page") || { printf '%s: lexgrog cannot parse it\n' "$page" >&2; exit 1; }
case $summary in
  *": \"$name - "*) echo "$summary" ;;
  *) printf '%s: NAME does not start with "%s - ": %s\n' "$page" "$name" "$summary" >&2; exit 1 ;;
esac
