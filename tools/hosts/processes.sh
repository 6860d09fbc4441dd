# Sourced by the real-host tests: a scratch folder, processes started in the
# background and ended by the ids they got (never by name), a JACK server of
# a name of its own, and jalv kept running with its standard input open.
#
# Every process started with hosts_start is ended when the test exits,
# however it exits, newest first: SIGTERM, then SIGKILL after 5 seconds.
# HOSTS_KEEP=1 keeps the scratch folder (its logs and recordings).

hosts_work=$(mktemp -d "${TMPDIR:-/tmp}/ketra-hosts.XXXXXX")
hosts_pids=()

hosts_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# hosts_start NAME COMMAND...: COMMAND in the background, its output in
# $hosts_work/NAME.log, its input the file $hosts_stdin (/dev/null when
# unset); its id in hosts_pid and in hosts_pid_NAME.
hosts_start() {
  local name=$1
  shift
  "$@" <"${hosts_stdin:-/dev/null}" >"$hosts_work/$name.log" 2>&1 &
  hosts_pid=$!
  hosts_pids+=("$hosts_pid")
  printf -v "hosts_pid_${name//[^A-Za-z0-9_]/_}" '%s' "$hosts_pid"
}

# hosts_stop PID: ends one process started here and waits for it.
hosts_stop() {
  local pid=$1 tries
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((tries = 0; tries < 50; tries++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  return 0
}

hosts_cleanup() {
  local status=$? i
  set +e
  for ((i = ${#hosts_pids[@]} - 1; i >= 0; i--)); do
    hosts_stop "${hosts_pids[i]}"
  done
  if [ "$status" -ne 0 ]; then
    for log in "$hosts_work"/*.log; do
      [ -s "$log" ] || continue
      echo "---- $(basename "$log")" >&2
      tail -n 20 "$log" >&2
    done
  fi
  if [ "${HOSTS_KEEP:-0}" = 1 ]; then
    echo "kept $hosts_work" >&2
  else
    rm -rf "$hosts_work"
  fi
  exit "$status"
}
trap hosts_cleanup EXIT
# A command that fails where the test does not check it ends the test (the
# tests run under set -e): say which.
set -E
trap 'echo "FAIL: $BASH_COMMAND (line $LINENO of $(basename "${BASH_SOURCE[0]}")) failed" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

# hosts_alive PID NAME: fails the test when the process has ended.
hosts_alive() {
  kill -0 "$1" 2>/dev/null || hosts_fail "$2 has ended (see $2.log)"
}

# jack_start: a JACK server on the dummy backend, 48 kHz in blocks of 256,
# under a name no other test uses; returns once it answers.
jack_start() {
  command -v jackd >/dev/null || hosts_fail "jackd is not installed (tools/setup.sh installs jackd2)"
  export JACK_DEFAULT_SERVER="ketra-hosts-$$-$RANDOM"
  export JACK_NO_AUDIO_RESERVATION=1
  local attempt
  for ((attempt = 1; ; attempt++)); do
    # A client that is late on a loaded machine is waited for (5 s) rather
    # than thrown out.
    hosts_start jackd jackd --no-realtime -t 5000 -n "$JACK_DEFAULT_SERVER" \
      -d dummy -r 48000 -p 256
    jack_server_pid=$hosts_pid
    local tries
    for ((tries = 0; tries < 100; tries++)); do
      kill -0 "$jack_server_pid" 2>/dev/null || break
      if timeout 5 jack_wait -s "$JACK_DEFAULT_SERVER" -c 2>/dev/null |
        grep -qx "running"; then
        return 0
      fi
      sleep 0.1
    done
    # JACK serves a few servers at once on a machine; others' tests may
    # hold them all for a while.
    if ! kill -0 "$jack_server_pid" 2>/dev/null && [ "$attempt" -lt 10 ] &&
      grep -q "Too many servers" "$hosts_work/jackd.log"; then
      wait "$jack_server_pid" 2>/dev/null || true
      sleep 3
      continue
    fi
    hosts_alive "$jack_server_pid" jackd
    hosts_fail "the JACK server $JACK_DEFAULT_SERVER did not answer in 10 s"
  done
}

# jack_wait_ports PID NAME PORT...: waits up to 20 s for the ports to
# appear, while the process that makes them is running; a PORT ending in
# ":" stands for any port of that client.
jack_wait_ports() {
  local pid=$1 name=$2 tries port missing
  shift 2
  for ((tries = 0; tries < 200; tries++)); do
    hosts_alive "$pid" "$name"
    hosts_alive "$jack_server_pid" jackd
    missing=
    local ports
    ports=$(timeout 10 jack_lsp 2>/dev/null) || ports=
    for port in "$@"; do
      if [[ $port == *: ]]; then
        grep -q "^$port" <<<"$ports" || missing=$port
      else
        grep -qxF "$port" <<<"$ports" || missing=$port
      fi
    done
    [ -z "$missing" ] && return 0
    sleep 0.1
  done
  hosts_fail "$name did not make the JACK port $missing in 20 s"
}

# jack_wire FROM TO: connects two ports (three tries: a loaded server may
# turn a client away for a moment).
jack_wire() {
  local tries
  for ((tries = 0; tries < 3; tries++)); do
    timeout 10 jack_connect "$1" "$2" >>"$hosts_work/connect.log" 2>&1 && return 0
    sleep 0.2
  done
  hosts_fail "could not connect $1 to $2"
}

# jalv_start NAME URI PORT... [-- JALV OPTION...]: the plug-in URI as the
# JACK client NAME, its standard input a FIFO held open by a sleeping
# writer (jalv ends at the end of its input); returns once its ports PORT
# (without the client's name) exist, or any port of NAME when none is given.
# Commands go to it with jalv_send.
jalv_start() {
  local name=$1 uri=$2 fifo
  shift 2
  local ports=("$name:") options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    ports+=("$name:$1")
    shift
  done
  if [ ${#ports[@]} -gt 1 ]; then
    ports=("${ports[@]:1}")
  fi
  if [ $# -gt 0 ]; then
    shift
  fi
  options=("$@")
  command -v jalv >/dev/null || hosts_fail "jalv is not installed (tools/setup.sh installs it)"
  fifo="$hosts_work/$name.stdin"
  mkfifo "$fifo"
  sleep 3600 >"$fifo" &
  hosts_pids+=("$!")
  hosts_stdin=$fifo hosts_start "$name" jalv -x -n "$name" "${options[@]}" "$uri"
  jack_wait_ports "$hosts_pid" "$name" "${ports[@]}"
}

# jalv_send NAME LINE: a command line to a running jalv (e.g. "cutoff = 500").
# The FIFO opens only while jalv reads it, hence the check and the bound.
jalv_send() {
  local pid_name="hosts_pid_${1//[^A-Za-z0-9_]/_}"
  hosts_alive "${!pid_name}" "$1"
  timeout 5 bash -c 'printf "%s\n" "$2" >"$1"' _ "$hosts_work/$1.stdin" "$2" ||
    hosts_fail "could not send \"$2\" to $1"
}

# jack_record FILE SECONDS PORT...: records the ports into a WAV file.
jack_record() {
  local file=$1 seconds=$2
  shift 2
  timeout $((seconds + 20)) jack_rec -f "$file" -d "$seconds" "$@" \
    >>"$hosts_work/jack_rec.log" 2>&1 ||
    hosts_fail "jack_rec could not record $*"
  [ -s "$file" ] || hosts_fail "jack_rec wrote no file for $*"
}

# expect_sound WHAT FILE FREQUENCY [MIN_RMS [CHANNEL]]: the recording has an
# rms level of at least MIN_RMS (default 0.01) and, unless FREQUENCY is "-",
# its strongest partial within 1% of FREQUENCY Hz. The first 0.2 s, where
# ports may still be connecting, are left out. Sets measured_rms.
expect_sound() {
  local what=$1 file=$2 frequency=$3 min_rms=${4:-0.01} channel=${5:-1}
  local report
  report=$("$hosts_measure" --skip 0.2 --channel "$channel" "$file") ||
    hosts_fail "$what: could not measure $file"
  measured_rms=$(awk '$1 == "rms" { print $2 }' <<<"$report")
  local measured_frequency
  measured_frequency=$(awk '$1 == "frequency" { print $2 }' <<<"$report")
  echo "$what: rms $measured_rms, strongest partial $measured_frequency Hz"
  awk -v rms="$measured_rms" -v min="$min_rms" 'BEGIN { exit !(rms >= min) }' ||
    hosts_fail "$what: rms $measured_rms is below $min_rms (silent?)"
  if [ "$frequency" != - ]; then
    awk -v got="$measured_frequency" -v want="$frequency" \
      'BEGIN { d = got - want; if (d < 0) d = -d; exit !(d <= want / 100) }' ||
      hosts_fail "$what: pitch $measured_frequency Hz, expected $frequency Hz"
  fi
}

# expect_pulses WHAT FILE MIN MAX: the recording rises to half its peak
# between MIN and MAX times after its first 0.2 s.
expect_pulses() {
  local what=$1 file=$2 min=$3 max=$4 report rises
  report=$("$hosts_measure" --skip 0.2 "$file") ||
    hosts_fail "$what: could not measure $file"
  rises=$(awk '$1 == "rises" { print $2 }' <<<"$report")
  echo "$what: $rises pulses"
  [ "$rises" -ge "$min" ] && [ "$rises" -le "$max" ] ||
    hosts_fail "$what: $rises pulses, expected $min to $max"
}
