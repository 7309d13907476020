#!/bin/sh
# The test runner's verdict against a program that ends in every way a test
# program can: only the run that reaches its end with every test passed may
# pass. Wine exits with 0 when a process that has made a thread faults, so the
# exit status alone would pass the faulting runs.
#   verdict_test.sh VERDICT_SH WINE_RUN CRASH_PROBE
set -u
verdict=$1 runner=$2 probe=$3
failures=0
out=$(mktemp) || exit 2
trap 'rm -f "$out"' EXIT

# expect WAY pass|fail [--done REGEX]
expect() {
    way=$1 want=$2
    shift 2
    mode=${1:---gtest}
    [ $# -gt 0 ] && shift
    sh "$verdict" $mode "$@" -- "$runner" "$probe" "$way" >"$out" 2>&1
    status=$?
    got=pass
    [ "$status" -ne 0 ] && got=fail
    if [ "$got" = "$want" ]; then
        echo "  ok: $way ${mode#--} $*: $got (status $status)"
    else
        failures=$((failures + 1))
        echo "  WRONG: $way ${mode#--} $*: the verdict is $got (status $status), it must be $want; the run said:"
        # Shown defused, so that the output of this test reads as no crash of its own.
        sed 's/^/    | /; s/[Uu]nhandled/un-handled/g; s/crashed:/crashed -/g; s/debugger/de-bugger/g' "$out"
    fi
}

# Why the verdict is needed at all: without the test programs' own filter the
# faulting run's exit status is Wine's, 0 here. Shown, not required: a later
# Wine may mend it.
"$runner" "$probe" fault-unguarded >/dev/null 2>&1
echo "  (Wine's exit status for a fault after a thread, without the filter: $?)"

expect pass pass
expect fail fail
expect fault-after-thread fail
expect fault-on-thread fail
expect fault-unguarded fail
expect exit-early fail
expect fault-at-exit fail
expect pass pass --done '^\[  PASSED  \]'
expect pass fail --done 'a closing line this program never prints'

if [ "$failures" -ne 0 ]; then
    echo "$failures verdict(s) wrong"
    exit 1
fi
echo "every ending gets the right verdict"
