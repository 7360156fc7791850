# Helpers for the poll, watch and maintenance tests (source after lib.sh).

# The pid (host view) of the program NAME (default rezuridovi) that a
# backgrounded appliance_run started: the first process of that name below
# the given pid (the background subshell, then nsenter, then the program).
poll_child_pid() {
  local top=$1 name=${2:-rezuridovi} i p kids queue
  for ((i = 0; i < 100; i++)); do
    queue=("$top")
    while [ ${#queue[@]} -gt 0 ]; do
      p=${queue[0]}
      queue=("${queue[@]:1}")
      if [ "$p" != "$top" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$name" ]; then
        echo "$p"
        return 0
      fi
      kids=$(cat /proc/"$p"/task/*/children 2>/dev/null)
      # shellcheck disable=SC2206
      queue+=($kids)
    done
    sleep 0.05
  done
  return 1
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
