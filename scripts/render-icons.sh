#!/bin/sh
# Renders the application icon data/icons/vtr4-panel.svg to the PNG sizes
# that icon themes and the window's own icon use. Run it after editing the
# SVG and commit the PNGs with it; the build itself does not need the tools.
#
# Debian packages: librsvg2-bin (rsvg-convert).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
icons=$root/data/icons

command -v rsvg-convert >/dev/null || { echo "render-icons: rsvg-convert is missing (librsvg2-bin)" >&2; exit 1; }

for size in 16 22 24 32 48 64 128 256; do
    dir=$icons/hicolor/${size}x${size}/apps
    mkdir -p "$dir"
    rsvg-convert -w "$size" -h "$size" -f png "$icons/vtr4-panel.svg" -o "$dir/vtr4-panel.png"
    echo "$dir/vtr4-panel.png"
done
