#!/usr/bin/python3
"""Reads the status badges of the live grid's tiles off a screenshot of the main window.

  tile_status.py SCREENSHOT.png TILES

Each tile's badge starts with a 7-point dot in its status colour: green live, yellow
connecting, orange stalled, red error, grey idle. This finds the dots (small round patches of
exactly those colours; video rarely holds one) and prints one line per dot,
"DOT <status> x=<x> y=<y>", then "LIVE <n> of <TILES>". Exits 0 when exactly TILES dots are
green and no dot has a colour of trouble (yellow, orange, red); grey is only reported, since a
grey-scale picture can hold grey patches of that size.
"""
import subprocess
import sys

COLOURS = {
    "live": (0x34, 0xC7, 0x59),
    "connecting": (0xFF, 0xCC, 0x00),
    "stalled": (0xFF, 0x95, 0x00),
    "error": (0xFF, 0x3B, 0x30),
    "idle": (0x8E, 0x8E, 0x93),
}
TROUBLE = ("connecting", "stalled", "error")
NEAR = 30  # how far (RGB distance) a dot's pixel may be from its colour
DOT = range(4, 10)  # a dot's width and height in pixels, its soft edge left out


def read_ppm(path):
    data = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True, capture_output=True).stdout
    fields, position = [], 0
    while len(fields) < 4:  # P6 width height maxval, separated by white space
        while data[position:position + 1].isspace():
            position += 1
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[position + 1:]


def dots(width, height, pixels):
    """(status, x, y) of every dot, by the centre of its patch."""
    status_of = {}
    for index in range(width * height):
        r, g, b = pixels[3 * index:3 * index + 3]
        for status, (cr, cg, cb) in COLOURS.items():
            if (r - cr) ** 2 + (g - cg) ** 2 + (b - cb) ** 2 <= NEAR * NEAR:
                status_of[index] = status
                break
    found, seen = [], set()
    for start, status in status_of.items():
        if start in seen:
            continue
        patch, stack = [], [start]
        seen.add(start)
        while stack:
            index = stack.pop()
            patch.append(index)
            x, y = index % width, index // width
            for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                neighbour = ny * width + nx
                if 0 <= nx < width and 0 <= ny < height and neighbour not in seen \
                        and status_of.get(neighbour) == status:
                    seen.add(neighbour)
                    stack.append(neighbour)
        xs = [i % width for i in patch]
        ys = [i // width for i in patch]
        w, h = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
        # Round and full: most of its bounding square is the colour.
        if w in DOT and h in DOT and abs(w - h) <= 1 and len(patch) >= 0.6 * w * h:
            found.append((status, (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2))
    return sorted(found, key=lambda d: (d[2], d[1]))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tiles = int(sys.argv[2])
    found = dots(*read_ppm(sys.argv[1]))
    for status, x, y in found:
        print(f"DOT {status} x={x} y={y}")
    live = sum(1 for d in found if d[0] == "live")
    print(f"LIVE {live} of {tiles}")
    return 0 if live == tiles and not any(d[0] in TROUBLE for d in found) else 1


if __name__ == "__main__":
    sys.exit(main())
