#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite (unit,
# integration and end-to-end tests).
#
#   VTR4_TEST_BUILDS="default asan tsan"   also runs the suite in an address +
#   undefined-behaviour sanitizer build and the threaded tests in a thread
#   sanitizer build (default: "default" only).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs=$(nproc)
builds="${VTR4_TEST_BUILDS:-default}"

configure_and_build() {
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$jobs"
}

# One X server with a window manager for the GUI unit tests; the end-to-end
# scenarios start their own.
display_fd=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$display_fd" > /dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid $openbox_pid 2> /dev/null; rm -f "$display_fd"' EXIT
for _ in $(seq 100); do [ -s "$display_fd" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$display_fd")"
openbox --sm-disable > /dev/null 2>&1 &
openbox_pid=$!

threaded_tests="AudioHardware|AudioProperty|ListenerRemoval|PropertyListener|DeviceTeardown|InFlight|SampleRate|MainComponentSync|VirtualDeviceTool|e2e.test_soak"

status=0
summary=""

run_ctest() {
    local name=$1 dir=$2; shift 2
    echo "=== ctest: $name ==="
    local log="$dir/ctest.log"
    if ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@" 2>&1 | tee "$log"; then :; fi
    if ! grep -q "100% tests passed" "$log"; then
        status=1
    fi
    summary+="$name: $(grep -E 'tests passed|No tests were found' "$log" | tail -n1)"$'\n'
}

for build in $builds; do
    case "$build" in
        default)
            configure_and_build build
            run_ctest "default" build
            ;;
        asan)
            # Leaks inside the X and font libraries are not ours.
            export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
            export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
            export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
            configure_and_build build-asan -DVTR4_SANITIZER=address -DVTR4_BUILD_BENCHMARKS=OFF
            run_ctest "address+undefined" build-asan -LE nosan
            ;;
        tsan)
            export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
            configure_and_build build-tsan -DVTR4_SANITIZER=thread -DVTR4_BUILD_BENCHMARKS=OFF
            # The tests whose code runs on more than one thread: the platform's
            # notification thread, listener removal, the device layer's
            # teardown, and the panel's handling of events from that thread.
            run_ctest "thread" build-tsan -R "$threaded_tests"
            ;;
        *)
            echo "unknown build '$build'" >&2
            exit 2
            ;;
    esac
done

echo
echo "=== summary ==="
printf '%s' "$summary"
exit $status
