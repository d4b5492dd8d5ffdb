#!/usr/bin/env bash
# A loopback routing change on the patched driver's control and on the kernel's
# own driver's detach path, side by side in one emulated guest
# (tests/vm/RoutingChangeTimings.cpp): the panel's call until the device has
# the routing, until the card is back, and how long a playing stream is
# interrupted. Prints a table for docs/PERFORMANCE.md.
#
#   bench/measure-routing.sh [ROUNDS]     (after the normal build, in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-10}"
ninja -C build vtr4_vm_routing_timings > /dev/null
tests/vm/run-in-vm.sh --patched-driver --cache .cache/vm --timeout 600 -- build/bin/vtr4_vm_routing_timings "$rounds"
