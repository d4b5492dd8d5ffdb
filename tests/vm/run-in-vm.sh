#!/usr/bin/env bash
# Runs a program inside a virtual machine whose kernel is Debian's own, with
# the interface played by a USB Audio Class 2 gadget that reaches the
# kernel's USB audio driver through the USB/IP loopback (tests/vm/init.sh).
#
#   tests/vm/run-in-vm.sh [--patched-driver] [--cache DIR] [--timeout SECONDS] -- PROGRAM [ARGS...]
#
# The kernel package (the one linux-image-amd64 depends on) and udev's are
# fetched with apt-get download and unpacked into the cache folder (.cache/vm
# from CTest), once per version; the initramfs (busybox, the modules, udev's
# daemon, the host's own usbip and ALSA tools, the program and their
# libraries) is packed again only when something in it changed. The guest runs under
# QEMU (VTR4_VM_QEMU names another binary) without hardware acceleration. The
# program's output comes back over the serial console (kept in
# console.log in the cache folder), and its exit status is this script's.
# Exit status 77 means the machine cannot run the guest (no QEMU, no kernel
# package): skipped.
#
# --patched-driver loads snd-usb-audio with the loopback control patch
# (kernel/) instead of the kernel package's own: kernel/build-module.sh builds
# it on this machine against the headers of the guest's kernel, once per
# kernel version and patch, in the cache folder. The kernel package's own
# module is then at /guest/stock/snd-usb-audio.ko in the guest.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache=""
limit=150
patched=no
usage="usage: $0 [--patched-driver] [--cache DIR] [--timeout SECONDS] -- PROGRAM [ARGS...]"

while [ $# -gt 0 ]; do
    case "$1" in
        --cache) cache="$2"; shift 2 ;;
        --timeout) limit="$2"; shift 2 ;;
        --patched-driver) patched=yes; shift ;;
        --) shift; break ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done

[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
program="$(readlink -f "$1")"
shift
[ -x "$program" ] || { echo "vm: no program $program" >&2; exit 2; }
cache="${cache:-$(pwd)/vm}"
mkdir -p "$cache"
cache="$(readlink -f "$cache")"
started=$(date +%s.%N)

skip()
{
    echo "vm: SKIPPED: $*"
    exit 77
}

# What the host lends the guest, and the tools that build and run it.
qemu="${VTR4_VM_QEMU:-qemu-system-x86_64}"
tools=("$qemu" cpio depmod objcopy apt-get apt-cache dpkg usbip usbipd amixer)
# The patched driver's build: the kernel's own compiler and make.
[ $patched = no ] || tools+=(gcc-12 make patch xz)
busybox=/bin/busybox

missingTools()
{
    local t
    for t in "${tools[@]}"; do
        command -v "$t" > /dev/null || PATH="$PATH:/usr/sbin:/sbin" command -v "$t" > /dev/null || echo "$t"
    done
    file -L "$busybox" 2> /dev/null | grep -q "statically linked" || echo "busybox (static)"
}

if [ -n "$(missingTools)" ]; then
    # The packages come from the same list as everything the tests need.
    if [ "$(id -u)" -eq 0 ] || sudo -n true 2> /dev/null; then
        "$here/../../scripts/install-deps.sh" >&2 || true
    fi
    [ -z "$(missingTools)" ] || skip "missing here: $(missingTools | tr '\n' ' ')"
fi

export PATH="$PATH:/usr/sbin:/sbin"

# A package's files unpacked once per version (those matching the patterns
# given, else all). Without the package archive (no network) the newest
# version unpacked before is used.
candidate()
{
    apt-cache policy "$1" 2> /dev/null | awk '/Candidate:/ { print $2 }'
}

unpacked()
{
    local package="$1" version folder
    shift
    version="$(candidate "$package")"
    folder="$cache/packages/${package}_${version//[:~]/_}"

    if [ -n "$version" ] && [ "$version" != "(none)" ] && [ ! -f "$folder/.unpacked" ]; then
        local download="$cache/download"
        rm -rf "$download" "$folder"
        mkdir -p "$download" "$folder"
        if (cd "$download" && apt-get download -q "$package=$version" > /dev/null 2>&1); then
            if [ $# -eq 0 ]; then
                dpkg -x "$download"/*.deb "$folder" && touch "$folder/.unpacked"
            else
                dpkg-deb --fsys-tarfile "$download"/*.deb | tar -x -C "$folder" --wildcards "$@" && touch "$folder/.unpacked"
            fi
        fi
        rm -rf "$download"

        # The versions before this one are of no more use.
        if [ -f "$folder/.unpacked" ]; then
            local old
            for old in "$cache/packages/${package}"_*; do
                [ "$old" = "$folder" ] || rm -rf "$old"
            done
        fi
    fi

    if [ ! -f "$folder/.unpacked" ]; then
        folder="$(ls -d "$cache/packages/${package}"_* 2> /dev/null | sort -V | tail -n 1 || true)"
        [ -n "$folder" ] && [ -f "$folder/.unpacked" ] || return 1
    fi

    echo "$folder"
}

# A machine whose package lists were never fetched (or were cleared) knows no
# version to download: they are fetched once, where the script may.
if [ -z "$(candidate linux-image-amd64)" ] || [ "$(candidate linux-image-amd64)" = "(none)" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq > /dev/null 2>&1 || true
    elif sudo -n true 2> /dev/null; then
        sudo apt-get update -qq > /dev/null 2>&1 || true
    fi
fi

kernelPackage="$(apt-cache depends linux-image-amd64 2> /dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')"
[ -n "$kernelPackage" ] || kernelPackage="$(basename "$(ls -d "$cache"/packages/linux-image-[0-9]* 2> /dev/null | sort -V | tail -n 1)" | sed 's/_.*//')"
[ -n "$kernelPackage" ] || skip "no kernel package known to apt (linux-image-amd64)"
# Of the kernel package only the image and the module folders the list below
# draws on are kept (a tenth of it).
kernel="$(unpacked "$kernelPackage" './boot/vmlinuz-*' './lib/modules/*/modules.*' \
    './lib/modules/*/kernel/sound/*' './lib/modules/*/kernel/drivers/usb/*' \
    './lib/modules/*/kernel/drivers/media/mc/*' './lib/modules/*/kernel/fs/configfs/*')" ||
    skip "the kernel package $kernelPackage cannot be had"
for old in "$cache"/packages/linux-image-[0-9]*; do
    [ "$old" = "$kernel" ] || rm -rf "$old"
done
udev="$(unpacked udev)" || skip "udev's package cannot be had"
kernelVersion="$(ls "$kernel/lib/modules" | head -n 1)"
vmlinuz="$kernel/boot/vmlinuz-$kernelVersion"
[ -f "$vmlinuz" ] || skip "no kernel image in $kernelPackage"

# The patched driver, built once per kernel version and patch. The headers
# and the source are those of the kernel package's own version.
if [ $patched = yes ]; then
    kernelPackageVersion="$(basename "$kernel" | sed 's/^[^_]*_//')"
    patchSum="$(sha256sum "$here/../../kernel/loopback-control-6.1.patch" "$here/../../kernel/build-module.sh" | sha256sum | cut -c1-16)"
    driver="$cache/patched-driver/$kernelVersion-$kernelPackageVersion-$patchSum"
    if [ ! -f "$driver/snd-usb-audio.ko" ]; then
        rm -rf "$cache/patched-driver"
        mkdir -p "$driver"
        buildStarted=$(date +%s)
        set +e
        "$here/../../kernel/build-module.sh" --cache "$cache/kernel-packages" --version "$kernelPackageVersion" \
            "$kernelVersion" "$driver" > "$cache/patched-driver.log" 2>&1
        built=$?
        set -e
        if [ $built -ne 0 ]; then
            tail -n 20 "$cache/patched-driver.log"
            rm -rf "$driver"
            [ $built -ne 75 ] || skip "the kernel's headers or source cannot be had"
            echo "vm: the patched driver did not build (build log in $cache/patched-driver.log)"
            exit 1
        fi
        # Only the module is kept; the packages stay for the next version's headers.
        rm -rf "$driver/build"
        echo "vm: the patched driver built in $(($(date +%s) - buildStarted)) s"
    fi
fi

# The modules in the order they need each other: USB and the gadget side, the
# USB/IP pair, then ALSA and the USB audio driver; and the USB monitor, which
# shows a program in the guest what went over the wire.
modules=(
    fs/configfs/configfs drivers/usb/common/usb-common drivers/usb/core/usbcore
    drivers/usb/gadget/udc/udc-core drivers/usb/usbip/usbip-core drivers/usb/usbip/usbip-vudc
    drivers/usb/usbip/vhci-hcd drivers/usb/gadget/libcomposite sound/soundcore sound/core/snd
    sound/core/snd-timer sound/core/snd-pcm drivers/usb/gadget/function/u_audio
    drivers/usb/gadget/function/usb_f_uac2 drivers/media/mc/mc sound/core/snd-seq-device
    sound/core/snd-rawmidi sound/core/snd-hwdep sound/usb/snd-usbmidi-lib sound/usb/snd-usb-audio
    drivers/usb/mon/usbmon
)

# The guest's root folder, made afresh each run (a few seconds); the archive
# is packed again only when its contents changed.
root="$cache/root"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,run,tmp,etc,root,guest,lib/systemd,usr/share}

copyWithLibraries()
{
    local file="$1" target="${2:-$1}" library
    mkdir -p "$root$(dirname "$target")"
    cp -L "$file" "$root$target"
    for library in $(ldd "$file" 2> /dev/null | awk '/=> \// { print $3 } /^\t\// { print $1 }'); do
        if [ ! -e "$root$library" ]; then
            mkdir -p "$root$(dirname "$library")"
            cp -L "$library" "$root$library"
        fi
    done
}

cp "$busybox" "$root/bin/busybox"
copyWithLibraries "$(command -v usbip)" /usr/sbin/usbip
copyWithLibraries "$(command -v usbipd)" /usr/sbin/usbipd
copyWithLibraries "$(command -v amixer)" /usr/bin/amixer
# The rest of ALSA's tools, where the host has them (alsa-utils), each at
# its own path (udev's rule below names alsactl's).
for tool in aplay arecord alsactl; do
    if command -v "$tool" > /dev/null; then
        copyWithLibraries "$(command -v "$tool")"
    fi
done
copyWithLibraries "$udev/bin/udevadm" /bin/udevadm
ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
mkdir -p "$root/lib/udev"
cp -r "$udev/lib/udev/rules.d" "$root/lib/udev/"
cp -r /usr/share/alsa "$root/usr/share/"
# With the patched driver the card's controls are restored when it appears,
# by alsa-utils' own udev rule, as on a desktop. (Not for the kernel's own
# driver: on a card with no stored state alsactl sets its own volumes, which
# that guest's tests read.)
if [ $patched = yes ] && [ -f /usr/lib/udev/rules.d/90-alsa-restore.rules ]; then
    cp /usr/lib/udev/rules.d/90-alsa-restore.rules "$root/lib/udev/rules.d/"
fi
# The audio server's client, which the backend makes even with no server to
# talk to yet: its support plugins, its configuration and the two modules it
# loads.
pipewireLibraries=/usr/lib/x86_64-linux-gnu
for file in "$pipewireLibraries"/spa-0.2/support/*.so /usr/share/pipewire/client.conf \
    "$pipewireLibraries"/pipewire-0.3/libpipewire-module-{protocol-native,metadata}.so; do
    [ -f "$file" ] || continue
    case "$file" in
        *.so) copyWithLibraries "$file" ;;
        *) mkdir -p "$root$(dirname "$file")" && cp "$file" "$root$file" ;;
    esac
done
printf 'root:x:0:0:root:/root:/bin/sh\n' > "$root/etc/passwd"
printf 'root:x:0:\naudio:x:29:\nplugdev:x:46:\ninput:x:101:\nkvm:x:102:\nrender:x:103:\nvideo:x:44:\ndisk:x:6:\ntty:x:5:\n' > "$root/etc/group"

for module in "${modules[@]}"; do
    mkdir -p "$root/lib/modules/$kernelVersion/kernel/$(dirname "$module")"
    if [ $patched = yes ] && [ "$module" = sound/usb/snd-usb-audio ]; then
        cp "$driver/snd-usb-audio.ko" "$root/lib/modules/$kernelVersion/kernel/$module.ko"
        # The kernel's own beside it, for a program that compares the two.
        mkdir -p "$root/guest/stock"
        cp "$kernel/lib/modules/$kernelVersion/kernel/$module.ko" "$root/guest/stock/"
    else
        cp "$kernel/lib/modules/$kernelVersion/kernel/$module.ko" "$root/lib/modules/$kernelVersion/kernel/$module.ko"
    fi
    echo "$kernelVersion/kernel/$module.ko" >> "$root/guest/modules"
done
cp "$kernel/lib/modules/$kernelVersion"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$kernelVersion/" 2> /dev/null || true
depmod -b "$root" "$kernelVersion"

copyWithLibraries "$program" "/guest/$(basename "$program")"
objcopy --strip-debug "$root/guest/$(basename "$program")" 2> /dev/null || true
{
    printf 'exec ./%q' "$(basename "$program")"
    for argument in "$@"; do printf ' %q' "$argument"; done
    printf '\n'
} > "$root/guest/command"
cp "$here/init.sh" "$root/init"
chmod +x "$root/init"

sum="$(cd "$root" && find . -type f -o -type l | LC_ALL=C sort | tar -cf - --no-recursion --mtime=@0 --owner=0 --group=0 -T - | sha256sum | cut -d' ' -f1)"
initramfs="$cache/initramfs.cpio.gz"
if [ ! -f "$initramfs" ] || [ "$(cat "$cache/initramfs.sum" 2> /dev/null)" != "$sum" ]; then
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 > "$initramfs.new"
    mv "$initramfs.new" "$initramfs"
    echo "$sum" > "$cache/initramfs.sum"
fi

console="$cache/console.log"
echo "vm: booting $kernelPackage ($kernelVersion) under QEMU without acceleration, at most ${limit} s"
set +e
timeout --kill-after=5 "$limit" "$qemu" -accel tcg -m 512M -smp 1 -no-reboot \
    -display none -monitor none -serial stdio -nodefaults \
    -kernel "$vmlinuz" -initrd "$initramfs" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" < /dev/null 2>&1 | tee "$console"
set -e

elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
status="$(sed -n 's/^VTR4-GUEST-EXIT: \([0-9]*\).*/\1/p' "$console" | tail -n 1)"

if [ -z "$status" ]; then
    echo "vm: the guest did not finish within ${limit} s (run time ${elapsed} s)"
    exit 1
fi

if [ "$status" -eq 125 ]; then
    echo "vm: the guest's set-up failed (run time ${elapsed} s)"
    exit 1
fi

echo "vm: the guest program ended with status $status (run time ${elapsed} s)"
[ "$status" -ne 77 ] || exit 1
exit "$status"
