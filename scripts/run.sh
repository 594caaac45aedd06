#!/usr/bin/env bash
# Sets up the machine, builds Halvix and starts the host, or with "remote"
# as its first argument the device app:
#   scripts/run.sh [arguments for HalvixHost]
#   scripts/run.sh remote [arguments for HalvixRemote]
#
# While no relay address is configured (the host's "gateway.address"), the
# host runs against Halvix's own relay, HalvixRelay, on 127.0.0.1 at a fixed
# port (47443, or HX_LOCAL_RELAY_PORT), for as long as this script runs. Its
# state and its certificate authority last across runs, in
# $XDG_STATE_HOME/halvix/local-relay (~/.local/state/...), so a device paired
# in one run reconnects in the next without pairing again. Only HalvixHost and
# HalvixRemote are told to trust that authority. The host is pointed at that
# relay and switched on; with a display HalvixRemote starts beside it, set to
# the same relay, so the two pair on one machine. `scripts/run.sh remote`
# joins a local relay that a running `scripts/run.sh` started. A relay
# address set in the host's settings or with the console's `address` ends the
# use of the local relay.
#
# A settings file it cannot read is left as it is: the script says so and
# stops before it builds or starts anything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# The two programs' settings files, as they find them.
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
host_settings="$data_home/org.halvix.app/user-defaults.json"
remote_settings="$data_home/org.halvix.remote/user-defaults.json"

# Stops the script when a settings file is there but is not a JSON object
# the programs can read (UTF-8 text), leaving it untouched.
check_settings() {
  local file
  for file in "$host_settings" "$remote_settings"; do
    [[ -e "$file" ]] || continue
    node -e '
      const fs = require("fs");
      const file = process.argv[1];
      let why = "";
      try {
        const all = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(fs.readFileSync(file)));
        if (!all || typeof all !== "object" || Array.isArray(all)) why = "it does not hold a JSON object";
      } catch (e) {
        why = e.code === "ERR_ENCODING_INVALID_ENCODED_DATA" ? "it is not UTF-8 text"
          : e.code ? e.message : "it is not JSON text: " + e.message;
      }
      if (why) {
        process.stderr.write("Cannot read the settings in " + file + " (" + why + "); it was left as it is.\n" +
          "Repair it, or move it away to start with fresh settings, then run scripts/run.sh again.\n");
        process.exit(1);
      }
    ' "$file" || exit 1
  done
}
# Before the build when Node is there already (the set-up installs it).
if command -v node >/dev/null 2>&1; then check_settings; fi

bash scripts/setup.sh
check_settings
# The programs and the helpers they start, optimised (tests and benchmarks
# build with scripts/build.sh).
jobs=$(bash scripts/cpus.sh)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target halvix_programs
bin="$root/build/release/bin"
echo "Built into $bin:"
ls -1 "$bin" 2>/dev/null | sed 's/^/  /'
helpers="$root/build/release/libexec/halvix"
if [[ -d "$helpers" ]]; then
  echo "Helpers the host starts, in $helpers:"
  ls -1 "$helpers" | sed 's/^/  /'
fi
program=HalvixHost
if [[ "${1:-}" == remote ]]; then
  program=HalvixRemote
  shift
fi
if [[ ! -x "$bin/$program" ]]; then
  echo "$program was not built; see the build's output above." >&2
  exit 1
fi

# The local relay: its state, certificates and trust file, which last, and
# its process while it runs; and the address it has, kept beside the
# person's own state, so that a later run knows the settings it wrote.
state_home="${XDG_STATE_HOME:-$HOME/.local/state}"
relay_dir="$state_home/halvix/local-relay"
relay_record="$state_home/halvix/run-local-relay"
relay_port="${HX_LOCAL_RELAY_PORT:-47443}"

# Prints a setting of a settings file, empty when it has none.
setting() {
  node -e '
    const fs = require("fs");
    let all = {};
    try { all = JSON.parse(fs.readFileSync(process.argv[1], "utf8")); } catch (e) {}
    const value = all && typeof all === "object" ? all[process.argv[2]] : undefined;
    process.stdout.write(typeof value === "string" ? value : "");
  ' "$1" "$2"
}

# Changes settings of a settings file: a JSON object of keys, null removes a
# key. The file is replaced whole, private to the user, as the programs
# write it.
change_settings() {
  mkdir -p "$(dirname "$1")"
  chmod 700 "$(dirname "$1")"
  node -e '
    const fs = require("fs");
    const file = process.argv[1];
    let all = {};
    try { all = JSON.parse(fs.readFileSync(file, "utf8")); } catch (e) {}
    if (!all || typeof all !== "object" || Array.isArray(all)) all = {};
    for (const [key, value] of Object.entries(JSON.parse(process.argv[2]))) {
      if (value === null) delete all[key]; else all[key] = value;
    }
    fs.writeFileSync(file + ".new", JSON.stringify(all), { mode: 0o600 });
    fs.renameSync(file + ".new", file);
  ' "$1" "$2"
}

# The local relay of an earlier run, when one was set: its settings go once
# a real relay is configured.
last_local="$(cat "$relay_record" 2>/dev/null || true)"
running_local() {
  [[ -n "$last_local" && -f "$relay_dir/pid" && -f "$relay_dir/origin" && "$(cat "$relay_dir/origin")" == "$last_local" ]] &&
    grep -qs HalvixRelay "/proc/$(cat "$relay_dir/pid")/cmdline"
}
forget_local() {
  local file="$1"
  if [[ -n "$last_local" && "$(setting "$file" HXServiceURL)" == "$last_local" ]]; then
    change_settings "$file" '{"HXServiceURL": null}'
  fi
}

if [[ "$program" == HalvixRemote ]]; then
  if running_local; then
    echo "HalvixRemote uses the local relay at $last_local."
    change_settings "$remote_settings" "{\"HXServiceURL\": \"$last_local\"}"
    export SSL_CERT_FILE="$relay_dir/trust.pem"
  else
    forget_local "$remote_settings"
  fi
  exec "$bin/HalvixRemote" "$@"
fi

address="$(setting "$host_settings" gateway.address)"
if [[ -n "$address" && "$address" != "$last_local" ]]; then
  # A relay of the person's choosing.
  forget_local "$host_settings"
  forget_local "$remote_settings"
  exec "$bin/HalvixHost" "$@"
fi

if running_local; then
  echo "A local relay already runs for another scripts/run.sh ($last_local); end that one first." >&2
  exit 1
fi

# A certificate authority of the local relay and the relay's certificate for
# 127.0.0.1 from it, made once and kept (the authority's key is dropped: a
# new pair replaces both when the certificate nears its end).
mkdir -p "$relay_dir"
chmod 700 "$relay_dir"
if ! openssl x509 -checkend 86400 -noout -in "$relay_dir/cert.pem" >/dev/null 2>&1 || [[ ! -f "$relay_dir/key.pem" ]]; then
  (
    cd "$relay_dir"
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -keyout ca-key.pem -out ca.pem -subj "/CN=Halvix local relay authority" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout key.pem -out relay.csr -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >relay.ext
    openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 825 \
      -extfile relay.ext -out cert.pem 2>/dev/null
    rm -f ca-key.pem relay.csr relay.ext ca.srl
  )
fi
# The system's authorities stay trusted beside it (Codex and the health
# check reach the internet).
cat /etc/ssl/certs/ca-certificates.crt "$relay_dir/ca.pem" >"$relay_dir/trust.pem" 2>/dev/null ||
  cp "$relay_dir/ca.pem" "$relay_dir/trust.pem"

# A private relay that only this computer reaches: every host is admitted.
# Its log goes beside its state, out of the host's console.
coproc RELAY {
  exec "$bin/HalvixRelay" serve --listen "127.0.0.1:$relay_port" --state "$relay_dir/relay.sqlite" \
    --host-admission open --certificate "$relay_dir/cert.pem" --key "$relay_dir/key.pem" \
    2>>"$relay_dir/relay.log"
}
relay_pid=$RELAY_PID
remote_pid=""
cleanup() {
  rm -f "$relay_dir/pid"
  if [[ -n "$remote_pid" ]]; then kill "$remote_pid" 2>/dev/null || true; fi
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 143' TERM
ready=""
read -r -t 30 -u "${RELAY[0]}" ready || true
origin=""
if [[ "$ready" == "HalvixRelay serves "* ]]; then
  origin="${ready#HalvixRelay serves }"
  origin="${origin%% *}"
fi
if [[ -z "$origin" ]]; then
  tail -n 5 "$relay_dir/relay.log" >&2 || true
  echo "The local relay did not start (its log: $relay_dir/relay.log). If port $relay_port is taken, set" >&2
  echo "HX_LOCAL_RELAY_PORT to a free one; devices paired on the old port must then pair again." >&2
  exit 1
fi
mkdir -p "$(dirname "$relay_record")"
echo "$origin" >"$relay_record"
echo "$origin" >"$relay_dir/origin"
echo "$relay_pid" >"$relay_dir/pid"
last_local="$origin"

# Both programs use it as their relay service, and the host is switched on.
change_settings "$host_settings" "{\"HXServiceURL\": \"$origin\", \"gateway.address\": \"$origin\", \"host.enabled\": true}"
change_settings "$remote_settings" "{\"HXServiceURL\": \"$origin\"}"
export SSL_CERT_FILE="$relay_dir/trust.pem"

echo
echo "Halvix runs against its own relay at $origin, for as long as this runs;"
echo "its pairings are kept in $relay_dir for the next run."
echo "For a relay of your own, set its address in the host's Settings, Connection,"
echo "or type \`address <url>\` here: it applies at once (\`address local\` comes back)."
headless=0
for argument in "$@"; do [[ "$argument" == --headless ]] && headless=1; done
# A Wayland desktop is served through the compositor (GNOME's own screen
# sharing, or the desktop portal's, which asks once which screen to share).
if [[ -n "${WAYLAND_DISPLAY:-}" ]]; then
  echo "The host serves this Wayland desktop ($WAYLAND_DISPLAY) through its screen sharing; if the desktop"
  echo "asks which screen to share, choose it and keep \"Remember this selection\" on."
fi
# HalvixRemote's window needs an X display, or Qt's Wayland platform on a
# Wayland desktop.
remote_shows=0
if [[ -n "${DISPLAY:-}" ]]; then
  remote_shows=1
elif [[ -n "${WAYLAND_DISPLAY:-}" ]] && compgen -G "/usr/lib/*/qt6/plugins/platforms/libqwayland*.so" >/dev/null; then
  remote_shows=1
fi
if [[ $remote_shows -eq 1 && $headless -eq 0 ]]; then
  echo "HalvixRemote starts beside the host: pair it with the code the host shows."
  "$bin/HalvixRemote" &
  remote_pid=$!
else
  echo "Next: type pair for a code and a link; then, in a desktop session on this"
  echo "computer, run scripts/run.sh remote and pair HalvixRemote with that code."
fi
echo
status=0
"$bin/HalvixHost" "$@" || status=$?
exit "$status"
