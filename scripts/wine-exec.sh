#!/usr/bin/env bash
# Runs a Windows program under Wine: the emulator through which CTest runs the Windows build's
# test programs (cmake/mingw-w64-x86_64.cmake). Wine makes every socket in its wineserver, so
# a program is isolated only when its wineserver runs in a private network namespace; this
# refuses to run unless it is inside the one that scripts/windows-probe.sh made, with that
# script's wineserver, and sees only loopback there.
set -euo pipefail
here=$(readlink /proc/self/ns/net)
if [ -z "${QUOR_WINE_NETNS:-}" ] || [ "$QUOR_WINE_NETNS" != "$here" ]; then
  echo "wine-exec: refusing to run $1 outside the private network namespace of scripts/windows-probe.sh" >&2
  exit 2
fi
if ip -o -4 addr show | grep -v ' lo ' | grep -q inet; then
  echo "wine-exec: refusing to run $1: an interface other than lo has an address here" >&2
  exit 2
fi
exec "${QUOR_WINE:-/usr/lib/wine/wine64}" "$@"
