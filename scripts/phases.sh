# Timed phases for long commands (sourced, not run).
#
#   source scripts/phases.sh
#   phase <name> <ceiling seconds> <command...>   runs and times one phase
#   phases_report                                 prints the table of phases
#
# Each phase prints its wall time and the CPU time (user + system) of every
# process it ran, and warns when it takes longer than its ceiling. Ceilings
# are what a phase may take on a 2-CPU machine with a cold compiler cache;
# passing one is a warning to act on, not a failure.
#
# HX_TIME_LIMIT (seconds, optional) is a hard limit for the whole run: a phase
# still running when it is reached is stopped and the run fails, early enough
# to say why before an outer limit cuts it off silently.

_phases_names=()
_phases_walls=()
_phases_cpus=()
_phases_ceilings=()
_phases_ticks_per_second=$(getconf CLK_TCK)

_phases_now() { date +%s; }

# CPU time, in clock ticks, of the children of this shell that have finished
# (with the children they waited for in turn).
_phases_children_ticks() {
  local stat fields
  stat=$(</proc/$$/stat)
  read -ra fields <<<"${stat##*) }"
  # Counting from the state as field 3: cutime is field 16, cstime 17.
  echo $(( fields[13] + fields[14] ))
}

_phases_run_start=$(_phases_now)
_phases_run_ticks=$(_phases_children_ticks)

_phases_cpu_since() {
  echo $(( ($(_phases_children_ticks) - $1 + _phases_ticks_per_second / 2) / _phases_ticks_per_second ))
}

phase() {
  local name=$1 ceiling=$2
  shift 2
  local start ticks status=0 wall cpu
  start=$(_phases_now)
  ticks=$(_phases_children_ticks)
  echo "== $name (ceiling ${ceiling}s)"
  if [[ -n "${HX_TIME_LIMIT:-}" ]]; then
    local left=$(( HX_TIME_LIMIT - (start - _phases_run_start) ))
    if (( left <= 0 )); then
      echo "error: the run used up its limit of ${HX_TIME_LIMIT}s before $name" >&2
      return 124
    fi
    # timeout stops the whole process group of the phase (compilers, tests).
    timeout --kill-after=30 "$left" "$@" || status=$?
    if (( status == 124 || status == 137 )); then
      echo "error: $name stopped: the run reached its limit of ${HX_TIME_LIMIT}s" >&2
      status=124
    fi
  else
    "$@" || status=$?
  fi
  wall=$(( $(_phases_now) - start ))
  cpu=$(_phases_cpu_since "$ticks")
  _phases_names+=("$name")
  _phases_walls+=("$wall")
  _phases_cpus+=("$cpu")
  _phases_ceilings+=("$ceiling")
  echo "== $name: ${wall}s wall, ${cpu}s CPU$( ((status)) && echo ", failed with status $status")"
  if (( wall > ceiling )); then
    echo "warning: $name took ${wall}s, over its ceiling of ${ceiling}s (2 CPUs, cold cache)" >&2
  fi
  return $status
}

phases_report() {
  local i total_ceiling=0
  echo "== timing on $(bash "$(dirname "${BASH_SOURCE[0]}")/cpus.sh") CPUs"
  printf '%-11s %7s %8s %7s\n' phase wall ceiling CPU
  for i in "${!_phases_names[@]}"; do
    printf '%-11s %6ss %7ss %6ss%s\n' "${_phases_names[i]}" "${_phases_walls[i]}" \
      "${_phases_ceilings[i]}" "${_phases_cpus[i]}" \
      "$( (( _phases_walls[i] > _phases_ceilings[i] )) && echo '  over its ceiling')"
    total_ceiling=$(( total_ceiling + _phases_ceilings[i] ))
  done
  printf '%-11s %6ss %7ss %6ss\n' total $(( $(_phases_now) - _phases_run_start )) \
    "$total_ceiling" "$(_phases_cpu_since "$_phases_run_ticks")"
}
