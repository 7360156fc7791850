#!/bin/bash
# Speed of the surface test against the plain tools a user would otherwise
# reach for, side by side in one run on the same loop device:
#   full mode: the map's average MiB/s (its own "avg_mibs") against
#              dd if=DEV of=/dev/null bs=8M iflag=direct, median of 3 each;
#   quick mode: the time of the 4096 one-MiB samples (MiB sampled / avg_mibs)
#              against fio doing 4096 random 1 MiB direct reads at queue
#              depth 1, median of 3 each.
# The disk is a sparse file on tmpfs (RZ_BENCH_GIB GiB, default 32, so cells
# reach 8 MiB) behind a loop device in the simulated appliance. Needs root,
# dd and fio; RZ_BIN names the binary. Prints the machine and the ratios.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/appliance/lib.sh"
source "$here/../tests/appliance/probe_lib.sh"
gib=${RZ_BENCH_GIB:-32}
runs=${RZ_BENCH_RUNS:-3}
command -v fio >/dev/null || { echo "fio is needed (apt-get install fio)" >&2; exit 1; }

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

img=$(mktemp -u /dev/shm/rz-bench.XXXXXX.img)
truncate -s "${gib}G" "$img"
trap 'rm -f "$img"' EXIT
appliance_begin
appliance_disk sda --fixture scrutiny__smart-ata-full.json --loop $((gib * 1024)) --image "$img" --slot 1
serial=$(probe_serial_of sda)

echo "machine: $(uname -m), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "kernel: $(uname -r); disk: ${gib} GiB sparse file on tmpfs behind a direct-I/O-capable loop device"

dd_mibs=()
probe_mibs=()
for ((i = 0; i < runs; i++)); do
  # dd prints bytes and seconds on its last line; MiB/s from those.
  out=$(appliance_run dd if=/dev/sda of=/dev/null bs=8M iflag=direct 2>&1 | tail -1)
  dd_mibs+=("$(echo "$out" | awk '{printf "%.1f", $1 / 1048576 / $(NF-3)}')")
  appliance_rz probe --serial "$serial" --mode full --json --temp-limit off --max-rate 0 >/dev/null 2>&1
  probe_mibs+=("$(probe_state "$serial" speed.avg_mibs)")
done
dd_med=$(printf '%s\n' "${dd_mibs[@]}" | median)
probe_med=$(printf '%s\n' "${probe_mibs[@]}" | median)
printf 'full mode : dd %s MiB/s (runs: %s), probe map %s MiB/s (runs: %s), probe/dd = %.3f\n' \
  "$dd_med" "${dd_mibs[*]}" "$probe_med" "${probe_mibs[*]}" "$(echo "$probe_med / $dd_med" | bc -l)"

fio_s=()
quick_s=()
for ((i = 0; i < runs; i++)); do
  out=$(appliance_run fio --name=samples --filename=/dev/sda --rw=randread --bs=1M --iodepth=1 \
    --ioengine=psync --direct=1 --number_ios=4096 --size=100% --norandommap --randrepeat=0 \
    --output-format=terse --terse-version=3 2>/dev/null)
  # terse v3: field 9 is the read runtime in ms.
  fio_s+=("$(echo "$out" | awk -F';' '{printf "%.3f", $9 / 1000}')")
  appliance_rz probe --serial "$serial" --mode quick --json --temp-limit off --max-rate 0 >/dev/null 2>&1
  quick_s+=("$(echo "$(probe_state "$serial" stats.verify_mib) $(probe_state "$serial" speed.avg_mibs)" |
    awk '{ if ($2 > 0) printf "%.3f", $1 / $2; else print "nan" }')")
done
fio_med=$(printf '%s\n' "${fio_s[@]}" | median)
quick_med=$(printf '%s\n' "${quick_s[@]}" | median)
printf 'quick mode: fio %s s (runs: %s), probe samples %s s (runs: %s), probe/fio time = %.3f\n' \
  "$fio_med" "${fio_s[*]}" "$quick_med" "${quick_s[*]}" "$(echo "$quick_med / $fio_med" | bc -l)"
