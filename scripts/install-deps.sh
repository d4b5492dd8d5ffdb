#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the panel.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache git patch
    juce-modules-source juce-tools
    libfreetype-dev libpng-dev zlib1g-dev libjpeg-dev
    libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb openbox xdotool x11-utils wmctrl imagemagick
    fonts-dejavu-core python3 python3-pil
    desktop-file-utils appstream dpkg-dev file
    librsvg2-bin man-db groff-base iproute2 fontconfig-config
    libudev-dev libasound2-dev alsa-utils libusb-1.0-0-dev libsystemd-dev dbus python3-dbusmock
    # The accessibility bridge's AT-SPI numbers (atspi-constants.h), and the
    # library its role test asks for the roles' names.
    libatspi2.0-dev
    umockdev libumockdev-dev gir1.2-umockdev-1.0 python3-gi
    libpipewire-0.3-dev pipewire pipewire-bin libspa-0.2-modules
    # The virtual machine that runs the backend against the kernel's own USB
    # audio driver (tests/vm): the emulator, the guest's shell and the host's
    # USB/IP tools it borrows, and what packs its initramfs.
    qemu-system-x86 busybox-static usbip cpio kmod binutils
    # The display-scale scenarios: a real XSETTINGS daemon announces scale 2,
    # and dconf holds the per-display fractional scale the framework reads.
    xsettingsd dconf-cli
    # The screen-reader scenarios, and the end-to-end harness, which finds
    # the menus through the panel's accessibility tree: the desktop's
    # accessibility bus and registry, a private session bus (dbus-daemon
    # --session reads the session bus's configuration), libatspi for the
    # test's client, Orca itself
    # (about 25 packages, some 10 s of apt on top of the rest); xsettingsd,
    # above, for the desktop's display scale.
    at-spi2-core dbus-session-bus-common gir1.2-atspi-2.0 orca
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
