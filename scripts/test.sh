#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite (unit,
# integration and end-to-end tests) in the normal build, and on request in
# sanitizer builds too, one after the other:
#   default   the normal build, every test
#   asan      address + undefined-behaviour sanitizers, every test but the
#             packaging ones (a sanitizer build is neither installed nor
#             packaged)
#   tsan      thread sanitizer, the tests whose code runs on more than one
#             thread
#
#   VTR4_TEST_BUILDS="default asan tsan"   chooses which (default: "default").
#
# Prints one summary line per build at the end; the exit status is non-zero
# when any build fails to build or any of its tests fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs=$(nproc)
# The sanitizer builds are not run by default yet: under the address
# sanitizer's slowdown the end-to-end soak still times out now and then.
builds="${VTR4_TEST_BUILDS:-default}"

for build in $builds; do
    case "$build" in
        default | asan | tsan) ;;
        *)
            echo "unknown build '$build' (default, asan, tsan)" >&2
            exit 2
            ;;
    esac
done

configure_and_build() {
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; return 1; }
    # One build at a time with every core: the three builds would only slow
    # each other down on a small machine.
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

# The tests whose code runs on more than one thread: the platform's
# notification thread and its listeners, the device layer's teardown, the
# panel's handling of events from that thread, the control channel's server
# thread, and the whole application under load.
threaded_tests="AudioHardware|AudioProperty|ListenerRemoval|PropertyListener|DeviceTeardown|InFlight|SampleRate|PanelSync|VirtualDeviceTool|e2e.test_soak"

supp="$root/tests/sanitizers"
asan_env=(
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:check_initialization_order=1:strict_init_order=1"
    "LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
)
tsan_env=(
    "TSAN_OPTIONS=suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
)

status=0
summary=""

elapsed() {
    local s=$(($(date +%s) - $1))
    printf '%dm%02ds' $((s / 60)) $((s % 60))
}

# run_ctest NAME DIR [VAR=value ...] -- [ctest arguments]
run_ctest() {
    local name=$1 dir=$2; shift 2
    local env=()
    while [ "$1" != "--" ]; do env+=("$1"); shift; done
    shift
    echo "=== ctest: $name ==="
    local log="$dir/ctest.log"
    env "${env[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@" 2>&1 | tee "$log" || true
    if ! grep -q "100% tests passed" "$log"; then
        status=1
    fi
    result=$(grep -E 'tests passed|No tests were found' "$log" | tail -n1)
    result=${result:-"ctest did not finish"}
}

for build in $builds; do
    start=$(date +%s)
    case "$build" in
        default)
            name=default dir=build
            args=()
            env=()
            select=()
            ;;
        asan)
            name=address+undefined dir=build-asan
            args=(-DVTR4_SANITIZER=address -DVTR4_BUILD_BENCHMARKS=OFF)
            env=("${asan_env[@]}")
            select=(-LE nosan)
            ;;
        tsan)
            name=thread dir=build-tsan
            args=(-DVTR4_SANITIZER=thread -DVTR4_BUILD_BENCHMARKS=OFF)
            env=("${tsan_env[@]}")
            select=(-R "$threaded_tests")
            ;;
    esac

    echo "=== build: $name ($dir) ==="
    if ! configure_and_build "$dir" "${args[@]}"; then
        status=1
        summary+="$name: build failed after $(elapsed "$start")"$'\n'
        continue
    fi
    built=$(date +%s)
    run_ctest "$name" "$dir" "${env[@]}" -- "${select[@]}"
    summary+="$name: $result (build $(elapsed "$start"), tests $(elapsed "$built"))"$'\n'
done

echo
echo "=== summary ==="
printf '%s' "$summary"
exit $status
