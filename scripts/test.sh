#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite (unit,
# integration and end-to-end tests) in three builds, one after the other:
#   default   the normal build, every test
#   asan      address + undefined-behaviour sanitizers, every test but the
#             packaging ones (a sanitizer build is neither installed nor
#             packaged)
#   tsan      thread sanitizer, every unit and integration test and the
#             end-to-end scenarios where the panel's threads meet
#
#   VTR4_TEST_BUILDS="default"   runs fewer (any of default, asan, tsan).
#
# Prints one summary line per build at the end, naming every skipped test and
# the reason it gave; the exit status is non-zero when any build fails to
# build or any of its tests fails. With CI=true a skip fails the run too,
# unless its reason is one of ci_allowed_skip_reasons below.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/test-results.sh

# Skip reasons allowed when CI=true. Anything else skipped fails the run there:
# scripts/install-deps.sh installs everything the tests need (the guest's
# QEMU and kernel, PipeWire, the screen reader), and CI runs as root, so on the
# CI machine a skip means something is missing.
ci_allowed_skip_reasons=(
    # The sync tests measure a timing margin and try again when the machine
    # stalled past it; every attempt stalling is a loaded machine, not a
    # missing capability, and the test cannot tell anything then.
    "the machine stalled in every attempt"
)

scripts/install-deps.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs=$(nproc)
builds="${VTR4_TEST_BUILDS:-default asan tsan}"

for build in $builds; do
    case "$build" in
        default | asan | tsan) ;;
        *)
            echo "unknown build '$build' (default, asan, tsan)" >&2
            exit 2
            ;;
    esac
done

# Every option a build depends on is given, whatever an earlier configure of
# the same folder left in its cache (scripts/run.sh configures build/ for the
# two programs alone).
configure_and_build() {
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVTR4_BUILD_TESTS=ON "$@" > "$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; return 1; }
    # One build at a time with every core: the three builds would only slow
    # each other down on a small machine.
    cmake --build "$dir" -j "$jobs"
}

# One X server with a window manager for the GUI unit tests; the end-to-end
# scenarios start their own.
display_fd=$(mktemp)
openbox_pid=""
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$display_fd" > /dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid $openbox_pid 2> /dev/null; rm -f "$display_fd"' EXIT
for _ in $(seq 100); do [ -s "$display_fd" ] && break; sleep 0.05; done
if ! [ -s "$display_fd" ]; then
    echo "Xvfb gave no display number within 5 s (is it installed? scripts/install-deps.sh installs it)" >&2
    exit 1
fi
export DISPLAY=":$(head -n1 "$display_fd")"
openbox --sm-disable > /dev/null 2>&1 &
openbox_pid=$!

# Under the thread sanitizer: every unit and integration test (most of them
# drive the platform's notification thread, and the rest cost little), and
# the end-to-end scenarios whose threads meet in the running panel: changes
# from the control channel's server thread, termination signals, the soak,
# and the screen reader hearing the device's changes.
threaded_e2e="^e2e\.test_(device|signals|soak|screen_reader)$"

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

# run_ctest DIR LOG [VAR=value ...] -- [ctest arguments]
run_ctest() {
    local dir=$1 log=$2; shift 2
    local env=()
    while [ "$1" != "--" ]; do env+=("$1"); shift; done
    shift
    env "${env[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@" 2>&1 | tee "$log" || true
    count_results "$log" "$dir/Testing/Temporary/LastTest.log"
}

for build in $builds; do
    start=$(date +%s)
    case "$build" in
        default)
            name=default dir=build
            args=(-DVTR4_SANITIZER= -DVTR4_BUILD_BENCHMARKS=ON)
            ;;
        asan)
            name=address+undefined dir=build-asan
            args=(-DVTR4_SANITIZER=address -DVTR4_BUILD_BENCHMARKS=OFF)
            ;;
        tsan)
            name=thread dir=build-tsan
            args=(-DVTR4_SANITIZER=thread -DVTR4_BUILD_BENCHMARKS=OFF)
            ;;
    esac

    echo "=== build: $name ($dir) ==="
    if ! configure_and_build "$dir" "${args[@]}"; then
        status=1
        summary+="$name: build failed after $(elapsed "$start")"$'\n'
        continue
    fi
    built=$(date +%s)
    build_time=$(elapsed "$start")
    reset_results
    echo "=== tests: $name ==="
    case "$build" in
        default)
            run_ctest "$dir" "$dir/ctest.log" --
            ;;
        asan)
            run_ctest "$dir" "$dir/ctest.log" "${asan_env[@]}" -- -LE nosan
            ;;
        tsan)
            run_ctest "$dir" "$dir/ctest.log" "${tsan_env[@]}" -- -LE 'nosan|e2e'
            run_ctest "$dir" "$dir/ctest-e2e.log" "${tsan_env[@]}" -- -L e2e -R "$threaded_e2e"
            ;;
    esac
    summary+="$(result_line "$name" "build $build_time, tests $(elapsed "$built")")"$'\n'
done

echo
echo "=== summary ==="
printf '%s' "$summary"
exit $status
