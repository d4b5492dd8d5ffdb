#!/usr/bin/env bash
# Installs what is needed, builds the panel and starts it: on the interface
# when one is attached to this machine, else on the virtual hardware (unless
# VTR4_HARDWARE says which). The first line printed says which it started.
set -euo pipefail
cd "$(dirname "$0")/.."

interface_attached() {
    local device
    for device in /sys/bus/usb/devices/*; do
        [ "$(cat "$device/idVendor" 2> /dev/null)" = "17c8" ] \
            && [ "$(cat "$device/idProduct" 2> /dev/null)" = "700f" ] && return 0
    done
    return 1
}

if [ -n "${VTR4_HARDWARE:-}" ]; then
    echo "Starting the panel with VTR4_HARDWARE=$VTR4_HARDWARE."
elif interface_attached; then
    export VTR4_HARDWARE=linux
    echo "Starting the panel on the VT-R4 attached to this machine (VTR4_HARDWARE=linux)."
else
    export VTR4_HARDWARE=virtual
    echo "No VT-R4 attached: starting the panel on the virtual hardware (VTR4_HARDWARE=virtual)."
fi

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target vtr4-panel vtr4-virtual-device
exec build/bin/vtr4-panel "$@"
