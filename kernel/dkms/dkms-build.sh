#!/bin/sh
# DKMS's build step: sound/usb from the distribution's kernel source, the
# loopback control patch on it, and snd-usb-audio built against the
# kernel's headers.
#
#   sh ./dkms-build.sh KVER KERNEL_SOURCE_DIR
set -eu

kver="$1"
kdir="$2"
tarball=/usr/src/linux-source-6.1.tar.xz

if [ ! -f "$tarball" ]; then
    echo "vtr4-panel-dkms: $tarball is missing (package linux-source-6.1)" >&2
    exit 1
fi

# The source should be the release the kernel was built from; a newer one
# usually builds, but say so when it differs.
source_version="$(dpkg-query -W -f '${Version}' linux-source-6.1 2>/dev/null || true)"
kernel_version="$(dpkg-query -W -f '${Version}' "linux-image-$kver" 2>/dev/null ||
    dpkg-query -W -f '${Version}' "linux-image-$kver-unsigned" 2>/dev/null || true)"
if [ -n "$source_version" ] && [ -n "$kernel_version" ] && [ "$source_version" != "$kernel_version" ]; then
    echo "vtr4-panel-dkms: linux-source-6.1 is $source_version, the kernel $kver is $kernel_version" >&2
fi

rm -rf sound
tar -xJf "$tarball" --strip-components=1 linux-source-6.1/sound/usb
patch -p1 -F0 --no-backup-if-mismatch -s < loopback-control-6.1.patch

# Only snd-usb-audio, not the other drivers below sound/usb.
printf 'include $(src)/Makefile\nobj-m := snd-usb-audio.o\n' > sound/usb/Kbuild

make -C "$kdir" M="$PWD/sound/usb" modules
