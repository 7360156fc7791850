# Helpers for the surface-test scripts (test_probe*.sh): the state file of a
# disk, values read from it, a test started in the background, waits on its
# phase, and the check that its `probes` row holds the final state file.
# Source after lib.sh.

# Host path of the state file of a serial.
probe_state_file() {
  echo "$RZ_APPL/usr/app/vexa/var/platewick/probe/$1.json"
}

# probe_json FILE PATH: a value of a JSON file (PATH: keys joined by '.',
# numbers index lists); strings bare, everything else as JSON. Empty when
# the file or the value is missing.
probe_json() {
  python3 - "$1" "$2" <<'EOF' 2>/dev/null
import json, sys
try:
    v = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(0)
for k in sys.argv[2].split('.') if sys.argv[2] else []:
    if isinstance(v, list):
        v = v[int(k)] if k.lstrip('-').isdigit() and -len(v) <= int(k) < len(v) else None
    elif isinstance(v, dict):
        v = v.get(k)
    else:
        v = None
    if v is None:
        sys.exit(0)
print(v if isinstance(v, str) else json.dumps(v, separators=(',', ':')))
EOF
}

# probe_state SERIAL PATH: a value of the serial's state file.
probe_state() {
  probe_json "$(probe_state_file "$1")" "$2"
}

# "code:n,code:n" of the verdict's reasons in the state file.
probe_reasons() {
  python3 - "$(probe_state_file "$1")" <<'EOF' 2>/dev/null
import json, sys
d = json.load(open(sys.argv[1]))
print(",".join("%s:%s" % (r["key"], r["n"]) for r in (d.get("verdict") or {}).get("reasons", [])))
EOF
}

# probe_start NAME ARGS...: runs the binary with ARGS inside the appliance in
# the background; its output goes to $RZ_APPL/NAME.out and .err. The host
# pid is left in PROBE_PID; probe_finish NAME waits for it.
probe_start() {
  local name=$1; shift
  appliance_rz "$@" >"$RZ_APPL/$name.out" 2>"$RZ_APPL/$name.err" &
  PROBE_PID=$!
  eval "_probe_pid_$name=$PROBE_PID"
}

# probe_finish NAME: waits for a background run; its exit status is left in
# PROBE_RC and its result line in PROBE_LINE.
probe_finish() {
  local name=$1 pid
  eval "pid=\$_probe_pid_$name"
  wait "$pid"
  PROBE_RC=$?
  PROBE_LINE=$(cat "$RZ_APPL/$name.out")
}

# probe_wait SERIAL PATH VALUE [SECONDS]: waits until the state file's value
# at PATH is VALUE (default 60 s); fails the test when it never is.
probe_wait() {
  local serial=$1 path=$2 want=$3 limit=${4:-60} i
  for ((i = 0; i < limit * 10; i++)); do
    [ "$(probe_state "$serial" "$path")" = "$want" ] && return 0
    sleep 0.1
  done
  appliance_fail "state of $serial: $path never became $want (now [$(probe_state "$serial" "$path")])"
}

# probe_wait_min SERIAL PATH N [SECONDS]: waits until the state file's number
# at PATH is at least N.
probe_wait_min() {
  local serial=$1 path=$2 want=$3 limit=${4:-60} i v
  for ((i = 0; i < limit * 10; i++)); do
    v=$(probe_state "$serial" "$path")
    [ -n "$v" ] && [ "${v%.*}" -ge "$want" ] 2>/dev/null && return 0
    sleep 0.1
  done
  appliance_fail "state of $serial: $path never reached $want (now [$(probe_state "$serial" "$path")])"
}

# The pid inside the appliance of the test of SERIAL (from its state file).
probe_inner_pid() {
  probe_state "$1" pid
}

# probe_check_row SERIAL: the newest probes row of SERIAL holds exactly the
# final state file.
probe_check_row() {
  local f row
  f=$(probe_state_file "$1")
  row=$(appliance_sql "SELECT result_json FROM probes WHERE serial='$1' ORDER BY probe_id DESC LIMIT 1")
  check "probes row of $1 holds the final state file" "$(cat "$f")" "$row"
}

# The serial the appliance gave a fixture disk.
probe_serial_of() {
  cat "$RZ_APPL/sys/block/$1/device/serial"
}

# probe_db_hold: a sqlite3 process holds the database's write lock until
# probe_db_release (which waits for it to end).
probe_db_hold() {
  local fifo=$RZ_APPL/dbhold.fifo
  [ -p "$fifo" ] || mkfifo "$fifo"
  sqlite3 "$(appliance_db)" <"$fifo" >/dev/null 2>&1 &
  _probe_db_holder=$!
  exec 8>"$fifo"
  echo 'BEGIN EXCLUSIVE;' >&8
  echo 'SELECT 1;' >&8
  sleep 0.5
}
probe_db_release() {
  echo 'COMMIT;' >&8
  exec 8>&-
  wait "$_probe_db_holder"
}
