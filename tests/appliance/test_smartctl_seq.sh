#!/bin/bash
# The smartctl stand-in's answer sequences (a snapshot before and after a
# test, temperatures poll by poll, a self-test's progress) and the JSON
# editing helper the tests make those answers with.
source "$(dirname "$0")/lib.sh"
appliance_begin
f=$RZ_FIXTURES/smartctl/scrutiny__smart-ata-full.json
appliance_disk sda --fixture scrutiny__smart-ata-full.json --slot 1
d=$RZ_APPL/data

# smartctl ARGS... inside the appliance; prints "STATUS VALUE" where VALUE is
# the answer's JSON at PATH (a python expression on d), or "-" without output.
ask() {
  local path=$1; shift
  local out rc
  out=$(appliance_run bash -c 'exec /usr/app/vexa/bin/smartctl-* "$@"' smartctl "$@")
  rc=$?
  if [ -z "$out" ]; then echo "$rc -"; return; fi
  echo "$rc $(printf '%s' "$out" | python3 -c "import json,sys; d=json.load(sys.stdin); print($path)")"
}

# --- appliance_json_edit: nested keys, list elements by key, new objects
appliance_json_edit "$f" "$d/after.json" \
  ata_smart_attributes/table/id=5/raw/value 8 temperature/current 61 \
  smartctl/exit_status 4 extra/note "grown"
check "edited by list key" 8 "$(python3 -c "import json; d=json.load(open('$d/after.json')); print([a for a in d['ata_smart_attributes']['table'] if a['id']==5][0]['raw']['value'])")"
check "other values kept" "$(python3 -c "import json; print(json.load(open('$f'))['serial_number'])")" \
  "$(python3 -c "import json; print(json.load(open('$d/after.json'))['serial_number'])")"
check "new object, string value" "grown" "$(python3 -c "import json; print(json.load(open('$d/after.json'))['extra']['note'])")"
appliance_json_edit - "$d/st.json" smartctl/exit_status 0 ata_smart_data/self_test/status/remaining_percent 70
check "from an empty object" '{"smartctl": {"exit_status": 0}, "ata_smart_data": {"self_test": {"status": {"remaining_percent": 70}}}}' \
  "$(python3 -c "import json; print(json.dumps(json.load(open('$d/st.json'))))")"
( appliance_json_edit "$f" "$d/x.json" ata_smart_attributes/table/id=999/raw/value 1 ) 2>/dev/null &&
  appliance_fail "a missing list element was accepted"
echo "ok: a missing list element fails"

# --- a sequence for one argument list; the last answer repeats
appliance_smartctl_seq sda '-x -j*' "$f" "$d/after.json"
temp='d["temperature"]["current"]'
check "first -x: before" "0 $(python3 -c "import json; print(json.load(open('$f'))['temperature']['current'])")" "$(ask "$temp" -x -j /dev/sda)"
check "second -x: after, with its exit status" "4 61" "$(ask "$temp" -x -j /dev/sda)"
check "third -x: the last again" "4 61" "$(ask "$temp" -x -j /dev/sda)"
check "other arguments: the default" "0 $(python3 -c "import json; print(json.load(open('$f'))['serial_number'])")" \
  "$(ask 'd["serial_number"]' -i -j /dev/sda)"

# --- a new sequence for the same arguments replaces the old one
appliance_json_edit "$f" "$d/t40.json" temperature/current 40
appliance_json_edit "$f" "$d/t70.json" temperature/current 70
appliance_smartctl_seq sda '-x -j*' "$d/t40.json" "$d/t70.json" "$d/t40.json"
seq=""
for i in 1 2 3 4; do seq+="$(ask "$temp" -x -j /dev/sda | cut -d' ' -f2) "; done
check "temperatures poll by poll" "40 70 40 40 " "$seq"

# --- self-test: start, progress, abort
appliance_json_edit - "$d/st-run.json" ata_smart_data/self_test/status/remaining_percent 50
appliance_json_edit - "$d/st-done.json" ata_smart_data/self_test/status/passed true
appliance_smartctl sda --args '-t short*' --text '{"smartctl":{"exit_status":0}}'
appliance_smartctl_seq sda '-c -l selftest*' "$d/st-run.json" "$d/st-done.json"
appliance_smartctl sda --args '-X*' --silent
check "self-test start" "0 0" "$(ask 'd["smartctl"]["exit_status"]' -t short -j /dev/sda)"
check "running" "0 50" "$(ask 'd["ata_smart_data"]["self_test"]["status"]["remaining_percent"]' -c -l selftest -j /dev/sda)"
check "done" "0 True" "$(ask 'd["ata_smart_data"]["self_test"]["status"]["passed"]' -c -l selftest -j /dev/sda)"
check "abort answers nothing" "0 -" "$(ask x -X -j /dev/sda)"

# --- every call is recorded with its arguments, in order
check "calls recorded" 12 "$(appliance_call_count smartctl)"
check "last call" "-X -j /dev/sda" "$(appliance_calls smartctl | tail -1)"
check "a call's arguments one per line" "$(printf -- '-t\nshort\n-j\n/dev/sda')" "$(appliance_call_args smartctl 9)"
