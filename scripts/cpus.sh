#!/usr/bin/env bash
# Prints how many CPUs this process may really use: the CPUs it is pinned to
# (nproc honours taskset and cpusets) and, inside a container, the CPU quota
# of its cgroup, which nproc does not see. HX_JOBS overrides both.
set -euo pipefail

if [[ -n "${HX_JOBS:-}" ]]; then
  echo "$HX_JOBS"
  exit 0
fi

cpus=$(nproc)
# cgroup v2: "max 100000" (no quota) or "<quota> <period>" in microseconds.
if [[ -r /sys/fs/cgroup/cpu.max ]]; then
  read -r quota period </sys/fs/cgroup/cpu.max || true
  if [[ "${quota:-max}" != max && "${period:-0}" -gt 0 ]]; then
    quota_cpus=$(( (quota + period - 1) / period ))
    (( quota_cpus < cpus )) && cpus=$quota_cpus
  fi
fi
echo $(( cpus > 0 ? cpus : 1 ))
