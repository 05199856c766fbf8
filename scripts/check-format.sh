#!/usr/bin/env bash
# Fails, listing them, when C and C++ files of the repository are not formatted as
# clang-format 14 formats them with the repository's .clang-format. Build folders are skipped.
# Format a file with: clang-format-14 -i FILE
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
formatter=clang-format-14
command -v "$formatter" > /dev/null || {
    echo "error: $formatter is not installed (Debian package clang-format-14)" >&2
    exit 1
}

cd "$root"
mapfile -d '' files < <(find . \( -path './build*' -o -path ./.git \) -prune -o \
    -type f \( -name '*.cc' -o -name '*.hh' -o -name '*.h' -o -name '*.c' -o -name '*.cpp' \) -print0 | sort -z)
# One report line per misplaced token, "FILE:LINE:COLUMN: error: ..."; the files are what counts.
report=$(printf '%s\0' "${files[@]}" | xargs -0 "$formatter" --dry-run --Werror 2>&1 || true)
mapfile -t unformatted < <(sed -n -E 's|^\./(.+):[0-9]+:[0-9]+: error: .*clang-format.*|\1|p' <<< "$report" | sort -u)
if ((${#unformatted[@]} > 0)); then
    echo "not formatted as $formatter formats them (run: $formatter -i FILE):"
    printf '  %s\n' "${unformatted[@]}"
    exit 1
fi
if grep -q 'error' <<< "$report"; then
    echo "$formatter failed:"$'\n'"$report"
    exit 1
fi
echo "formatting: ${#files[@]} files as $formatter formats them"
