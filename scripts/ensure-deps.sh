#!/usr/bin/env bash
# Installs, with apt-get, only the Debian packages that are missing, so a machine that already
# has everything runs offline. Needs root when something is missing.
#   scripts/ensure-deps.sh            what the Linux build, tests, fuzzers and benchmarks need
#   scripts/ensure-deps.sh windows    that, and the cross toolchain and Wine for the Windows
#                                     build (scripts/windows-probe.sh); QUOR_WINDOWS=1 does the same
#   scripts/ensure-deps.sh callgrind  that, and valgrind (scripts/callgrind.sh only)
set -euo pipefail

# nftables: the random packet loss of the fault cases (scripts/netns-faults.sh); these kernels
# have no netem.
packages=(g++ cmake ninja-build pkg-config libboost-dev libgtest-dev libgmock-dev libbenchmark-dev iproute2
          nftables clang libclang-rt-14-dev clang-format-14 python3 python3-venv tshark tcpdump)
# The posix thread model of MinGW-w64 (std::thread needs it) and the 64-bit Wine, console only:
# without recommended packages there is no 32-bit Wine, no fonts and no display.
if [ "${1:-}" = windows ] || [ "${QUOR_WINDOWS:-0}" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64)
fi
if [ "${1:-}" = callgrind ]; then
  packages+=(valgrind)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "error: run as root to install them (or install them yourself)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# tshark (the dissector's test) would otherwise ask whether ordinary users may capture: they
# need not, the test captures as root inside its own namespace.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
