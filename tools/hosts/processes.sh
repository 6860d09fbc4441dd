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
  hosts_start jackd jackd --no-realtime -n "$JACK_DEFAULT_SERVER" \
    -d dummy -r 48000 -p 256
  jack_server_pid=$hosts_pid
  if ! timeout 15 jack_wait -s "$JACK_DEFAULT_SERVER" -w -t 10 >/dev/null 2>&1; then
    hosts_alive "$jack_server_pid" jackd
    hosts_fail "the JACK server $JACK_DEFAULT_SERVER did not answer in 10 s"
  fi
}

# jack_wait_ports PID NAME PORT...: waits up to 20 s for the ports to
# appear, while the process that makes them is running.
jack_wait_ports() {
  local pid=$1 name=$2 tries port missing
  shift 2
  for ((tries = 0; tries < 200; tries++)); do
    hosts_alive "$pid" "$name"
    hosts_alive "$jack_server_pid" jackd
    missing=
    local ports
    ports=$(jack_lsp 2>/dev/null)
    for port in "$@"; do
      grep -qxF "$port" <<<"$ports" || missing=$port
    done
    [ -z "$missing" ] && return 0
    sleep 0.1
  done
  hosts_fail "$name did not make the JACK port $missing in 20 s"
}

# jack_wire FROM TO: connects two ports.
jack_wire() {
  jack_connect "$1" "$2" >>"$hosts_work/connect.log" 2>&1 ||
    hosts_fail "could not connect $1 to $2"
}

# jalv_start NAME URI PORT... [-- JALV OPTION...]: the plug-in URI as the
# JACK client NAME, its standard input a FIFO held open by a sleeping
# writer (jalv ends at the end of its input); returns once its ports PORT
# (without the client's name) exist. Commands go to it with jalv_send.
jalv_start() {
  local name=$1 uri=$2 fifo
  shift 2
  local ports=() options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    ports+=("$name:$1")
    shift
  done
  [ $# -gt 0 ] && shift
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
jalv_send() {
  printf '%s\n' "$2" >"$hosts_work/$1.stdin"
}
