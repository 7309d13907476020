#!/bin/sh
# Runs one test program and gives its verdict from the run as a whole, not
# from its exit status alone: under Wine a process that has made a thread and
# then faults can exit with 0.
#
#   verdict.sh --gtest -- COMMAND [ARGS...]
#   verdict.sh --done REGEX -- COMMAND [ARGS...]
#
# The test passes only when the command exits with 0, nothing in its output
# reports a crash (Wine's "Unhandled exception" / "Unhandled page fault", the
# debugger starting, or the test programs' own crash line), and the program
# reached its end: GoogleTest's "[  PASSED  ]" summary with no "[  FAILED  ]"
# line, or a line matching REGEX. An exit status of 77 (a test that skips)
# is passed on as it is.
set -u
mode=
done_pattern=
while [ $# -gt 0 ]; do
    case "$1" in
        --gtest) mode=gtest; shift ;;
        --done) mode=done; done_pattern=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "verdict.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ -z "$mode" ] || [ $# -eq 0 ]; then
    echo "usage: verdict.sh --gtest|--done REGEX -- COMMAND [ARGS...]" >&2
    exit 2
fi

log=$(mktemp "${TMPDIR:-/tmp}/verdict.XXXXXX") || exit 2
status_file=$log.status
trap 'rm -f "$log" "$status_file"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The output goes on to the caller as it comes, and into the log.
{ "$@" 2>&1; echo $? >"$status_file"; } | tee "$log"
status=$(cat "$status_file" 2>/dev/null || echo 255)

verdict() {
    echo "verdict: FAILED: $1"
    exit "$2"
}

crash='Unhandled exception|Unhandled page fault|starting debugger|test program crashed:'
if grep -E -q "$crash" "$log"; then
    code=1
    [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && code=$status
    verdict "the program crashed (exit status $status): $(grep -E -m1 "$crash" "$log" | tr -d '\r')" "$code"
fi
[ "$status" -eq 77 ] && exit 77
[ "$status" -eq 0 ] || verdict "exit status $status" "$status"
case "$mode" in
    gtest)
        tr -d '\r' <"$log" | grep -q '^\[  FAILED  \]' && verdict "a test failed, yet the exit status was 0" 1
        tr -d '\r' <"$log" | grep -q '^\[  PASSED  \] [0-9][0-9]* test' ||
            verdict "the program ended without GoogleTest's summary" 1 ;;
    done)
        tr -d '\r' <"$log" | grep -E -q "$done_pattern" ||
            verdict "the program ended without its closing line /$done_pattern/" 1 ;;
esac
exit 0
