#!/bin/sh
# Writes the camera-list fixtures from cameras.ods with LibreOffice Calc, the way a user's
# spreadsheet would save them. The outputs are committed, so tests and CI need no LibreOffice;
# run this only after changing the sheet (needs libreoffice-calc or libreoffice-calc-nogui).
#
# Filter options: field separator, text delimiter ("), character set, first line.
#   44 = comma, 59 = semicolon, 9 = tab; 76 = UTF-8, 1 = Windows-1252.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"   # a throw-away LibreOffice profile

convert() { # options output-name
    mkdir -p "$work/$2"
    soffice --headless --convert-to "csv:Text - txt - csv (StarCalc):$1" --outdir "$work/$2" cameras.ods
    cp "$work/$2/cameras.csv" "$2"
}

convert 44,34,76,1 cameras-comma-utf8.csv
convert 59,34,76,1 cameras-semicolon-utf8.csv
convert 9,34,76,1 cameras-tab-utf8.csv
convert 44,34,1,1 cameras-comma-cp1252.csv
convert 59,34,1,1 cameras-semicolon-cp1252.csv
