#!/bin/sh
# Renders the editable pictures in resources/src/*.svg to the PNGs in
# resources/ that the build embeds. Run it after editing a source and commit
# the sources together with the PNGs; the build itself needs neither the
# SVGs nor these tools.
#
# Debian packages: librsvg2-bin (rsvg-convert), imagemagick (convert),
# python3, and fonts-dejavu-core, which provides the "DejaVu Sans" face that
# every caption is set in. A missing font silently falls back to another
# face, so check the captions after installing on a new machine.
#
# Output: 8-bit indexed colour, no interlacing, no tRNS, fully opaque. The
# lit pictures are cut into the unlit ones at runtime, so each on/off pair is
# quantised to one shared palette and the "on" picture takes only its lit
# rectangles from its own rendering; every other pixel is the "off" pixel.
#
# Every picture comes at two scales: NAME.png at its layout size (1x) and
# NAME_2x.png at twice that, for high-density screens. The program draws a
# window at display scale s from the smallest one at least s times the
# layout size, so scales up to 2 (1.25, 1.5 included) are never stretched up.
# Both are rendered from the same source at their own size, not one from the
# other.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/resources/src
out=$root/resources
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for tool in rsvg-convert convert python3; do
    command -v "$tool" >/dev/null || { echo "render-pictures: $tool is missing" >&2; exit 1; }
done
fc-list 2>/dev/null | grep -q 'DejaVu Sans' || echo "render-pictures: warning: DejaVu Sans not found (fonts-dejavu-core)" >&2

# Lit rectangles, as ImageMagick geometry WxH+X+Y.
PANEL_LIT="20x288+64+145 77x44+77+513 77x44+297+513"
LOOPBACK_LIT="42x42+15+98 42x42+15+206"

# Scales rendered, and the file-name suffix of each.
SCALES="1 2"
suffix() { [ "$1" -eq 1 ] && echo "" || echo "_${1}x"; }

# scaled_rects SCALE RECT...: each WxH+X+Y multiplied by SCALE
scaled_rects() {
    k=$1
    shift
    for r in "$@"; do
        echo "$r" | awk -F'[x+]' -v k="$k" '{ printf "%dx%d+%d+%d ", $1 * k, $2 * k, $3 * k, $4 * k }'
    done
}

# rasterise NAME WIDTH HEIGHT: SVG -> opaque RGB in $tmp/NAME.png
rasterise() {
    # Relative <image> references resolve against the source directory.
    (cd "$src" && rsvg-convert -w "$2" -h "$3" "$1.svg" -o "$tmp/$1.rgba.png")
    # The sources paint their own backgrounds; flattening only guarantees
    # that no alpha survives into the palette.
    convert "$tmp/$1.rgba.png" -background '#000000' -alpha remove -alpha off \
        -type TrueColor "$tmp/$1.png"
}

# write_png IN OUT: already quantised picture -> indexed PNG without extras
write_png() {
    convert "$1" -strip -define png:exclude-chunks=bKGD,cHRM,gAMA,sRGB,tIME,tEXt,zTXt,iTXt \
        -define png:color-type=3 -define png:bit-depth=8 -interlace none "PNG8:$2"
}

# single NAME WIDTH HEIGHT COLOURS [SUFFIX]
single() {
    rasterise "$1" "$2" "$3"
    convert "$tmp/$1.png" +dither -colors "$4" "$tmp/$1.q.png"
    write_png "$tmp/$1.q.png" "$out/$1${5:-}.png"
}

# pair OFF ON WIDTH HEIGHT COLOURS SUFFIX RECT...
pair() {
    off=$1 on=$2 w=$3 h=$4 colours=$5 sfx=$6
    shift 6
    rasterise "$off" "$w" "$h"
    rasterise "$on" "$w" "$h"
    lit=""
    for r in "$@"; do
        lit="$lit ( $tmp/$on.png -crop $r )"
    done
    # shellcheck disable=SC2086 # word splitting of $lit is intended
    convert "$tmp/$off.png" $lit -flatten "$tmp/$on.cut.png"
    # Without dithering equal colours map to equal indices, so one palette
    # for both halves keeps the unlit areas identical.
    convert "$tmp/$off.png" "$tmp/$on.cut.png" +append +dither -colors "$colours" "$tmp/$off.pair.png"
    convert "$tmp/$off.pair.png" -crop "${w}x${h}+0+0" +repage "$tmp/$off.q.png"
    convert "$tmp/$off.pair.png" -crop "${w}x${h}+${w}+0" +repage "$tmp/$on.q.png"
    write_png "$tmp/$off.q.png" "$out/$off$sfx.png"
    write_png "$tmp/$on.q.png" "$out/$on$sfx.png"
}

for k in $SCALES; do
    sfx=$(suffix "$k")
    # shellcheck disable=SC2046 # the rectangles are separate arguments
    pair panel_off panel_on $((452 * k)) $((580 * k)) 128 "$sfx" $(scaled_rects "$k" $PANEL_LIT)
    # shellcheck disable=SC2046
    pair loopback_off loopback_on $((314 * k)) $((322 * k)) 128 "$sfx" $(scaled_rects "$k" $LOOPBACK_LIT)
    single knob $((24 * k)) $((35 * k)) 64 "$sfx"
    single knob_highlight $((24 * k)) $((35 * k)) 64 "$sfx"
    single about $((514 * k)) $((212 * k)) 220 "$sfx"
done

python3 - "$out" "$PANEL_LIT" "$LOOPBACK_LIT" "$SCALES" <<'PY'
import struct, sys, zlib

out, panel_lit, loopback_lit, scales = sys.argv[1:5]
scales = [int(k) for k in scales.split()]
suffix = lambda k: "" if k == 1 else f"_{k}x"

def rects(spec, k):
    result = []
    for r in spec.split():
        size, x, y = r.split('+')
        w, h = size.split('x')
        result.append((int(x) * k, int(y) * k, int(w) * k, int(h) * k))
    return result

def read(name):
    data = open(f"{out}/{name}.png", "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{name}: not a PNG"
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    return chunks

def decode(name, chunks):
    ihdr = dict(chunks)[b"IHDR"]
    w, h = struct.unpack(">II", ihdr[:8])
    palette = dict(chunks)[b"PLTE"]
    raw = zlib.decompress(b"".join(c for k, c in chunks if k == b"IDAT"))
    rows, prev, pos = [], bytearray(w), 0
    for _ in range(h):
        f, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + w])
        pos += 1 + w
        for i in range(w):
            a = line[i - 1] if i else 0
            b = prev[i]
            c = prev[i - 1] if i else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        rows.append([bytes(palette[3 * v:3 * v + 3]) for v in line])
        prev = line
    return rows

layout = {
    "panel_off": (452, 580, 128), "panel_on": (452, 580, 128),
    "loopback_off": (314, 322, 128), "loopback_on": (314, 322, 128),
    "knob": (24, 35, 64), "knob_highlight": (24, 35, 64),
    "about": (514, 212, 220),
}
expected = {name + suffix(k): (w * k, h * k, colours)
            for k in scales for name, (w, h, colours) in layout.items()}
failed = False
def fail(msg):
    global failed
    failed = True
    print("render-pictures:", msg, file=sys.stderr)

chunks = {}
for name, (w, h, colours) in expected.items():
    chunks[name] = c = read(name)
    kinds = [k for k, _ in c]
    ihdr = c[0][1]
    width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", ihdr)
    if (width, height) != (w, h): fail(f"{name}: {width}x{height}, want {w}x{h}")
    if (ctype, depth, interlace) != (3, 8, 0): fail(f"{name}: colour type {ctype}, depth {depth}, interlace {interlace}")
    if b"tRNS" in kinds: fail(f"{name}: has tRNS")
    entries = len(dict(c)[b"PLTE"]) // 3
    if entries > colours: fail(f"{name}: {entries} palette entries, at most {colours}")
    print(f"{name}.png: {entries} colours, {sum(12 + len(d) for _, d in c) + 8} bytes")

pairs = [(off + suffix(k), on + suffix(k), rects(spec, k)) for k in scales
         for off, on, spec in (("panel_off", "panel_on", panel_lit), ("loopback_off", "loopback_on", loopback_lit))]
for off, on, lit in pairs:
    a, b = decode(off, chunks[off]), decode(on, chunks[on])
    inside = lambda x, y: any(rx <= x < rx + rw and ry <= y < ry + rh for rx, ry, rw, rh in lit)
    for y, (ra, rb) in enumerate(zip(a, b)):
        for x, (pa, pb) in enumerate(zip(ra, rb)):
            if pa != pb and not inside(x, y):
                fail(f"{on}: differs from {off} outside the lit areas at {x},{y}")
                break
    for rx, ry, rw, rh in lit:
        if all(a[y][x] == b[y][x] for y in range(ry, ry + rh) for x in range(rx, rx + rw)):
            fail(f"{on}: lit area {rw}x{rh}+{rx}+{ry} is not lit")
sys.exit(1 if failed else 0)
PY
