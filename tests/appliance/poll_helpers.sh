# Helpers for the poll, watch and maintenance tests (source after lib.sh).

# The pid (host view) of the program that a backgrounded appliance_run started:
# nsenter forks once to enter the pid namespace, and its child is the program.
poll_child_pid() {
  local nsenter_pid=$1 i pid=""
  for ((i = 0; i < 100; i++)); do
    pid=$(cat "/proc/$nsenter_pid/task/$nsenter_pid/children" 2>/dev/null | awk '{print $1}')
    [ -n "$pid" ] && break
    sleep 0.05
  done
  echo "$pid"
}

# Waits up to $2 seconds (default 10) for the shell condition $1 to hold.
poll_wait_for() {
  local cond=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 10; i++)); do
    eval "$cond" && return 0
    sleep 0.1
  done
  return 1
}

poll_now() { date +%s; }
