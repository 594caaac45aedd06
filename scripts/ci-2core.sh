#!/usr/bin/env bash
# Runs the whole CI (.ci/run) as a 2-CPU CI machine would: pinned to two CPUs,
# with the build and test jobs following (nproc honours the pinning).
#   scripts/ci-2core.sh [--cpus 0,1] [--cold] [--clone] [--keep]
#     --cpus LIST  the CPUs to pin to (default 0,1; pick idle ones on a shared machine)
#     --cold       start from an empty compiler cache of its own
#     --clone      run in a fresh clone of the committed HEAD, in a folder with
#                  nothing beside it, as someone who just cloned the project would
#     --keep       keep the temporary folder (clone, cache, log) afterwards
# The log goes to the terminal and to <temporary folder>/ci.log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

cpus=0,1
cold=0
clone=0
keep=0
while (($#)); do
  case "$1" in
    --cpus) cpus=$2; shift 2 ;;
    --cold) cold=1; shift ;;
    --clone) clone=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "ci-2core: unknown option $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/halvix-ci.XXXXXX")
if ((keep)); then
  echo "ci-2core: working in $work (kept)"
else
  trap 'rm -rf "$work"' EXIT
fi

tree=$root
if ((clone)); then
  tree="$work/clone/halvix"
  git clone -q "$root" "$tree"
  echo "ci-2core: fresh clone of $(git -C "$tree" log -1 --format='%h %s')"
fi
if ((cold)); then
  export CCACHE_DIR="$work/ccache"
  mkdir -p "$CCACHE_DIR"
fi
unset HX_JOBS

echo "ci-2core: CPUs $cpus, $( ((cold)) && echo cold || echo shared) compiler cache, $(uptime | sed 's/.*load/load/')"
status=0
taskset -c "$cpus" "$tree/.ci/run" 2>&1 | tee "$work/ci.log" || status=$?
echo "ci-2core: finished with status $status, $(uptime | sed 's/.*load/load/')"
exit $status
