#!/usr/bin/env python3
"""Fails when an #include under src/ runs up a floor or across to a sibling at the same floor.

The floors are read from the table in docs/architecture.md ("| 3 | `src/Net/` | ..."), so the
document and the check cannot drift apart. An include is resolved against src/ (the project's
include root) or, failing that, against the including file's own folder.
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
src = root / "src"

floors = {}  # "Base" or "main.cpp" -> floor number
row = re.compile(r"^\|\s*(\d+)\s*\|(.*?)\|")
for line in (root / "docs" / "architecture.md").read_text(encoding="utf-8").splitlines():
    match = row.match(line)
    if not match:
        continue
    for name in re.findall(r"`src/([^`/]+)/?`", match.group(2)):
        floors[name] = int(match.group(1))
if not floors:
    sys.exit("check-floors: no floor table found in docs/architecture.md")


def top_of(path: pathlib.Path):
    parts = path.relative_to(src).parts
    return parts[0]


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
problems = []
for path in sorted(src.rglob("*")):
    if path.suffix not in {".h", ".hpp", ".cpp", ".cc"} or not path.is_file():
        continue
    own = top_of(path)
    if own not in floors:
        problems.append(f"{path.relative_to(root)}: folder src/{own}/ is not in the floor table")
        continue
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        match = include.match(line)
        if not match:
            continue
        target = src / match.group(1)
        if not target.exists():
            target = path.parent / match.group(1)
            if not target.exists():
                continue  # generated (moc, ui) or outside src/
        target = target.resolve()
        try:
            other = top_of(target)
        except ValueError:
            continue
        if other == own or other not in floors:
            continue
        where = f"{path.relative_to(root)}:{number}"
        if floors[other] > floors[own]:
            problems.append(f"{where}: src/{own}/ (floor {floors[own]}) includes {match.group(1)} "
                            f"from floor {floors[other]} above it")
        elif floors[other] == floors[own]:
            problems.append(f"{where}: src/{own}/ includes {match.group(1)} from its sibling "
                            f"src/{other}/ on floor {floors[own]}")

for problem in problems:
    print(problem, file=sys.stderr)
if problems:
    sys.exit(f"check-floors: {len(problems)} include(s) break the floors of docs/architecture.md")
print(f"check-floors: {len(floors)} folders, no include runs up a floor or across")
