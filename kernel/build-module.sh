#!/usr/bin/env bash
# Builds Debian's snd-usb-audio with the loopback control patch for one
# kernel of the 6.1 series, out of tree, without root and without installing
# anything:
#
#   kernel/build-module.sh [--cache DIR] [--version PACKAGEVERSION] KVER OUTDIR
#
# KVER is the kernel's release as uname -r prints it (6.1.0-58-amd64). The
# packages come from apt (apt-get download) in the version given, else the one
# apt would install for linux-headers-KVER: that kernel's headers, their
# -common half, linux-kbuild-6.1 and linux-source-6.1 of the same version, so
# that the source is the one the kernel was built from. What is unpacked of
# them stays in the cache folder (default OUTDIR/cache) for the next build:
# the headers whole, the source's sound/usb only. OUTDIR gets
# snd-usb-audio.ko, without its debugging sections.
#
# Exit status 75 means the packages cannot be had (no network, unknown
# version); any other failure (the patch does not apply, the build fails)
# another one.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
patch="$here/loopback-control-6.1.patch"
cache=""
version=""

usage()
{
    echo "usage: $0 [--cache DIR] [--version PACKAGEVERSION] KVER OUTDIR" >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
        --cache) cache="$2"; shift 2 ;;
        --version) version="$2"; shift 2 ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -eq 2 ] || usage
kver="$1"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
cache="${cache:-$out/cache}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"

case "$kver" in
    6.1.*) ;;
    *) echo "build-module: $kver is not of the 6.1 series the patch is for" >&2; exit 2 ;;
esac

abi="${kver%-*}"            # 6.1.0-58
headers="linux-headers-$kver"
common="linux-headers-$abi-common"

if [ -z "$version" ]; then
    version="$(apt-cache policy "$headers" 2> /dev/null | awk '/Candidate:/ { print $2 }')"
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
        # Offline: the version fetched before, if any.
        version="$(ls -d "$cache"/[0-9]*/ 2> /dev/null | xargs -r -n 1 basename | sort -V | tail -n 1)"
    fi
fi
[ -n "$version" ] || { echo "build-module: apt knows no $headers" >&2; exit 75; }

folder="$cache/$version"
mkdir -p "$folder"

tree="$folder/headers"
source="$folder/source"

# The four packages, fetched only while what is taken from them is not
# unpacked yet; they go once it is (the source's alone is 140 MB).
download="$folder/debs"
mkdir -p "$download"
needed=()
[ -f "$tree/.unpacked" ] || needed+=("$headers" "$common" linux-kbuild-6.1)
[ -f "$source/.unpacked" ] || needed+=(linux-source-6.1)
for package in "${needed[@]}"; do
    if ! ls "$download/${package}_"*.deb > /dev/null 2>&1; then
        (cd "$download" && apt-get download -q "$package=$version" > /dev/null 2>&1) || {
            echo "build-module: cannot download $package $version" >&2
            exit 75
        }
    fi
done

# The headers, unpacked side by side as the packages would install them.
# Their one absolute reference, the -common half's Makefile, is pointed at
# the copy here.
if [ ! -f "$tree/.unpacked" ]; then
    rm -rf "$tree"
    mkdir -p "$tree"
    for package in "$headers" "$common" linux-kbuild-6.1; do
        dpkg -x "$download/${package}_"*.deb "$tree"
    done
    sed -i "s|^include /usr/src/|include $tree/usr/src/|" "$tree/usr/src/$headers/Makefile"
    touch "$tree/.unpacked"
fi
kdir="$tree/usr/src/$headers"

# The source's sound/usb, from the tarball inside the package.
if [ ! -f "$source/.unpacked" ]; then
    rm -rf "$source"
    mkdir -p "$source"
    dpkg-deb --fsys-tarfile "$download/linux-source-6.1_"*.deb |
        tar -xO ./usr/src/linux-source-6.1.tar.xz |
        tar -xJ -C "$source" --strip-components=1 linux-source-6.1/sound/usb
    touch "$source/.unpacked"
fi
rm -rf "$download"

# Other versions' trees are of no more use.
for old in "$cache"/*/; do
    [ "${old%/}" = "$folder" ] || rm -rf "$old"
done

# A fresh copy, patched: no fuzz, so a patch that no longer fits fails here.
work="$out/build"
rm -rf "$work"
mkdir -p "$work"
cp -r "$source/sound" "$work/"
patch -d "$work" -p1 -F0 --no-backup-if-mismatch -s < "$patch"

# Only snd-usb-audio: the folder's Makefile would also build the other USB
# drivers below it, which the kernel package has unchanged. A Kbuild file is
# read instead of the Makefile.
printf 'include $(src)/Makefile\nobj-m := snd-usb-audio.o\n' > "$work/sound/usb/Kbuild"

make -s -C "$kdir" M="$work/sound/usb" -j"${VTR4_KERNEL_JOBS:-2}" modules

objcopy --strip-debug "$work/sound/usb/snd-usb-audio.ko" "$out/snd-usb-audio.ko"
echo "build-module: $out/snd-usb-audio.ko for $kver ($version)"
