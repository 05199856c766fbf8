#!/usr/bin/env bash
# Checks what a built lib64quor36.so (or 64quor36.dll) exports against the public headers:
#
#   exported_symbols.sh LIBRARY HEADER_DIR...
#
# The public interface is what the headers mark with QUOR36_API (classes and free functions).
# Every exported symbol must belong to one of those names (a member, its type information,
# vtable, VTT or thunk), every marked name must be exported, and no symbol may come from Boost,
# Vandrel, the library's globals (g_*, gp_*) or its internal classes (leading underscore,
# Quor_processor). Prints each offending symbol; exits 1 when there is one.
set -euo pipefail

lib=$1
shift
[[ -f "$lib" ]] || { echo "no library at $lib" >&2; exit 1; }

# Names marked in the headers: "class QUOR36_API Name" and "QUOR36_API ... name(".
mapfile -t marked < <(
    find "$@" -maxdepth 1 -type f \( -name '*.hh' -o -name '*.h' -o -name '*.hh.in' \) -print0 |
        xargs -0 cat |
        sed -n -E \
            -e 's/^[[:space:]]*(class|struct)[[:space:]]+QUOR36_API[[:space:]]+([A-Za-z_][A-Za-z0-9_]*).*/\2/p' \
            -e 's/^[[:space:]]*QUOR36_API[[:space:]][^(]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p' |
        sort -u)
if ((${#marked[@]} == 0)); then
    echo "no QUOR36_API declarations found in: $*" >&2
    exit 1
fi
declare -A is_marked=()
for name in "${marked[@]}"; do is_marked[$name]=1; done

if [[ "$lib" == *.dll ]]; then
    # A Windows DLL: the names of its export table (QUOR_OBJDUMP: the cross toolchain's objdump).
    mapfile -t symbols < <("${QUOR_OBJDUMP:-x86_64-w64-mingw32-objdump}" -p "$lib" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NR > 1 && NF { print $NF }' | c++filt)
else
    mapfile -t symbols < <(nm -D --defined-only --demangle "$lib" | cut -d' ' -f3-)
fi
if ((${#symbols[@]} == 0)); then
    echo "$lib exports nothing" >&2
    exit 1
fi

failures=0
fail() {
    echo "$1: $2"
    failures=$((failures + 1))
}

declare -A seen=()
for symbol in "${symbols[@]}"; do
    if [[ "$symbol" =~ boost::|Vandrel::|(^|[^A-Za-z0-9_])gp?_[A-Za-z0-9]|Quor36::_|Quor_processor ]]; then
        fail "internal symbol exported" "$symbol"
        continue
    fi
    # The entity a symbol belongs to, without the prefix of the compiler's special symbols.
    entity=$(sed -E 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|guard variable for|non-virtual thunk to|virtual thunk to|TLS init function for|TLS wrapper function for) //' <<< "$symbol")
    owner=""
    if [[ "$entity" =~ ^([^\(\<]*[[:space:]])?Quor36::([A-Za-z_][A-Za-z0-9_]*) ]]; then
        owner=${BASH_REMATCH[2]}
    elif [[ "$entity" =~ ^([A-Za-z_][A-Za-z0-9_]*)(\(|$) ]]; then
        owner=${BASH_REMATCH[1]}  # a C function
    fi
    if [[ -z "$owner" || -z "${is_marked[$owner]:-}" ]]; then
        fail "exported but not marked QUOR36_API" "$symbol"
        continue
    fi
    seen[$owner]=1
done
for name in "${marked[@]}"; do
    [[ -n "${seen[$name]:-}" ]] || fail "marked QUOR36_API but not exported" "$name"
done

if ((failures > 0)); then
    echo "$failures problem(s) in the symbols of $lib"
    exit 1
fi
echo "$lib: ${#symbols[@]} symbols, all of the ${#marked[@]} public names, nothing else"
