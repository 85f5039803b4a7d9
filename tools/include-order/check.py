#!/usr/bin/env python3
"""Fails when a folder under src/ includes a folder above it.

Usage: check.py [SRC_DIR]   (default: the src folder of this checkout)

Reads every `#include "folder/..."` line of the files under SRC_DIR and prints
one line per include that points up the ladder below, naming the file and the
line; exits 1 when there is any. A folder may include folders below it and
folders in its own group. A folder missing from the ladder is an error too, so
a new folder has to be given its place.
"""

import pathlib
import re
import sys

# From the bottom up.
LADDER = [
    ["base", "domain", "version", "paths"],
    ["store", "manifest", "ports", "bridge"],
    ["engines"],
    ["supervisor", "downloader", "autostart", "desktop"],
    ["manager", "updater"],
    ["app"],
    ["shell"],
]
RUNG = {folder: level for level, group in enumerate(LADDER) for folder in group}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc"}


def problems(src):
    src = pathlib.Path(src)
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(src)
        if len(rel.parts) < 2:
            continue  # nothing lives at the top; a stray file belongs to no folder
        folder = rel.parts[0]
        name = f"{src.name}/{rel.as_posix()}"
        if folder not in RUNG:
            found.append(f"{name}: folder {folder!r} has no place in the include order")
            continue
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if target not in RUNG:
                found.append(f"{name}:{number}: includes {target!r}, a folder with no place in the include order")
            elif RUNG[target] > RUNG[folder]:
                found.append(f"{name}:{number}: {folder} includes {target}, a folder above it")
    return found


def main(argv):
    src = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "src"
    found = problems(src)
    for p in found:
        print(p)
    if found:
        order = "; ".join(", ".join(group) for group in LADDER)
        print(f"include order, from the bottom up: {order}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
