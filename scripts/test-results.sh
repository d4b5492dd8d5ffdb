# shellcheck shell=bash
# What a ctest run left behind, read for scripts/test.sh (sourced; also by
# tests/scripts/test_test_results.sh, which feeds it logs of a real ctest run).
#
# ctest's "N tests failed out of M" counts a skipped test among the M, so a
# run that could not reach a test looks like one that passed it. These read
# the skips and their reasons so the summary can name them.

# ctest_counts CTEST_LOG
# Prints "TOTAL FAILED" from ctest's closing line, nothing when it has none
# (no tests found, or ctest itself failed).
ctest_counts() {
    grep -E '[0-9]+ tests? failed out of [0-9]+' "$1" | tail -n1 \
        | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2 \1/' || true
}

# ctest_failed_names CTEST_LOG
# Prints the failed tests' names, one a line.
ctest_failed_names() {
    sed -n '/^The following tests FAILED:/,/^[^[:space:]]/ s/^[[:space:]]*[0-9]* - \(.*\) ([^)]*)[[:space:]]*$/\1/p' "$1"
}

# ctest_skips CTEST_LOG LAST_TEST_LOG
# Prints one line a skip, KIND<tab>NAME<tab>REASON: "test" for each test ctest
# skipped (its skip exit status, a GoogleTest skip, disabled), with the reason
# its output gave; "case" for each case that Python's unittest skipped inside
# a test that ctest counted as passed, named "TEST: CASE". LAST_TEST_LOG is the
# run's Testing/Temporary/LastTest.log, which holds every test's whole output.
ctest_skips() {
    awk -v ctest_log="$1" '
        BEGIN {
            while ((getline line < ctest_log) > 0) {
                if (line ~ /^The following tests did not run:/) { listing = 1; continue }
                if (!listing) continue
                if (line !~ /^[ \t]*[0-9]+ - .* \((Skipped|Disabled)\)[ \t]*$/) { listing = 0; continue }
                sub(/^[ \t]*[0-9]+ - /, "", line)
                why = line ~ /\(Disabled\)/ ? "disabled" : ""
                sub(/ \((Skipped|Disabled)\)[ \t]*$/, "", line)
                skipped[line] = 1
                order[++count] = line
                if (why != "") reason[line] = why
            }
        }
        /^[0-9]+\/[0-9]+ Testing: / {
            test = $0
            sub(/^[0-9]+\/[0-9]+ Testing: /, "", test)
            output = 0
            next
        }
        /^Output:$/ { getline; output = 1; gtest_reason = 0; next }
        /^<end of output>$/ { output = 0; next }
        !output { next }
        # Python unittest -v: "test_x (module.Class.test_x) ... skipped '\''why'\''",
        # the verdict on a line of its own when the case wrote something first.
        / \.\.\. / {
            case_name = substr($0, 1, index($0, " ... ") - 1)
            if (match(case_name, /\(.*\)/)) case_name = substr(case_name, RSTART + 1, RLENGTH - 2)
        }
        /(^| \.\.\. )skipped '\''.*'\''$/ {
            why = $0
            sub(/^(.* \.\.\. )?skipped '\''/, "", why)
            sub(/'\''$/, "", why)
            print "case\t" test ": " case_name "\t" why
            next
        }
        !(test in skipped) || (test in reason) { next }
        # GoogleTest: "file.cpp:12: Skipped", the message on the lines after.
        gtest_reason && $0 != "" { reason[test] = $0; next }
        /: Skipped$/ { gtest_reason = 1; next }
        # The scripts behind a skip exit status: "SKIP: why", "vm: SKIPPED: why".
        match($0, /SKIP(PED)?: /) {
            why = substr($0, RSTART + RLENGTH)
            sub(/[ \t]+$/, "", why)
            reason[test] = why
        }
        END {
            for (i = 1; i <= count; i++)
                print "test\t" order[i] "\t" (order[i] in reason ? reason[order[i]] : "no reason given")
        }
    ' "$2"
}

# The counts of one build, which count_results adds to.
reset_results() {
    total=0 failed=0 failed_names="" skipped=0 skipped_names=""
}

# count_results CTEST_LOG LAST_TEST_LOG
# Adds to the build's counts: total, failed, skipped (tests ctest skipped), and
# the names of the failed and of every skip, the disallowed ones under CI=true
# marked; sets status on a failure or a disallowed skip.
count_results() {
    local log=$1 last_log=$2 counts
    counts=$(ctest_counts "$log")
    if [ -z "$counts" ]; then
        # No tests found, or ctest itself failed.
        failed_names+=" (no result in $log)"
        status=1
        return
    fi
    local t f
    read -r t f <<< "$counts"
    total=$((total + t))
    failed=$((failed + f))
    if [ "$f" -ne 0 ]; then
        status=1
        failed_names+=$(ctest_failed_names "$log" | sed 's/^/ /' | tr -d '\n')
    fi
    [ -f "$last_log" ] || last_log=/dev/null
    local kind name reason
    while IFS=$'\t' read -r kind name reason; do
        # A case skipped inside a test that ctest counted as passed is named
        # but not taken off the passed count.
        [ "$kind" = case ] || skipped=$((skipped + 1))
        skipped_names+=" $name [$reason]"
        if [ "${CI:-}" = true ] && ! skip_allowed_under_ci "$reason"; then
            status=1
            skipped_names+=" (not allowed under CI)"
        fi
    done < <(ctest_skips "$log" "$last_log")
}

# result_line BUILD_NAME TIMES
# The build's line of the summary.
result_line() {
    local line="$1: $((total - failed - skipped)) of $total tests passed"
    [ "$skipped" -eq 0 ] || line+=", $skipped skipped"
    line+=" ($2)"
    [ -z "$skipped_names" ] || line+="; skipped:$skipped_names"
    [ -z "$failed_names" ] || line+="; failed:$failed_names"
    printf '%s\n' "$line"
}

# skip_allowed_under_ci REASON
# Whether REASON is one of ci_allowed_skip_reasons (an array the caller sets).
skip_allowed_under_ci() {
    local allowed
    for allowed in "${ci_allowed_skip_reasons[@]}"; do
        [ "$1" = "$allowed" ] && return 0
    done
    return 1
}
