#!/usr/bin/env bash
# The monitor at a real terminal, in tmux: the prompt, line editing's history
# (Up brings the last command back), Ctrl+C stopping a long run and continue
# resuming it, quit ending it with status 0.
# Usage: monitor_under_tmux.sh TARVOK_EXECUTABLE SHARED_ROMS_DIR
# Exits 77 (skipped) when tmux or the exerciser's image is missing.
set -u
tarvok=$1
roms=$2
skip() { echo "SKIPPED: $*"; exit 77; }
command -v tmux >/dev/null || skip "tmux is not installed"
[ -f "$roms/8080EXM.COM" ] || skip "$roms/8080EXM.COM is absent"

work=$(mktemp -d)
sock="$work/tmux.socket"
t() { tmux -S "$sock" "$@"; }
cleanup() { t kill-server 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
pane() { t capture-pane -p -J -S -500; }
count() { pane | grep -c -- "$1"; }
# waitfor TEXT [N]: until TEXT shows on N lines of the pane (default 1), for
# up to two minutes: a sanitizer build on a busy machine is slow to answer.
waitfor() {
  local end=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$end" ]; do [ "$(count "$1")" -ge "${2:-1}" ] && return 0; sleep 0.1; done
  echo "FAILED: waiting for '$1' (${2:-1} times); the pane:"; pane; exit 1
}

# The exerciser runs for minutes one instruction at a time: long enough to interrupt.
t new-session -d -x 160 -y 50 "cd '$work' && TERM=xterm '$tarvok' --cpm='$roms/8080EXM.COM' --exact --debug; echo EXITED \$?; sleep 60"
waitfor '(tarvok) '
check "the run starts stopped before its first instruction" [ "$(count 'the run starts')" -eq 1 ]
t send-keys 'info registers' Enter
waitfor 'PC=0100'
t send-keys Up Enter
waitfor 'PC=0100' 2
check "Up brings back the last command (history)" [ "$(count 'PC=0100')" -eq 2 ]
t send-keys 'continue' Enter
sleep 1.5
t send-keys C-c
waitfor 'interrupted'
check "Ctrl+C stops the run at the prompt" [ "$(count 'interrupted')" -eq 1 ]
t send-keys 'regs' Enter
waitfor 'instructions,' 3
instructions=$(pane | grep 'instructions,' | tail -n 1 | awk '{print $1}')
check "it had run ($instructions instructions)" [ "$instructions" -gt 1000 ]
t send-keys 'c' Enter
sleep 1
t send-keys C-c
waitfor 'interrupted' 2
t send-keys 'regs' Enter
waitfor 'instructions,' 4
again=$(pane | grep 'instructions,' | tail -n 1 | awk '{print $1}')
check "continue resumed it ($instructions -> $again instructions)" [ "$again" -gt "$instructions" ]
t send-keys 'quit' Enter
waitfor 'EXITED'
check "quit ends the run with status 0" [ "$(count 'EXITED 0')" -eq 1 ]

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all terminal checks passed"
