#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them, side by side on the CPUs.
#   scripts/fuzz.sh [seconds per target] [target...]    default 60 s, every target
#   scripts/fuzz.sh --total <seconds> [target...]       the targets share that much
#                                                       wall time, whatever their number
#   scripts/fuzz.sh --build-only | --no-build ...
# Each target starts from its seeds (fuzz/corpus/<target>/) and from what it
# found in earlier runs (build/fuzz-corpus/<target>/, kept between runs and
# never committed). Fails on any crash, leak, time-out or sanitizer report;
# the input that caused it lands in build/fuzz-logs/ beside the target's log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

per_target=${HX_FUZZ_SECONDS:-60}
total=""
build=1
run=1
wanted=()
while (($#)); do
  case "$1" in
    --total) total=$2; shift 2 ;;
    --build-only) run=0; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    [0-9]*) per_target=$1; shift ;;
    *) wanted+=("$1"); shift ;;
  esac
done
lanes=$(bash scripts/cpus.sh)

if ((build)); then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$lanes" --target fuzz_targets
fi
((run)) || exit 0

bin="$root/build/fuzz/fuzz"
corpus="$root/build/fuzz-corpus"
logs="$root/build/fuzz-logs"
mkdir -p "$corpus" "$logs"

targets=()
if ((${#wanted[@]})); then
  for name in "${wanted[@]}"; do
    name="${name%_fuzz}"
    [[ -x "$bin/${name}_fuzz" ]] || { echo "fuzz: no target $name in $bin" >&2; exit 2; }
    targets+=("$name")
  done
else
  for target in "$bin"/*_fuzz; do
    [[ -x "$target" ]] && targets+=("$(basename "$target" _fuzz)")
  done
fi
((${#targets[@]})) || { echo "fuzz: no targets built in $bin" >&2; exit 2; }

# A shared budget is cut into rounds of one target per CPU.
if [[ -n "$total" ]]; then
  rounds=$(( (${#targets[@]} + lanes - 1) / lanes ))
  per_target=$(( total / rounds ))
  (( per_target >= 1 )) || per_target=1
  echo "fuzz: ${#targets[@]} targets on $lanes CPUs share ${total}s: ${per_target}s each"
fi

run_target() {
  local name=$1 log="$logs/$1.log"
  mkdir -p "$corpus/$name"
  local dirs=("$corpus/$name")
  [[ -d "$root/fuzz/corpus/$name" ]] && dirs+=("$root/fuzz/corpus/$name")
  # New inputs go to the first folder: the grown corpus, never the seeds.
  # An input that takes 20 s is a fault of its own (a decoder that hangs).
  if "$bin/${name}_fuzz" -max_total_time="$per_target" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$logs/$name-" "${dirs[@]}" >"$log" 2>&1; then
    local execs rate
    execs=$(awk '/stat::number_of_executed_units/ {print $2; exit}' "$log")
    rate=$(awk '/stat::average_exec_per_sec/ {print $2; exit}' "$log")
    echo "fuzz: $name ok, ${execs:-?} runs, ${rate:-?} per second, $(ls "$corpus/$name" | wc -l) grown inputs" \
      >"$logs/$name.result"
  else
    { echo "fuzz: $name FAILED (see $log)"; tail -40 "$log"; } >"$logs/$name.result"
    return 1
  fi
}

for name in "${targets[@]}"; do
  rm -f "$logs/$name.result"
  while (( $(jobs -rp | wc -l) >= lanes )); do wait -n || true; done
  run_target "$name" &
done
wait

status=0
for name in "${targets[@]}"; do
  if [[ -f "$logs/$name.result" ]]; then
    cat "$logs/$name.result"
    grep -q FAILED "$logs/$name.result" && status=1
  else
    echo "fuzz: $name gave no result (see $logs/$name.log)"
    status=1
  fi
done
exit $status
