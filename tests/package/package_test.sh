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
#   package_test.sh python PREFIX SCRIPT [FLAGS]
#       runs SCRIPT PREFIX with python3, importing the installed quor36 module. Skipped (77)
#       without python3, and in a ThreadSanitizer build (python3 itself is not instrumented).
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
        "$libdir/pkgconfig/quor36.pc" share/quor36/python/quor36.py bin/quor36 \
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
    local prefix=$1 script=$2 flags=${3:-}
    if ! command -v python3 > /dev/null; then
        echo "SKIP: python3 is missing" >&2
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
    export PYTHONPATH="$prefix/share/quor36/python"
    unset QUOR36_LIBRARY  # the module must find the library installed beside it
    run_isolated "${preload[@]}" python3 "$script" "$prefix"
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
python)
    [[ $# -ge 2 ]] || die "usage: $0 python PREFIX SCRIPT [FLAGS]"
    [[ -d "$1" ]] || die "nothing installed at $1"
    run_python "$@"
    ;;
*)
    die "usage: $0 install|cmake|pkg-config|python ..."
    ;;
esac
