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

# Sends uevent-shaped datagrams to the uevent multicast group of the
# appliance's own network namespace: poll_uevent [-n COUNT] FIELD...
poll_uevent() {
  local count=1
  if [ "$1" = -n ]; then count=$2; shift 2; fi
  appliance_run /usr/bin/python3 -c '
import socket, sys
n = int(sys.argv[1])
msg = b"".join(f.encode() + b"\0" for f in sys.argv[2:])
s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 15)  # NETLINK_KOBJECT_UEVENT
s.bind((0, 0))
for _ in range(n):
    try:
        s.sendto(msg, (0, 1))
    except OSError:
        pass
' "$count" "$@"
}

# Adds (add N) or removes (remove N) the loop device loopN through
# /dev/loop-control: a real block device coming and going.
poll_loop_ctl() {
  /usr/bin/python3 -c '
import fcntl, os, sys
cmd = {"add": 0x4C80, "remove": 0x4C81}[sys.argv[1]]
fd = os.open("/dev/loop-control", os.O_RDWR)
print(fcntl.ioctl(fd, cmd, int(sys.argv[2])))
' "$1" "$2"
}

# A query against the appliance's store that waits out a busy writer.
poll_sql() {
  sqlite3 -batch -noheader -cmd '.timeout 10000' "$(appliance_db)" "$1"
}

# Listens to the kernel's own uevents (sender port 0) in the appliance for S
# seconds and prints how many were block adds or removals: real events that
# other tests' loop devices send at any time, which a "nothing happened"
# check has to allow for.
poll_kernel_block_events() {
  appliance_run /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 15)
s.bind((0, 1))
s.settimeout(0.1)
end = time.monotonic() + float(sys.argv[1])
n = 0
while time.monotonic() < end:
    try:
        data, addr = s.recvfrom(8192)
    except (socket.timeout, BlockingIOError):
        continue
    f = data.split(b"\0")
    if addr[0] == 0 and b"SUBSYSTEM=block" in f and (b"ACTION=add" in f or b"ACTION=remove" in f):
        n += 1
print(n)
' "$1"
}
