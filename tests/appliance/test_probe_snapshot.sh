#!/bin/bash
# The counters a surface test records before and after its map, from the
# simulated appliance: SMART through the chosen -d type, the link speed, the
# libata error ring, kernel-log lines written to /dev/kmsg while the map runs
# (only those naming the disk or its port and newer than the before-mark),
# and the link counters of a peer on the same controller. Then a test stopped
# by probe-stop still takes its after-snapshot, without the peers; slow peers
# keep the state file fresh, and a stop while waiting for them skips the
# temperature reading.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin

# The kernel log is the machine's: names nobody else uses.
ring=$(dmesg 2>/dev/null || true)
while :; do
  dev=sdq$(tr -dc 'a-z' </dev/urandom | head -c 4)
  peer=sdq$(tr -dc 'a-z' </dev/urandom | head -c 4)
  port=$((100 + RANDOM % 800))
  case "$ring" in *"$dev"* | *"$peer"* | *"ata$port"* | *"ata$((port + 1))"*) continue ;; esac
  [ "$dev" != "$peer" ] && break
done
[ -w /dev/kmsg ] || appliance_skip "/dev/kmsg is not writable"

appliance_disk "$dev" --fixture scrutiny__smart-ata-full.json --loop 64 --port "$port" --slot 1 \
  --spd "6.0 Gbps" --ering "[   10.000000] BusError"$'\n'
appliance_disk "$peer" --serial RZPEER0001 --port $((port + 1)) --slot 2
serial=$(probe_serial_of "$dev")
ering=$RZ_APPL/sys/class/ata_device/dev$port.0/ering
spd=$RZ_APPL/sys/class/ata_link/link$port/sata_spd

# The tested disk's full reading: attribute 199 grows by 2 during the test.
full=$RZ_FIXTURES/smartctl/scrutiny__smart-ata-full.json
appliance_json_edit "$full" "$RZ_APPL/x0.json" ata_smart_attributes/table/id=199/raw/value 10
appliance_json_edit "$full" "$RZ_APPL/x1.json" ata_smart_attributes/table/id=199/raw/value 12
appliance_smartctl_seq "$dev" '-x -j*' "$RZ_APPL/x0.json" "$RZ_APPL/x1.json"
# The peer's link counters: CRC 5 then 9; PHY link counters 1+2 then 1+6
# (id 8 is no link counter).
peer_json() {
  printf '{"smartctl":{"exit_status":0},"serial_number":"RZPEER0001","ata_smart_attributes":{"table":[{"id":199,"raw":{"value":%d}}]},"sata_phy_event_counters":{"table":[{"id":1,"value":1},{"id":3,"value":%d},{"id":8,"value":500}]}}' "$1" "$2"
}
peer_json 5 2 >"$RZ_APPL/p0.json"
peer_json 9 6 >"$RZ_APPL/p1.json"
appliance_smartctl_seq "$peer" '-A -l sataphy*' "$RZ_APPL/p0.json" "$RZ_APPL/p1.json"

# Older than the before-snapshot: never counted.
printf '<3>sd 9:0:0:0: [%s] tag#1 Sense Key : Medium Error [current]\n' "$dev" >/dev/kmsg

probe_start t1 probe --serial "$serial" --mode quick --max-rate 16 --json
probe_wait "$serial" phase verify 60
check "before: SMART, speed and ring" "true|6.0 Gbps|{\"bus\":1,\"media\":0,\"other\":0}" \
  "$(probe_state "$serial" snap0.smart)|$(probe_state "$serial" snap0.sata_spd)|$(probe_state "$serial" snap0.ering)"
# The mark's text as written (a JSON reader would drop trailing zeros).
check_match "before: a kernel-log mark" '"snap0":\{.*"dmesg_mark":[0-9]+\.[0-9]{6}[,}]' "$(cat "$(probe_state_file "$serial")")"
check "before: no counts of its own" "" "$(probe_state "$serial" snap0.dmesg)"

# While the map runs: two lines about the disk, two about a disk named
# almost alike, the link slows down and the ring gains a media error.
printf '<3>sd 9:0:0:0: [%s] tag#3 Sense Key : Medium Error [current]\n' "$dev" >/dev/kmsg
printf '<3>ata%s: SError: { UnrecovData 10B8B BadCRC }\n' "$port" >/dev/kmsg
printf '<3>sd 9:0:0:0: [%sz] tag#4 Sense Key : Medium Error [current]\n' "$dev" >/dev/kmsg
printf '<3>ata%s0: SError: { BadCRC }\n' "$port" >/dev/kmsg
echo "3.0 Gbps" >"$spd"
printf '[   10.000000] BusError\n[   20.000000] MediaError\n' >"$ering"

probe_finish t1
check "test 1 done" 0 "$PROBE_RC"
check "after: speed" "3.0 Gbps" "$(probe_state "$serial" snap1.sata_spd)"
check "after: only the new ring entry" '{"bus":0,"media":1,"other":0}' "$(probe_state "$serial" snap1.ering)"
check "after: the disk's new kernel-log lines" '{"link":1,"media":1}' "$(probe_state "$serial" snap1.dmesg)"
check "deltas" "2|true|0|1|1|1" \
  "$(probe_state "$serial" deltas.a199)|$(probe_state "$serial" deltas.spd_drop)|$(probe_state "$serial" deltas.ering_bus)|$(probe_state "$serial" deltas.ering_media)|$(probe_state "$serial" deltas.dmesg_link)|$(probe_state "$serial" deltas.dmesg_media)"
check "peer: its link counters grew" \
  "{\"dev\":\"$peer\",\"serial\":\"RZPEER0001\",\"crc_delta\":4,\"phy_delta\":4}" \
  "$(probe_state "$serial" siblings.0)"
check "smartctl: the disk's full reading twice, with its type" \
  "-x -j -d sat /dev/$dev|-x -j -d sat /dev/$dev|" \
  "$(appliance_calls smartctl | grep -- "^-x -j .*/dev/$dev\$" | tr '\n' '|')"
check "smartctl: the peer's link counters twice, allowed to sleep" \
  "-A -l sataphy -j -n standby -d sat /dev/$peer|-A -l sataphy -j -n standby -d sat /dev/$peer|" \
  "$(appliance_calls smartctl | grep -- "/dev/$peer\$" | tr '\n' '|')"

# --- a test stopped by probe-stop: after-snapshot without the peers ---
peer_calls=$(appliance_calls smartctl | grep -c -- "/dev/$peer\$")
probe_start t2 probe --serial "$serial" --mode full --max-rate 4 --json
probe_wait "$serial" phase verify 60
line=$(appliance_rz probe-stop --serial "$serial" 2>/dev/null)
check "probe-stop answers with the test's pid" "{\"ok\":true,\"pid\":$(probe_inner_pid "$serial")} 0" "$line $?"
probe_finish t2
check "test 2 stopped" "0 stopped" "$PROBE_RC $(probe_state "$serial" status)"
check_match "stopped: after-snapshot taken" '^[0-9]+$' "$(probe_state "$serial" snap1.ts)"
check "stopped: the peer read once more, before only" $((peer_calls + 1)) \
  "$(appliance_calls smartctl | grep -c -- "/dev/$peer\$")"
check "stopped: no peer growth" "{\"dev\":\"$peer\",\"serial\":\"RZPEER0001\",\"crc_delta\":null,\"phy_delta\":null}" \
  "$(probe_state "$serial" siblings.0)"

# --- two slow peers: every answer refreshes the state file; a stop while the
# before-snapshot waits for them ends the test without a temperature
# reading first ---
appliance_disk "${peer}z" --serial RZPEER0002 --port $((port + 2)) --slot 3
for p in "$peer" "${peer}z"; do
  appliance_smartctl_clear "$p"
  appliance_smartctl "$p" --args '-A -l sataphy*' --json "$RZ_APPL/p1.json" --sleep 4
done
temp_calls() { appliance_calls smartctl | grep -c -- "^-A -j .*/dev/$dev\$"; }
temps=$(temp_calls)
probe_start t3 probe --serial "$serial" --mode quick --json
probe_wait "$serial" phase snapshot0 60
first=$(probe_state "$serial" updated_ts)
fresh=no
for ((i = 0; i < 60; i++)); do
  [ "$(probe_state "$serial" phase)" = snapshot0 ] || break
  [ "$(probe_state "$serial" updated_ts)" -gt "$first" ] && fresh=yes && break
  sleep 0.2
done
check "slow peers: the state file is refreshed during the before-snapshot" yes "$fresh"
appliance_sh "kill -TERM $(probe_inner_pid "$serial")"
probe_finish t3
check "stopped in the before-snapshot" "0 stopped" "$PROBE_RC $(probe_state "$serial" status)"
check "stopped in the before-snapshot: no temperature read" "$temps" "$(temp_calls)"

echo "PASS"
