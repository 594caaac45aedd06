#!/usr/bin/env bash
# Sets up the machine, builds every target, runs every test, then runs the fuzz
# targets for a fixed time; each phase is timed against its ceiling.
#   scripts/test.sh [preset]      preset defaults to ci, the one CI runs
# HX_SKIP_FUZZ=1 leaves fuzzing out; HX_FUZZ_TOTAL sets the time all fuzz
# targets share (default 180 s); HX_JOBS the parallel build jobs (default: the
# CPUs this process may use), HX_TEST_JOBS the tests run at once (twice that).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-${HX_PRESET:-ci}}"
cd "$root"

source scripts/phases.sh
trap phases_report EXIT
jobs=$(bash scripts/cpus.sh)
status=0

# Ceilings in seconds on a 2-CPU machine with a cold compiler cache; together
# they stay well under an hour, CI's limit being 90 minutes.
phase setup 300 bash scripts/setup.sh
phase configure 60 cmake --preset "$preset"
phase build 1800 cmake --build --preset "$preset" -j "$jobs"
# Integration tests drive real browsers, the real Codex and login shells under
# the time limits those peers are given; on a machine loaded by the rest of
# the suite one can miss a limit. A failing test runs once more and fails the
# run only when it fails again; the log keeps the first failure.
# The slow tests mostly wait on their peers and time limits (the longest ones
# use a quarter of a CPU or less), so the tests run twice as many at once as
# there are CPUs; HX_TEST_JOBS overrides.
test_jobs=${HX_TEST_JOBS:-$((jobs * 2))}
# The tests take some gigabytes of temporary space at once (copies of the
# sanitized programs, browser profiles, repositories); a full disk shows up as
# scattered "No space left on device" failures, so say it once up front.
tmp_free_gb=$(df -Pk "${TMPDIR:-/tmp}" | awk 'NR == 2 { print int($4 / 1048576) }')
if (( tmp_free_gb < 8 )); then
  echo "test.sh: only ${tmp_free_gb} GB free in ${TMPDIR:-/tmp}; the tests need about 8 GB." \
       "Free some space (old build folders: build/*) and run again." >&2
fi
phase tests 900 ctest --preset "$preset" -j "$test_jobs" --repeat until-pass:2 || status=$?
# Every decoder of outside input also runs under the fuzzer for a bounded time.
if [[ "${HX_SKIP_FUZZ:-0}" != 1 ]]; then
  if phase fuzz-build 420 bash scripts/fuzz.sh --build-only; then
    phase fuzzing 240 bash scripts/fuzz.sh --no-build --total "${HX_FUZZ_TOTAL:-180}" || status=$?
  else
    status=1
  fi
fi
exit $status
