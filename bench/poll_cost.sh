#!/bin/bash
# Cost of one poll per disk, leaving out smartctl's own time: the real binary
# in the simulated appliance with N disks (default 16 and 128) whose stand-in
# smartctl answers at once with a real drive's output. For each N: the first
# poll (every value new) and the mean of steady-state dumps (values unchanged).
# Prints CPU ms of rezuridovi itself per disk, rows written and store growth
# per poll. Needs root (see tests/appliance/README.md); RZ_BIN names the binary.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/appliance/lib.sh"
runs=${RZ_BENCH_RUNS:-5}
fixture=${RZ_BENCH_FIXTURE:-scrutiny__smart-ata-full.json}

disk_name() {  # 0 -> sda, 25 -> sdz, 26 -> sdaa ...
  local i=$1 a=({a..z})
  if [ "$i" -lt 26 ]; then echo "sd${a[$i]}"; else echo "sd${a[$((i / 26 - 1))]}${a[$((i % 26))]}"; fi
}

bench_one() {
  local n=$1
  appliance_begin
  appliance_smartctl '*' --args '-x -j*' --fixture "$fixture" --default
  local i
  for ((i = 0; i < n; i++)); do
    appliance_disk "$(disk_name $i)" --serial "$(printf 'BENCH%04d' $i)" --wwn "$(printf '5000c500%08x' $i)" --port $((i + 1))
  done
  local py=/usr/bin/python3 db
  db=$(appliance_db)
  read -r own kids wall < <(appliance_run "$py" "$here/cpu_of.py" "$RZ_BIN" tick)
  local rows size0 size1
  rows=$(appliance_sql "SELECT rows_written FROM polls ORDER BY poll_id DESC LIMIT 1")
  printf '%4d disks  first poll : %7.2f ms CPU/disk (own), smartctl stand-in %6.0f ms, wall %6.0f ms, %6d rows, store %s KiB\n' \
    "$n" "$(echo "$own / $n" | bc -l)" "$kids" "$wall" "$rows" "$(($(stat -c %s "$db") / 1024))"
  local t_own=0 t_rows=0 t_grow=0
  for ((i = 0; i < runs; i++)); do
    size0=$(stat -c %s "$db")
    read -r own kids wall < <(appliance_run "$py" "$here/cpu_of.py" "$RZ_BIN" dump)
    size1=$(stat -c %s "$db")
    t_own=$((t_own + own))
    t_rows=$((t_rows + $(appliance_sql "SELECT rows_written FROM polls ORDER BY poll_id DESC LIMIT 1")))
    t_grow=$((t_grow + size1 - size0))
  done
  printf '%4d disks  steady poll: %7.2f ms CPU/disk (own), %d rows/poll, store +%d bytes/poll (mean of %d)\n' \
    "$n" "$(echo "$t_own / $runs / $n" | bc -l)" $((t_rows / runs)) $((t_grow / runs)) "$runs"
  appliance_end
  trap - EXIT
}

# The appliance runs commands from /: the binary's path must not be relative.
RZ_BIN=$(realpath -e "${RZ_BIN:-}" 2>/dev/null) || { echo "set RZ_BIN to the built rezuridovi" >&2; exit 2; }
for n in ${RZ_BENCH_DISKS:-16 128}; do
  ( bench_one "$n" )
done
