#!/usr/bin/python3
"""The CP/M machine at a real (pseudo-)terminal, typed as a person types:
keys reach CP/M raw and are echoed once (by CP/M), the built-in commands,
line editing, ^C, the ASM -> LOAD -> DUMP round trip, EXIT; and the host
terminal restored after EXIT and every signal that ends the process.

Usage: cpm_at_a_terminal.py TARVOK SHARED_CPM_FOLDER
Exit status 77 (skipped) without pexpect or the shared CP/M programs."""
import os
import shutil
import signal
import sys
import tempfile

try:
    import pexpect
except ImportError:
    print("python3-pexpect is not installed: skipped")
    sys.exit(77)

TARVOK, SHARED = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
for needed in ("ASM.COM", "LOAD.COM", "DUMP.ASM"):
    if not os.path.exists(os.path.join(SHARED, needed)):
        print(f"{SHARED}/{needed} is absent: skipped")
        sys.exit(77)

DEADLINE = 120  # seconds for any one thing to appear (a sanitizer build on a busy machine)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def spawn(arguments, cwd):
    child = pexpect.spawn(TARVOK, arguments, cwd=cwd, timeout=DEADLINE, encoding="latin-1",
                          dimensions=(24, 80))
    child.delaybeforesend = 0.02
    return child


def type_line(child, text):
    for c in text:
        child.send(c)
    child.send("\r")


work = tempfile.mkdtemp(prefix="tarvok-cpm-tty-")
try:
    shutil.copy(os.path.join(SHARED, "DUMP.ASM"), os.path.join(work, "DUMP.ASM"))
    os.chmod(os.path.join(work, "DUMP.ASM"), 0o644)

    # A session: drive B: is the shared folder of programs.
    child = spawn(["--cpm", "--drive=B:" + SHARED], work)
    child.expect_exact("A>")

    # Keys echo once: CP/M echoes, the host terminal does not.
    type_line(child, "dir")
    child.expect_exact("A: DUMP     ASM")
    child.expect_exact("A>")

    # Line editing: DEL removes the x (and echoes it), ^U starts the line again.
    child.send("TYPX")
    child.send("\x7f")
    child.send("\x15")
    type_line(child, "STAT")
    child.expect_exact("#")
    child.expect_exact("STAT?")  # STAT is not on A:: the word and '?'
    child.expect_exact("A>")

    # ^C at the start of a line warm-boots: a new prompt.
    child.send("\x03")
    child.expect_exact("^C")
    child.expect_exact("A>")

    # The round trip typed at the prompt.
    type_line(child, "B:ASM DUMP")
    child.expect_exact("CP/M ASSEMBLER - VER 2.0")
    child.expect_exact("0257")
    child.expect_exact("A>")
    type_line(child, "B:LOAD DUMP")
    child.expect_exact("FIRST ADDRESS 0100")
    child.expect_exact("LAST  ADDRESS 0212")
    child.expect_exact("RECORDS WRITTEN 03")
    child.expect_exact("A>")
    type_line(child, "DUMP DUMP.ASM")
    child.expect_exact("0000 3B 09 46 49 4C 45 20 44")  # ";\tFILE D"...
    child.expect_exact("A>")
    com = os.path.join(work, "DUMP.COM")
    check(os.path.exists(com) and os.path.getsize(com) == 384, "DUMP.COM is 384 bytes")
    if os.path.exists(com):
        with open(com, "rb") as f:
            check(f.read(16).hex(" ").upper() == "21 00 00 39 22 15 02 31 57 02 CD C1 01 FE FF C2",
                  "DUMP.COM's first bytes")

    # Built-ins typed in lower case; USER's bounds.
    type_line(child, "save 1 mem.bin")
    child.expect_exact("A>")
    check(os.path.getsize(os.path.join(work, "MEM.BIN")) == 256, "SAVE 1 wrote 256 bytes under an upper-case name")
    type_line(child, "ren m.bin=mem.bin")
    child.expect_exact("A>")
    check(os.path.exists(os.path.join(work, "M.BIN")), "REN")
    type_line(child, "user 16")
    child.expect_exact("16?")
    type_line(child, "user 15")
    child.expect_exact("A>")
    type_line(child, "era *.*")
    child.expect_exact("ALL (Y/N)?")
    type_line(child, "n")
    child.expect_exact("A>")

    type_line(child, "EXIT")
    child.expect(pexpect.EOF)
    child.close()
    check(child.exitstatus == 0, f"EXIT ends with status 0 (got {child.exitstatus}, signal {child.signalstatus})")
finally:
    shutil.rmtree(work, ignore_errors=True)

# The terminal restored at every ending. A small program inside the terminal
# starts tarvok there, waits until the terminal is raw, ends it (EXIT typed,
# SIGTERM, SIGINT) and compares the terminal's settings with those before.
WATCHER = r"""
import os, subprocess, sys, termios, time
how = sys.argv[2]
before = termios.tcgetattr(0)
child = subprocess.Popen([sys.argv[1], "--cpm"])
deadline = time.monotonic() + 120
while time.monotonic() < deadline and termios.tcgetattr(0)[3] & termios.ICANON:
    time.sleep(0.02)
raw = not termios.tcgetattr(0)[3] & termios.ICANON
if how == "exit":
    pass  # typed by the test
else:
    child.send_signal(getattr(__import__("signal"), how))
    print("SENT", flush=True)
status = child.wait()
after = termios.tcgetattr(0)
print("RAW" if raw else "NEVER-RAW", "RESTORED" if after == before else "NOT-RESTORED", "STATUS", status, flush=True)
"""
# Every signal whose default action ends the process: the terminal restored,
# then the signal's own ending. SIGXFSZ may be ignored by a CP/M run (a file
# size limit is a full disk to it): then EXIT, typed after it, ends the run.
ending = [(name, (-getattr(signal, name),)) for name in
          ("SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGXCPU", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGUSR1", "SIGUSR2")]
for how, expected_status in ending + [("SIGXFSZ", (-signal.SIGXFSZ, 0)), ("exit", (0,))]:
    child = pexpect.spawn("/usr/bin/python3", ["-c", WATCHER, TARVOK, how], timeout=DEADLINE, encoding="latin-1")
    if how == "exit":
        child.expect_exact("A>")
        type_line(child, "EXIT")
    elif how == "SIGXFSZ":
        child.expect_exact("SENT")
        type_line(child, "EXIT")
    child.expect(r"(NEVER-RAW|RAW) (RESTORED|NOT-RESTORED) STATUS (-?\d+)")
    raw, restored, status = child.match.group(1), child.match.group(2), int(child.match.group(3))
    child.expect(pexpect.EOF)
    check(raw == "RAW", f"{how}: the terminal was raw during the run")
    check(restored == "RESTORED", f"{how}: the terminal is restored")
    check(status in expected_status, f"{how}: status {status}, expected one of {expected_status}")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all checks passed")
