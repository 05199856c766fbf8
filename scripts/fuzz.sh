#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build folder (see fuzz/CMakeLists.txt) for a bounded
# time each, one after the other: first over every checked-in seed of fuzz/corpus/<name>, then
# on new inputs, with the options of fuzz/<target>.options. Any finding (a crash, a sanitizer
# report, a leak, an input that runs past its time-out or its memory limit, a failed internal
# check) fails the run; the input that caused it is kept in BUILD/fuzz-findings and its output in
# BUILD/fuzz-logs. Each target isolates itself in a private network namespace.
#   scripts/fuzz.sh BUILD [SECONDS] [TARGET...]    SECONDS defaults to 60; TARGET to all of them
# Reproduce a finding with: BUILD/fuzz/TARGET $(scripts/fuzz.sh --options TARGET) FINDING
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# options TARGET: the libFuzzer flags of fuzz/TARGET.options ("key = value" lines under
# [libfuzzer]; a dictionary is named relative to fuzz/).
options() {
    local file="$root/fuzz/$1.options"
    [ -f "$file" ] || { echo "error: $file is missing" >&2; return 1; }
    local line key value section=""
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%%#*}
        [[ $line =~ ^[[:space:]]*\[(.*)\][[:space:]]*$ ]] && { section=${BASH_REMATCH[1]}; continue; }
        [[ $section = libfuzzer && $line =~ ^[[:space:]]*([a-z_]+)[[:space:]]*=[[:space:]]*([^[:space:]]+) ]] || continue
        key=${BASH_REMATCH[1]} value=${BASH_REMATCH[2]}
        [ "$key" = dict ] && value="$root/fuzz/$value"
        printf -- '-%s=%s\n' "$key" "$value"
    done < "$file"
}

if [ "${1:-}" = --options ]; then
    options "$2" | tr '\n' ' '
    echo
    exit 0
fi

build=$(cd "${1:?usage: scripts/fuzz.sh BUILD [SECONDS] [TARGET...]}" && pwd)
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
targets=("$@")
if ((${#targets[@]} == 0)); then
    mapfile -t targets < <(cd "$build/fuzz" && find . -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi
if ((${#targets[@]} == 0)); then
    echo "error: no fuzz targets in $build/fuzz (build them first)" >&2
    exit 1
fi

findings="$build/fuzz-findings" logs="$build/fuzz-logs" work="$build/fuzz-corpus"
mkdir -p "$findings" "$logs"
# The library's lines would drown the fuzzer's; QUOR_LOG=all in the environment shows them.
export QUOR_LOG=${QUOR_LOG:-none}
failed=()
for target in "${targets[@]}"; do
    seeds="$root/fuzz/corpus/${target#fuzz_}"
    [ -d "$seeds" ] || { echo "error: $target has no seeds in $seeds" >&2; exit 1; }
    mapfile -t flags < <(options "$target")
    # New inputs go to a scratch folder of this run; the checked-in seeds are only read.
    rm -rf "${work:?}/$target"
    mkdir -p "$work/$target"
    log="$logs/$target.log"
    echo "--- $target: $(find "$seeds" -type f | wc -l) seeds, ${seconds} s, ${flags[*]}"
    status=0
    # The working folder is the build folder, where no ../Config/quor.ini is found: every
    # setting at its default. A target that does not end (a teardown that hangs at exit, say)
    # is killed well after its time and counts as a finding.
    (cd "$build" && timeout -k 10 $((2 * seconds + 120)) "$build/fuzz/$target" "$work/$target" "$seeds" \
        -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/$target-" "${flags[@]}") \
        > "$log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|INFO: Seed|#[0-9]+[[:space:]]+DONE)' "$log" |
        sed 's/^/    /' || true
    if ((status != 0)); then
        echo "    FAILED (exit $status); the end of $log:"
        tail -n 40 "$log" | sed 's/^/    | /'
        failed+=("$target")
    fi
done
if ((${#failed[@]} > 0)); then
    echo "fuzz findings in: ${failed[*]} (inputs in $findings)"
    exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds} s each without a finding"
