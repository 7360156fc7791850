# Helpers for the terminal front end's scripts (test_ui_tui*.sh): a private
# tmux server inside the appliance, a pane running the binary at a fixed
# size, keys typed into it and its screen read back. Source after lib.sh;
# it brings probe_lib.sh along.
source "$(dirname "${BASH_SOURCE[0]}")/probe_lib.sh"

# appliance_begin, skipped without tmux.
tui_begin() {
  appliance_begin
  command -v tmux >/dev/null || appliance_skip "tmux is not installed"
}

# The server's socket (host and appliance see the same path).
tui_sock() { echo "$RZ_APPL/tmux.sock"; }

# tmux ARGS...: the private server's client, run inside the appliance.
tui_tmux() {
  appliance_run env LANG=C.UTF-8 LC_ALL=C.UTF-8 tmux -u -S "$(tui_sock)" "$@"
}

# tui_start COLSxROWS ARGS...: a new window running the binary with ARGS at
# that size. When the program ends, the pane shows "EXIT:<status>", then
# "stty -a" of its terminal, and stays open. The first call starts the
# server (inside the appliance, in its namespace).
tui_start() {
  local size=$1; shift
  local cmd="\"\$RZ_BIN\""
  local a
  for a in "$@"; do cmd+=" $(printf '%q' "$a")"; done
  cmd+='; echo "EXIT:$?"; stty -a; exec sleep 3600'
  tui_tmux kill-server >/dev/null 2>&1
  rm -f "$(tui_sock)"
  tui_tmux -f /dev/null new-session -d -x "${size%x*}" -y "${size#*x}" \
    -e LANG=C.UTF-8 -e LC_ALL=C.UTF-8 -e TERM=xterm-256color "bash -c '$cmd'" ||
    appliance_fail "tmux did not start"
  tui_tmux set-option -g status off >/dev/null
  tui_tmux resize-window -x "${size%x*}" -y "${size#*x}" >/dev/null 2>&1
}

# The pane's text (-e: with colours).
tui_screen() { tui_tmux capture-pane -p "$@"; }

# tui_keys KEYS...: typed into the pane (tmux key names such as Escape,
# Left, PPage); a pause lets the program take them one read at a time.
tui_keys() {
  local k
  for k in "$@"; do
    tui_tmux send-keys "$k"
    sleep 0.15
  done
}

# tui_wait TEXT [SECONDS]: waits until the screen holds TEXT (fixed string);
# fails the test with the screen when it never does.
tui_wait() {
  local text=$1 limit=${2:-20} i
  for ((i = 0; i < limit * 5; i++)); do
    tui_screen | grep -qF -- "$text" && return 0
    sleep 0.2
  done
  echo "---- screen:"; tui_screen; echo "----"
  appliance_fail "the screen never showed [$text]"
}

# tui_wait_gone TEXT [SECONDS]: waits until the screen no longer holds TEXT.
tui_wait_gone() {
  local text=$1 limit=${2:-20} i
  for ((i = 0; i < limit * 5; i++)); do
    tui_screen | grep -qF -- "$text" || return 0
    sleep 0.2
  done
  echo "---- screen:"; tui_screen; echo "----"
  appliance_fail "the screen kept showing [$text]"
}

# tui_exited DESC STATUS: the program ended with STATUS and left the
# terminal as it found it: normal screen, cursor shown, canonical input
# with echo.
tui_exited() {
  local desc=$1 want=$2 screen
  tui_wait "EXIT:" 10
  screen=$(tui_screen -J)
  check "$desc: exit status" "EXIT:$want" "$(grep -o 'EXIT:[0-9]*' <<<"$screen" | tail -1)"
  check "$desc: normal screen, cursor shown" "0 1" "$(tui_tmux display -p '#{alternate_on} #{cursor_flag}')"
  check_match "$desc: canonical input" '(^| )icanon( |$)' "$(tr '\n' ' ' <<<"$screen" | grep -o ' -*icanon ')"
  check_match "$desc: echo" '(^| )echo( |$)' "$(tr '\n' ' ' <<<"$screen" | grep -o ' -*echo ')"
}

# The pid inside the appliance of the program in the pane.
tui_pid() {
  local shell
  shell=$(tui_tmux display -p '#{pane_pid}')
  appliance_run ps -o pid= --ppid "$shell" | head -1 | tr -d ' '
}
