#!/usr/bin/env bash
# Installs the build into a throw-away prefix and checks what a desktop needs of it: the program,
# a valid desktop entry that starts it by name, and its icon in the hicolor theme (scalable and
# each PNG at the size its folder says).
#
#   tests/install/check_install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/daze-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install: $1" >&2; exit 1; }
program="$prefix/bin/lumora-daze"
entry="$prefix/share/applications/com.lumora.daze.desktop"
[ -x "$program" ] || fail "no program at $program"
[ -f "$entry" ] || fail "no desktop entry at $entry"
desktop-file-validate "$entry" || fail "the desktop entry is not valid"

value() { sed -n "s/^$1=//p" "$entry" | head -n1; }
[ "$(value Name)" = "Lumora-DAZE" ] || fail "Name is '$(value Name)'"
[ "$(value Exec | cut -d' ' -f1)" = "lumora-daze" ] || fail "Exec is '$(value Exec)'"
[ "$(value Categories)" = "AudioVideo;Video;" ] || fail "Categories is '$(value Categories)'"
icon=$(value Icon)
[ "$icon" = "com.lumora.daze" ] || fail "Icon is '$icon'"

icons="$prefix/share/icons/hicolor"
grep -q "<svg" "$icons/scalable/apps/$icon.svg" || fail "no scalable icon"
for size in 16 32 48 64 128 256; do
  png="$icons/${size}x${size}/apps/$icon.png"
  [ -f "$png" ] || fail "no ${size}px icon"
  # A PNG's width and height are the two big-endian words after its IHDR tag.
  read -r width height < <(/usr/bin/python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "not a PNG"
print(*struct.unpack(">II", data[16:24]))' "$png")
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "the ${size}px icon is ${width}x${height}"
done
echo "install: program, desktop entry and icons in place under $prefix"
