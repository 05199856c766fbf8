#!/usr/bin/env python3
"""Writes the module-definition file of 64quor36.dll from what the library's objects ask to export.

    dll-exports.py OBJDUMP ARCHIVE DEF_FILE

The objects mark the interface dllexport (QUOR36_API), but g++ for Windows also asks to export the
type information of other classes a file uses (internal adapters, std and Boost exception types).
Those requests are dropped here: the type information (typeinfo and its name) of a class is kept
only when the class's vtable is exported too, that is, when the class itself is marked. The DLL is
linked from the objects without their own export requests and from this file alone.
"""
import os
import re
import subprocess
import sys

objdump, archive, def_file = sys.argv[1:4]
dump = subprocess.run([objdump, "-s", "-j", ".drectve", archive], check=True, capture_output=True,
                      text=True).stdout

# Each object's section, as the bytes objdump prints in hex (16 to a line, beside their text).
sections = []
for line in dump.splitlines():
    if line.startswith("Contents of section .drectve:"):
        sections.append(bytearray())
        continue
    m = re.match(r"^ [0-9a-f]{4,} ((?:[0-9a-f]{2,8} ?){1,4})", line)
    if m and sections:
        sections[-1] += bytes.fromhex(m.group(1).replace(" ", ""))

requests = set()
for section in sections:
    text = section.decode("ascii", "replace")
    for name, data in re.findall(r'-export:"?([^",\s]+)"?(,data)?', text):
        requests.add((name, bool(data)))
if not requests:
    sys.exit(f"dll-exports: no export requests in {archive}")

vtables = {name[4:] for name, _ in requests if name.startswith("_ZTV")}
kept = sorted((name, data) for name, data in requests
              if not (name.startswith(("_ZTI", "_ZTS")) and name[4:] not in vtables))
with open(def_file + ".new", "w") as out:
    out.write("EXPORTS\n")
    for name, data in kept:
        out.write(f"    {name}{' DATA' if data else ''}\n")
os.replace(def_file + ".new", def_file)
