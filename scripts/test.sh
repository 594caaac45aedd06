#!/usr/bin/env bash
# Sets up the machine, builds every target and runs every test.
#   scripts/test.sh [preset]      preset defaults to dev (ci in CI)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-${HX_PRESET:-dev}}"
cd "$root"

stamp() { date +%s; }
t0=$(stamp)
bash scripts/setup.sh
t1=$(stamp)
cmake --preset "$preset" >/dev/null
t2=$(stamp)
cmake --build --preset "$preset" -j "${HX_JOBS:-$(nproc)}"
t3=$(stamp)
status=0
ctest --preset "$preset" -j "${HX_JOBS:-$(nproc)}" || status=$?
t4=$(stamp)
# Every decoder of outside input also runs under the fuzzer for a bounded time.
if [[ "${HX_SKIP_FUZZ:-0}" != 1 ]]; then
  bash scripts/fuzz.sh || status=$?
fi
t5=$(stamp)
printf 'timing: setup %ss, configure %ss, build %ss, tests %ss, fuzzing %ss\n' \
  $((t1 - t0)) $((t2 - t1)) $((t3 - t2)) $((t4 - t3)) $((t5 - t4))
exit $status
