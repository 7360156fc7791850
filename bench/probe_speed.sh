#!/bin/bash
# Speed of the surface test against the plain tools a user would otherwise
# reach for, side by side on the same loop device:
#   full mode: the map's average MiB/s (its own "avg_mibs") against
#              dd if=DEV of=/dev/null bs=8M iflag=direct;
#   quick mode: the time of the 4096 one-MiB samples (MiB sampled / avg_mibs)
#              against fio doing 4096 random 1 MiB direct reads at queue
#              depth 1.
# The disk is a sparse file on tmpfs (RZ_BENCH_GIB GiB, default 32, so cells
# reach 8 MiB) behind a loop device in the simulated appliance. Both tools
# read the loop device with O_DIRECT; how the loop device reads its file is
# measured both ways, with the loop device's direct I/O off (as losetup
# attaches it) and on (RZ_BENCH_DIO: "off on", "off" or "on").
# The runs are interleaved: each of RZ_BENCH_RUNS rounds (default 5) runs
# every tool once under each setting, and the tool that goes first swaps from
# one round to the next. Prints the machine, the median of each tool with its
# spread (min-max) and the ratio of the medians. Needs root, dd and fio;
# RZ_BIN names the binary.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/appliance/lib.sh"
source "$here/../tests/appliance/probe_lib.sh"
gib=${RZ_BENCH_GIB:-32}
runs=${RZ_BENCH_RUNS:-5}
dio_settings=${RZ_BENCH_DIO:-off on}
command -v fio >/dev/null || { echo "fio is needed (apt-get install fio)" >&2; exit 1; }
# The appliance runs commands from /: the binary's path must not be relative.
RZ_BIN=$(realpath -e "${RZ_BIN:-}" 2>/dev/null) || { echo "set RZ_BIN to the built rezuridovi" >&2; exit 2; }

# "median min-max" of the numbers on standard input.
stats() { sort -g | awk '{v[NR]=$1} END {printf "%s %s-%s", v[int((NR+1)/2)], v[1], v[NR]}'; }

img=""
# appliance_begin installs its own EXIT trap; this one runs it and then
# removes the image, which lives outside the appliance's staging directory.
bench_end() {
  appliance_end
  [ -z "$img" ] || rm -f "$img"
}
appliance_begin
trap '_rz_rc=$?; bench_end; exit $_rz_rc' EXIT
img=$(mktemp -u /dev/shm/rz-bench.XXXXXX.img)
appliance_disk sda --fixture scrutiny__smart-ata-full.json --loop $((gib * 1024)) --image "$img" --slot 1
serial=$(probe_serial_of sda)
loop=$(losetup -n -O NAME -j "$img")
[ -n "$loop" ] || appliance_fail "no loop device for $img"

# set_dio on|off: the loop device's own direct I/O on its backing file; the
# setting the kernel reports back.
set_dio() {
  losetup --direct-io="$1" "$loop" 2>/dev/null
  case "$(cat "/sys/block/${loop#/dev/}/loop/dio" 2>/dev/null)" in
    1) echo on ;;
    *) echo off ;;
  esac
}

run_dd() {
  # dd prints bytes and seconds on its last line; MiB/s from those.
  appliance_run dd if=/dev/sda of=/dev/null bs=8M iflag=direct 2>&1 | tail -1 |
    awk '{printf "%.1f", $1 / 1048576 / $(NF-3)}'
}
run_probe_full() {
  appliance_rz probe --serial "$serial" --mode full --json --temp-limit off --max-rate 0 >/dev/null 2>&1
  probe_state "$serial" speed.avg_mibs
}
run_fio() {
  # terse v3: field 9 is the read runtime in ms.
  appliance_run fio --name=samples --filename=/dev/sda --rw=randread --bs=1M --iodepth=1 \
    --ioengine=psync --direct=1 --number_ios=4096 --size=100% --norandommap --randrepeat=0 \
    --output-format=terse --terse-version=3 2>/dev/null | awk -F';' '{printf "%.3f", $9 / 1000}'
}
run_probe_quick() {
  appliance_rz probe --serial "$serial" --mode quick --json --temp-limit off --max-rate 0 >/dev/null 2>&1
  echo "$(probe_state "$serial" stats.verify_mib) $(probe_state "$serial" speed.avg_mibs)" |
    awk '{ if ($2 > 0) printf "%.3f", $1 / $2; else print "nan" }'
}

echo "machine: $(uname -m), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "kernel: $(uname -r); date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "disk: ${gib} GiB sparse file on tmpfs behind a loop device; $runs interleaved rounds"

declare -A dd_r probe_r fio_r quick_r shown
for ((i = 0; i < runs; i++)); do
  for want in $dio_settings; do
    got=$(set_dio "$want")
    shown[$want]=$got
    if ((i % 2 == 0)); then
      dd_r[$want]+=" $(run_dd)"; probe_r[$want]+=" $(run_probe_full)"
      fio_r[$want]+=" $(run_fio)"; quick_r[$want]+=" $(run_probe_quick)"
    else
      probe_r[$want]+=" $(run_probe_full)"; dd_r[$want]+=" $(run_dd)"
      quick_r[$want]+=" $(run_probe_quick)"; fio_r[$want]+=" $(run_fio)"
    fi
  done
done

for want in $dio_settings; do
  read -r dd_med dd_spread < <(printf '%s\n' ${dd_r[$want]} | stats)
  read -r pr_med pr_spread < <(printf '%s\n' ${probe_r[$want]} | stats)
  read -r fio_med fio_spread < <(printf '%s\n' ${fio_r[$want]} | stats)
  read -r qk_med qk_spread < <(printf '%s\n' ${quick_r[$want]} | stats)
  echo "loop direct I/O ${shown[$want]}:"
  printf '  full mode : dd %s MiB/s (%s), probe map %s MiB/s (%s), probe/dd = %.2f\n' \
    "$dd_med" "$dd_spread" "$pr_med" "$pr_spread" "$(echo "$pr_med / $dd_med" | bc -l)"
  printf '  quick mode: fio %s s (%s), probe samples %s s (%s), probe/fio time = %.2f\n' \
    "$fio_med" "$fio_spread" "$qk_med" "$qk_spread" "$(echo "$qk_med / $fio_med" | bc -l)"
  echo "  runs: dd${dd_r[$want]}; probe${probe_r[$want]}; fio${fio_r[$want]}; probe quick${quick_r[$want]}"
done
