#!/usr/bin/env bash
# The installed package as its users meet it.
#
#   package_test.sh install BUILD_DIR PREFIX LIBDIR
#       cmake --install BUILD_DIR into a fresh PREFIX, then checks the tree: both libraries (the
#       shared one with soname lib64quor36.so), the public headers and nothing internal, the
#       example configuration, the CMake package and quor36.pc.
#   package_test.sh cmake PREFIX LIBDIR SOURCE WORK VERSION [FLAGS]
#       builds the consumer project SOURCE in WORK with find_package(Quor36 VERSION EXACT) and
#       runs it.
#   package_test.sh pkg-config PREFIX LIBDIR SOURCE WORK VERSION [FLAGS]
#       compiles SOURCE/consumer.cc in WORK with `pkg-config --cflags --libs quor36` and runs it.
#   package_test.sh python PREFIX SCRIPT WORK [FLAGS]
#       makes a fresh virtual environment in WORK (python3 -m venv), installs the binding from
#       PREFIX/share/quor36/python into it with pip (offline: --no-index), checks that the old
#       way (the install tree on sys.path) still imports, and runs SCRIPT PREFIX with the
#       environment's python. Skipped (77) without python3 or its venv module, and in a
#       ThreadSanitizer build (python3 itself is not instrumented).
#   package_test.sh examples PREFIX LIBDIR SOURCE README WORK [FLAGS]
#       checks that README shows each example of SOURCE (examples/) as it is, compiles the C++
#       and C examples with the README's command lines against PREFIX, and runs them (and the
#       Python one, in the default build) as a new user would: no QUOR_LOG, no settings file but
#       the installed one. Each must print its one expected line and nothing else.
#
# FLAGS go to the consumer's compiler and linker (a sanitizer build passes its -fsanitize
# flags: an instrumented library needs an instrumented program). The consumer runs in a network
# namespace of its own with only loopback up; where none can be made the test is skipped (77).
set -euo pipefail

readonly SKIP=77
die() {
    echo "FAILED: $*" >&2
    exit 1
}

# Runs a command inside a new network namespace with loopback up: as root directly, otherwise
# through a user namespace.
run_isolated() {
    local userns=()
    [[ $(id -u) == 0 ]] || userns=(--map-root-user)
    if ! command -v unshare > /dev/null || ! command -v ip > /dev/null; then
        echo "SKIP: unshare or ip (iproute2) is missing: cannot isolate the consumer" >&2
        exit "$SKIP"
    fi
    if ! unshare "${userns[@]}" --net true 2> /dev/null; then
        echo "SKIP: cannot create a private network namespace here" >&2
        exit "$SKIP"
    fi
    unshare "${userns[@]}" --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
}

check_install() {
    local build=$1 prefix=$2 libdir=$3
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" > /dev/null
    local f
    for f in "$libdir/lib64quor36.so" "$libdir/lib64quor36.a" include/Quor36/quor.hh \
        include/Quor36/quor_export.hh include/Quor36/quor_version.hh include/Quor36/Sample/sample_stub.hh \
        include/Quor36/Sample/sample_proxy.hh share/quor36/quor.ini \
        "$libdir/cmake/Quor36/Quor36Config.cmake" "$libdir/cmake/Quor36/Quor36ConfigVersion.cmake" \
        "$libdir/pkgconfig/quor36.pc" share/quor36/python/pyproject.toml share/quor36/python/build_quor36.py \
        share/quor36/python/quor36/__init__.py share/quor36/python/quor36/_location.py bin/quor36 \
        share/quor36/wireshark/quor36.lua; do
        [[ -f "$prefix/$f" ]] || die "$f is not installed"
    done
    "$prefix/bin/quor36" --help | grep -q '^usage: quor36 SUBCOMMAND' || die "the installed client does not run"
    local soname
    soname=$(objdump -p "$prefix/$libdir/lib64quor36.so" | awk '$1 == "SONAME" { print $2 }')
    [[ "$soname" == lib64quor36.so ]] || die "soname is '$soname'"
    [[ $(ls "$prefix/include") == Quor36 ]] || die "include/ holds more than Quor36: $(ls "$prefix/include")"
    [[ ! -e "$prefix/include/Quor36/quor_version.hh.in" ]] || die "the version template is installed"
    # The public headers stand alone: they include each other and standard headers only.
    local bad
    bad=$(find "$prefix/include/Quor36" -type f -exec grep -HnE '^[[:space:]]*#[[:space:]]*include' {} + |
        grep -vE '#[[:space:]]*include[[:space:]]*(<Quor36/(Sample/)?[A-Za-z0-9_.]+>|<[a-z0-9_]+(\.h)?>)' || true)
    [[ -z "$bad" ]] || die "installed headers include what is not installed:"$'\n'"$bad"
    echo "installed into $prefix"
}

build_with_cmake() {
    local prefix=$1 source=$3 work=$4 version=$5 flags=${6:-}
    rm -rf "$work"
    cmake -S "$source" -B "$work" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DQUOR36_EXPECTED_VERSION="$version" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work.log" 2>&1 || { cat "$work.log" >&2; die "configure"; }
    cmake --build "$work" >> "$work.log" 2>&1 || { cat "$work.log" >&2; die "build"; }
    echo "$work/quor36_consumer"
}

build_with_pkg_config() {
    local prefix=$1 libdir=$2 source=$3 work=$4 version=$5 flags=${6:-}
    rm -rf "$work"
    mkdir -p "$work"
    # Only the installed package is visible to pkg-config.
    export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
    local found
    found=$(pkg-config --modversion quor36) || die "pkg-config does not find quor36"
    [[ "$found" == "$version" ]] || die "quor36.pc says version $found"
    local cflags libs rpath
    cflags=$(pkg-config --cflags quor36)
    libs=$(pkg-config --libs quor36)
    rpath=$(pkg-config --variable=libdir quor36)
    # shellcheck disable=SC2086 # the flags are lists of words
    g++ -std=c++17 -Wall -Wextra -Werror $flags $cflags "$source/consumer.cc" -o "$work/quor36_consumer" \
        $libs -Wl,-rpath,"$rpath" || die "compile and link"
    echo "$work/quor36_consumer"
}

# An instrumented library needs its sanitizer's runtime loaded first; python3 is not built with
# one, so the runtime is preloaded.
run_python() {
    local prefix=$1 script=$2 work=$3 flags=${4:-}
    if ! command -v python3 > /dev/null; then
        echo "SKIP: python3 is missing" >&2
        exit "$SKIP"
    fi
    if ! python3 -c 'import ensurepip, venv' 2> /dev/null; then
        echo "SKIP: python3 has no venv module with pip (Debian: python3-venv)" >&2
        exit "$SKIP"
    fi
    local preload=()
    case "$flags" in
    *-fsanitize=thread*)
        echo "SKIP: python3 is not instrumented for ThreadSanitizer" >&2
        exit "$SKIP"
        ;;
    *-fsanitize=address*)
        # python3's own allocations at exit are no leaks of ours.
        preload=(env "LD_PRELOAD=$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
            "ASAN_OPTIONS=detect_leaks=0")
        ;;
    esac
    unset QUOR36_LIBRARY PYTHONPATH  # the module must find the library of its own install
    rm -rf "$work"
    mkdir -p "$work"
    # The venv and pip run isolated too: nothing may reach a package index.
    run_isolated python3 -m venv "$work/venv" > "$work/venv.log" 2>&1 || { cat "$work/venv.log" >&2; die "venv"; }
    run_isolated "$work/venv/bin/python" -m pip install --no-index --disable-pip-version-check \
        "$prefix/share/quor36/python" > "$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; die "pip install"; }
    # Imported from the environment, not from the install tree, from a folder of its own.
    local where
    where=$(cd "$work" && "${preload[@]}" "$work/venv/bin/python" -c 'import quor36; print(quor36.__file__)')
    [[ "$where" == "$work/venv/"* ]] || die "quor36 comes from $where, not from the virtual environment"
    # The install tree on sys.path, as before packaging, still imports and finds its library.
    (cd "$work" && PYTHONPATH="$prefix/share/quor36/python" "${preload[@]}" python3 -c \
        'import quor36, sys; lib = quor36.library()._name; sys.exit(0 if lib.startswith(sys.argv[1]) else lib)' \
        "$prefix/") || die "the install tree on sys.path does not import"
    cd "$work"
    run_isolated "${preload[@]}" "$work/venv/bin/python" "$script" "$prefix"
}

# Runs one example with a bound on its time; its output (both streams) must be exactly one line
# matching the pattern.
run_example() {
    local pattern=$1
    shift
    local out
    out=$(run_isolated timeout 60 "$@" 2>&1) || die "$* failed:"$'\n'"$out"
    [[ "$out" =~ $pattern ]] || die "$* printed:"$'\n'"$out"$'\n'"expected one line matching $pattern"
    echo "$* -> $out"
}

check_examples() {
    local prefix=$1 libdir=$2 source=$3 readme=$4 work=$5 flags=${6:-}
    local example
    for example in clock.cc upper.c upper.py; do
        python3 - "$readme" "$source/$example" <<'PY' || die "README does not show examples/$example as it is"
import sys
readme, example = (open(path, encoding="utf-8").read() for path in sys.argv[1:3])
sys.exit(0 if example in readme else 1)
PY
    done
    rm -rf "$work"
    mkdir -p "$work"
    cd "$work"
    # The README's command lines, with its /opt/quor36 as PREFIX.
    local lib="$prefix/$libdir"
    # shellcheck disable=SC2086 # the flags are lists of words
    g++ -std=c++17 $flags "$source/clock.cc" -I"$prefix/include" -L"$lib" -l64quor36 -lpthread -Wl,-rpath,"$lib" \
        -o clock || die "the C++ example does not compile"
    # shellcheck disable=SC2086
    gcc -std=c11 -D_POSIX_C_SOURCE=200809L $flags "$source/upper.c" -I"$prefix/include" -L"$lib" -l64quor36 \
        -Wl,-rpath,"$lib" -o upper || die "the C example does not compile"
    unset QUOR_LOG QUOR_CONFIG QUOR36_LIBRARY
    run_example '^QUOR_ERR_NONE_: [0-9]+$' ./clock
    run_example '^QUOR_ERR_NONE_: QUOR$' ./upper
    # The installed application reads the installed settings file: its trace says which.
    local trace
    trace=$(QUOR_LOG=all run_isolated timeout 60 ./upper 2>&1) || die "./upper at level all failed"
    [[ "$trace" == *"settings from $lib/../share/quor36/quor.ini"* ]] ||
        die "the installed settings file is not the one read:"$'\n'"$trace"
    if [[ -z "$flags" ]] && command -v python3 > /dev/null; then
        PYTHONPATH="$prefix/share/quor36/python" run_example "^b'HELLO'$" python3 "$source/upper.py"
    fi
}

mode=${1:-}
shift || true
case "$mode" in
install)
    check_install "$@"
    ;;
cmake | pkg-config)
    [[ $# -ge 5 ]] || die "usage: $0 $mode PREFIX LIBDIR SOURCE WORK VERSION [FLAGS]"
    [[ -d "$1" ]] || die "nothing installed at $1"
    if [[ "$mode" == cmake ]]; then
        program=$(build_with_cmake "$@")
    else
        program=$(build_with_pkg_config "$@")
    fi
    run_isolated "$program" "$5" "$1"
    ;;
examples)
    [[ $# -ge 5 ]] || die "usage: $0 examples PREFIX LIBDIR SOURCE README WORK [FLAGS]"
    [[ -d "$1" ]] || die "nothing installed at $1"
    check_examples "$@"
    ;;
python)
    [[ $# -ge 3 ]] || die "usage: $0 python PREFIX SCRIPT WORK [FLAGS]"
    [[ -d "$1" ]] || die "nothing installed at $1"
    run_python "$@"
    ;;
*)
    die "usage: $0 install|cmake|pkg-config|python|examples ..."
    ;;
esac
