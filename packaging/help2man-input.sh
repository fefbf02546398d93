#!/bin/sh
# What help2man reads as `tarvok --help` and `tarvok --version` (the program
# itself is named by TARVOK_BINARY): their text without the two banner lines
# every run writes first, with the options under an "Options:" heading and
# the paragraphs on keys and on exit statuses as sections of their own.
set -e
text=$("$TARVOK_BINARY" "$@")
printf '%s\n' "$text" | sed -e '1,2d' \
    -e 's/^\(  -t  \)/Options:\n\1/' \
    -e 's/^Game keys: /*Keys and pad buttons*\nGame keys: /' \
    -e 's/^CP\/M (--cpm): /*CP\/M*\nCP\/M (--cpm): /' \
    -e 's/^Exit status: /*Exit status*\n/'
