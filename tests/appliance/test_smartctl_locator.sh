#!/bin/bash
# Which smartctl a process runs: the package's own directories before the
# system paths, in each package directory the copy for the machine's
# architecture before a plain smartctl, and `uname -m` asked once per process,
# also when no smartctl is found at all. Stand-ins at several of the paths
# note the path they were started by; each round takes the one that ran away
# (not executable, removed, or a directory in its place) and polls again.
source "$(dirname "$0")/lib.sh"
appliance_begin
A=$RZ_APPL

# /usr/REL inside the appliance is a link into the host's /usr: make it (and
# each directory on the way) a directory of our own with links to the same
# entries, so stand-ins can be put there without touching the host.
stage_usr() {
  local cur="" part path target e
  local -a parts names
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    cur=${cur:+$cur/}$part
    path=$A/usr/$cur
    if [ -L "$path" ]; then
      target=$(readlink "$path")
      rm "$path" && mkdir "$path" || appliance_fail "cannot stage /usr/$cur"
      names=()
      for e in /usr/"$cur"/* /usr/"$cur"/.[!.]*; do
        if [ -e "$e" ] || [ -L "$e" ]; then names+=("$target/${e##*/}"); fi
      done
      [ ${#names[@]} -eq 0 ] || ln -s -t "$path" "${names[@]}" || appliance_fail "cannot link /usr/$cur"
    fi
    mkdir -p "$path"
  done
}
stage_usr local/sbin
stage_usr bin

# The machine says armv7l, so the package's copies are looked for as
# smartctl-armhf. Every question is noted.
cat >"$A/usr/local/sbin/uname" <<EOF
#!/bin/bash
echo "\$*" >>'$A/calls/uname.log'
echo armv7l
EOF
chmod 755 "$A/usr/local/sbin/uname"

# A stand-in notes the path it was started by and answers nothing.
standin() {
  local f=$A/usr/${1#/usr/}
  mkdir -p "$(dirname "$f")"
  printf '#!/bin/bash\necho "$0" >>%q\nexit 2\n' "$A/calls/located.log" >"$f"
  chmod 755 "$f"
}
rm -f "$A"/usr/app/vexa/bin/smartctl-*   # the library's own stand-in
order=(
  /usr/app/vexa/bin/smartctl-armhf
  /usr/app/vexa/bin/smartctl
  /usr/app/vexa/dist/smartmontools/bin/smartctl-armhf
  /usr/app/vexa/dist/smartmontools/bin/smartctl
  /usr/local/sbin/smartctl
  /usr/sbin/smartctl
  /usr/bin/smartctl
)
for p in "${order[@]}"; do standin "$p"; done
# Copies for other machines are never taken.
standin /usr/app/vexa/bin/smartctl-armel
standin /usr/app/vexa/bin/smartctl-x86_64
standin /usr/app/vexa/dist/smartmontools/bin/smartctl-aarch64

appliance_disk sda --serial LOC-A
appliance_disk sdb --serial LOC-B

# One poll (a process that looks smartctl up for each of its two disks):
# "paths started|uname questions".
poll() {
  rm -f "$A/calls/located.log" "$A/calls/uname.log"
  appliance_rz dump 2>/dev/null || appliance_fail "dump"
  local started asked
  started=$(sort -u "$A/calls/located.log" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')
  asked=$(cat "$A/calls/uname.log" 2>/dev/null)
  echo "$started|$asked"
}

i=0
for p in "${order[@]}"; do
  check "round $i: $p first" "$p|-m" "$(poll)"
  f=$A/usr/${p#/usr/}
  case $((i % 3)) in
    0) chmod 644 "$f" ;;
    1) rm -f "$f" ;;
    2) rm -f "$f" && mkdir "$f" ;;
  esac
  i=$((i + 1))
done

# Nothing left: no smartctl is run, and the machine is still asked only once
# although both disks looked for one.
check "nothing to run, uname asked once" "|-m" "$(poll)"
echo PASS
