#!/bin/sh
# Draws the programs' icon, quorvanta.ico beside this script, with
# ImageMagick: an old file (the pale sheet) behind a new one, whose orange
# band is the part that changed. 256, 48, 32 and 16 pixels square.
# The icon is kept in the tree; run this only to change it.
set -eu
cd "$(dirname "$0")"
convert -size 256x256 xc:none \
  -fill '#1f4e79' -draw 'roundrectangle 8,8 247,247 40,40' \
  -fill '#9db7d3' -draw 'rectangle 44,40 151,175' \
  -fill '#ffffff' -draw 'rectangle 104,80 211,215' \
  -fill '#f28c28' -draw 'rectangle 104,128 211,163' \
  -strip -define icon:auto-resize=256,48,32,16 quorvanta.ico
