#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one for a bounded time.
#   scripts/fuzz.sh [seconds per target]     (default 20; HX_FUZZ_SECONDS also sets it)
# Fails on any crash, leak or sanitizer report. New inputs found go to a work
# folder outside the tree; the seeds in fuzz/corpus/<target>/ stay untouched.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-${HX_FUZZ_SECONDS:-20}}"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${HX_JOBS:-$(nproc)}" --target fuzz_targets

bin="$root/build/fuzz/fuzz"
work="$root/build/fuzz/corpus-work"
status=0
summary=()
for target in "$bin"/*_fuzz; do
  [[ -x "$target" ]] || continue
  name="$(basename "$target" _fuzz)"
  mkdir -p "$work/$name"
  seeds=()
  [[ -d "$root/fuzz/corpus/$name" ]] && seeds+=("$root/fuzz/corpus/$name")
  log="$work/$name.log"
  if "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$name-" \
      "$work/$name" "${seeds[@]}" >"$log" 2>&1; then
    execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    rate=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
    summary+=("fuzz: $name ok, ${execs:-?} runs, ${rate:-?} per second")
  else
    status=1
    summary+=("fuzz: $name FAILED (see $log)")
    tail -40 "$log"
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
