#!/usr/bin/env bash
# Feeds scripts/test-results.sh the logs of a real ctest run of a small
# project whose tests pass, fail and skip in each way ours do: an exit status
# of 77 with "SKIP: why" (the package test, the guest), a GoogleTest skip
# (gtest_discover_tests' skip expression), and cases Python's unittest skips
# inside a test that passes (the end-to-end scenarios).
set -euo pipefail
source "$1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
cat > "$work/src/skipping.py" <<'PY'
import sys
import unittest

class Scenario(unittest.TestCase):
    def test_runs(self):
        pass

    @unittest.skip("Orca is not installed")
    def test_reader(self):
        pass

    def test_user(self):
        print("looking for another user", file=sys.stderr)
        self.skipTest("needs root")
PY
cat > "$work/src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.22)
project(toy NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo fine")
add_test(NAME fails COMMAND sh -c "echo broken; exit 1")
add_test(NAME vm COMMAND sh -c "echo 'vm: SKIPPED: missing here: qemu-system-x86_64 '; exit 77")
add_test(NAME packaging.deb COMMAND sh -c "echo 'SKIP: installing a package needs root'; exit 77")
set_tests_properties(vm packaging.deb PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Sync/Stall.Test/0 COMMAND sh -c "printf '[ RUN      ] Sync/Stall.Test/0\\nT.cpp:156: Skipped\\nthe machine stalled in every attempt\\n\\n[  SKIPPED ] Sync/Stall.Test/0 (3 ms)\\n'")
set_tests_properties(Sync/Stall.Test/0 PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME e2e.skipping COMMAND python3 -m unittest -v skipping WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
CM
cmake -S "$work/src" -B "$work/build" > /dev/null

failures=0
check() { # WHAT EXPECTED ACTUAL
    if [ "$2" != "$3" ]; then
        printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}

# run CTEST_ARGS...: runs the toy's tests, then reads them as scripts/test.sh does.
run() {
    ctest --test-dir "$work/build" -j2 --output-on-failure "$@" > "$work/ctest.log" 2>&1 || true
    reset_results
    status=0
    count_results "$work/ctest.log" "$work/build/Testing/Temporary/LastTest.log"
}

ci_allowed_skip_reasons=("the machine stalled in every attempt")

unset CI
run
check "counts" "6 1" "$(ctest_counts "$work/ctest.log")"
check "failed" "fails" "$(ctest_failed_names "$work/ctest.log")"
check "skips and their reasons" \
    "$(printf '%s\n' \
        $'case\te2e.skipping: skipping.Scenario.test_reader\tOrca is not installed' \
        $'case\te2e.skipping: skipping.Scenario.test_user\tneeds root' \
        $'test\tSync/Stall.Test/0\tthe machine stalled in every attempt' \
        $'test\tpackaging.deb\tinstalling a package needs root' \
        $'test\tvm\tmissing here: qemu-system-x86_64' | sort)" \
    "$(ctest_skips "$work/ctest.log" "$work/build/Testing/Temporary/LastTest.log" | sort)"
# Three tests ctest skipped come off the passed; the unittest case does not,
# its test having run.
check "summary line" \
    "toy: 2 of 6 tests passed, 3 skipped (t); skipped: e2e.skipping: skipping.Scenario.test_reader [Orca is not installed] e2e.skipping: skipping.Scenario.test_user [needs root] vm [missing here: qemu-system-x86_64] packaging.deb [installing a package needs root] Sync/Stall.Test/0 [the machine stalled in every attempt]; failed: fails" \
    "$(result_line toy t)"
check "a skip fails nothing outside CI" "1" "$status"

run -R '^(passes|e2e\.skipping|vm)$'
check "outside CI" "0" "$status"

export CI=true
run -R '^(passes|e2e\.skipping)$'
check "a skipped unittest case under CI" "1" "$status"
check "marked" "toy: 2 of 2 tests passed (t); skipped: e2e.skipping: skipping.Scenario.test_reader [Orca is not installed] (not allowed under CI) e2e.skipping: skipping.Scenario.test_user [needs root] (not allowed under CI)" "$(result_line toy t)"

run -R '^vm$'
check "a test skipped with 77 under CI" "1" "$status"

run -R '^(passes|Sync/Stall)'
check "an allowed skip under CI" "0" "$status"
check "an allowed skip is still named" "toy: 1 of 2 tests passed, 1 skipped (t); skipped: Sync/Stall.Test/0 [the machine stalled in every attempt]" "$(result_line toy t)"

[ "$failures" -eq 0 ] && echo "all checks passed"
exit $((failures != 0))
