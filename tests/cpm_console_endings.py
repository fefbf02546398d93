#!/usr/bin/python3
"""The CP/M machine's console at a pseudo-terminal and its outputs at every
ending, with tiny 8080 programs made here as bytes:
- the raw terminal both ways: the exact bytes the terminal gets for 00-7F
  (a LF with no CR added), and CR, ^S, ^Q, ^V, ^O, ^\\ typed reaching the program;
- a prompt written without a line end shown before any key is sent, before
  every kind of wait or poll (BDOS 1, 3, 6 FFH, 10, 11, the BIOS's CONST,
  CONIN, READER);
- the stop keys ending a program that spins (JMP $) with status 130, and
  --stop-keys changing them;
- the terminal restored after the crash signals, SIGTSTP restoring it and
  SIGCONT making it raw again;
- standard output and the printer kept at every ending signal, standard output
  a file and a pipe;
- the printer's hostile paths: read-only, /dev/stdout redirected to a file and
  to a pipe, /dev/full;
- standard output a pipe whose reader goes away: SIGPIPE, the terminal put back.

Usage: cpm_console_endings.py TARVOK
Exit status 77 (skipped) without pexpect."""
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

try:
    import pexpect
except ImportError:
    print("python3-pexpect is not installed: skipped")
    sys.exit(77)

TARVOK = os.path.abspath(sys.argv[1])
DEADLINE = 120  # seconds for any one thing to happen (a sanitizer build on a busy machine)
BANNER = b"TARVOK\nQuenrig init\n"
# A sanitizer build handles the crash signals itself; here they are TARVOK's.
ENV = dict(os.environ, ASAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:handle_sigill=0:"
           "detect_leaks=0", UBSAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0",
           TSAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:handle_sigill=0")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def program(*parts):
    """An 8080 program at 0100H from bytes, ints and ("label",) / ("@label",)
    (the label's address as a little-endian word)."""
    labels, out, fixups = {}, bytearray(), []
    for part in parts:
        if isinstance(part, tuple):
            name = part[0]
            if name.startswith("@"):
                fixups.append((len(out), name[1:]))
                out += b"\0\0"
            else:
                labels[name] = 0x100 + len(out)
        elif isinstance(part, int):
            out.append(part)
        else:
            out += part
    for at, name in fixups:
        out[at:at + 2] = labels[name].to_bytes(2, "little")
    return bytes(out)


def bdos(c, e=None):
    return (bytes([0x0E, c]) if e is None else bytes([0x0E, c, 0x1E, e])) + b"\xCD\x05\x00"


LABELS = iter(range(1000000))


def prompt(text):
    """Prints text (no line end) through BDOS 9; the string follows the code, jumped over."""
    label = "s%d" % next(LABELS)
    return [b"\x11", ("@" + label,), bdos(9), b"\xC3", ("@" + label + "e",), (label,), text.encode() + b"$",
            (label + "e",)]


def bios(entry):
    """CALL the BIOS entry `entry` (0 BOOT, 1 WBOOT, 2 CONST ...) through the table at (0001) - 3."""
    label = "r%d" % next(LABELS)
    return [b"\x2A\x01\x00",                               # LHLD 0001: WBOOT's entry
            b"\x11", (3 * (entry - 1)).to_bytes(2, "little"),  # LXI D,offset
            b"\x19",                                        # DAD D
            b"\x11", ("@" + label,), b"\xD5",                # LXI D,return; PUSH D
            b"\xE9", (label,)]                              # PCHL


# Writes A as two hex digits and a blank (the registers kept as needed).
HEX = [("hex",), b"\xF5\x0F\x0F\x0F\x0F\xCD", ("@digit",), b"\xF1\xCD", ("@digit",),
       bdos(2, 0x20), b"\xC9",
       ("digit",), b"\xE6\x0F\xC6\x30\xFE\x3A\xDA", ("@isdigit",), b"\xC6\x07", ("isdigit",),
       b"\x5F\x0E\x02\xCD\x05\x00\xC9"]

# The bytes 00-7F through BDOS 6 (direct, untouched), "|END|", then each key
# typed written as hex until a 'q'.
BYTES = program(
    b"\x1E\x00", ("loop",), b"\xD5\x0E\x06\xCD\x05\x00\xD1\x1C\x7B\xFE\x80\xC2", ("@loop",),
    *prompt("|END|"),
    ("keys",), bdos(6, 0xFF), b"\xB7\xCA", ("@keys",),      # ORA A; JZ keys
    b"\xFE\x71\xC8",                                        # CPI 'q'; RZ
    b"\xCD", ("@hex",), b"\xC3", ("@keys",),
    *HEX)

# A prompt, then one kind of wait; then "GOT" and the end.
WAITS = {
    "BDOS 11": [("w",), bdos(11), b"\xB7\xCA", ("@w",), bdos(1)],
    "BDOS 6 FFH": [("w",), bdos(6, 0xFF), b"\xB7\xCA", ("@w",)],
    "BIOS CONST": [("w",), *bios(2), b"\xB7\xCA", ("@w",), *bios(3)],
    "BDOS 1": [bdos(1)],
    "BDOS 10": [b"\x11\x00\x02\x3E\x10\x12", bdos(10)],      # LXI D,0200; MVI A,16; STAX D
    "BIOS CONIN": [*bios(3)],
    "BDOS 3 (the reader), then BDOS 1": [bdos(3), bdos(1)],
    "BIOS READER, then BDOS 1": [*bios(7), bdos(1)],
}

SPIN = program(*prompt("WORKING..."), ("spin",), b"\xC3", ("@spin",))
PRINT_AND_SPIN = program(b"\x1E\x50", bdos(5), b"\x1E\x52", bdos(5), *prompt("WORKING..."),
                         ("spin",), b"\xC3", ("@spin",))   # LST: "PR", then spins
PRINT = program(*prompt("console "), bdos(5, 0x50), *prompt(" after"), b"\xC9")  # "console ", LST: P, " after"


def spawn(arguments, cwd, **kw):
    child = pexpect.spawn(TARVOK, arguments, cwd=cwd, timeout=DEADLINE, encoding="latin-1", dimensions=(24, 80),
                          env=ENV, **kw)
    child.delaybeforesend = 0.02
    return child


def wait_for(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > deadline:
            check(False, "timed out waiting for " + what)
            return False
        time.sleep(0.01)
    return True


work = tempfile.mkdtemp(prefix="tarvok-cpm-endings-")


def com(name, code):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(code)
    return path


def loaded(code):
    """What standard output starts with for a host .COM file: the banner and the load report."""
    return BANNER + b"%d bytes loaded into memory\n" % len(code)


com("BYTES.COM", BYTES)
com("SPIN.COM", SPIN)
com("PRSPIN.COM", PRINT_AND_SPIN)
com("PRINT.COM", PRINT)

# --- The raw terminal both ways ---------------------------------------------
child = spawn(["--cpm=BYTES.COM"], work)
child.expect_exact("tarvok: ^]^] ends the run (--stop-keys)\r\n")
child.expect_exact("|END|")
sent = "".join(chr(i) for i in range(0x80))
check(child.before.endswith(sent), "the bytes 00-7F reach the terminal as written, no CR before the LF: %r"
      % child.before[-140:])
for key, hexa in (("\r", "0D"), ("\x13", "13"), ("\x11", "11"), ("\x16", "16"), ("\x0f", "0F"), ("\x1c", "1C"),
                  ("\n", "0A"), ("\x03", "03"), ("\x1a", "1A")):
    child.send(key)
    child.expect_exact(hexa + " ")
child.send("q")
child.expect(pexpect.EOF)
child.close()
check(child.exitstatus == 0, "BYTES ends with status 0 (got %s)" % child.exitstatus)

# TARVOK's own messages on standard error still start their lines while the terminal is raw.
child = spawn(["--cpm=PRINT.COM"], work)
child.expect_exact("console ")
child.expect_exact("tarvok: list output (the printer) is dropped; --printer=PATH keeps it\r\n")
child.expect_exact(" after")
child.expect(pexpect.EOF)
child.close()
check(child.exitstatus == 0, "PRINT without a printer: status 0 (got %s)" % child.exitstatus)

# The BDOS log on the raw terminal (standard output's): each line ends CR LF.
child = spawn(["--cpm=PRINT.COM", "--bdos-log=/dev/stdout", "--printer=/dev/null"], work)
child.expect_exact("BDOS  5 list output E=50 'P' = 00\r\n")
child.expect(pexpect.EOF)
child.close()
check(child.exitstatus == 0, "the BDOS log on the terminal: status 0 (got %s)" % child.exitstatus)

# --- A prompt before every kind of wait --------------------------------------
for name, wait in WAITS.items():
    com("WAIT.COM", program(*prompt("ASK>"), *wait, *prompt("GOT"), b"\xC9"))
    child = spawn(["--cpm=WAIT.COM"], work)
    child.expect_exact("ASK>")  # before any key is sent
    child.send("k\r")
    child.expect_exact("GOT")
    child.expect(pexpect.EOF)
    child.close()
    check(child.exitstatus == 0, "%s: status 0 (got %s)" % (name, child.exitstatus))

# --- The stop keys ------------------------------------------------------------
for arguments, keys in ((["--cpm=SPIN.COM"], "\x1d\x1d"), (["--cpm=SPIN.COM", "--stop-keys=~."], "~.")):
    child = spawn(arguments, work)
    child.expect_exact("WORKING...")
    child.send(keys[0])
    child.send(keys[1])
    child.expect_exact("tarvok: stopped by")
    child.expect(pexpect.EOF)
    child.close()
    check(child.exitstatus == 130, "%s: the stop keys end a spinning program with 130 (got %s, signal %s)"
          % (arguments, child.exitstatus, child.signalstatus))
# Not at a terminal there is no start-up line, and the keys are a program's bytes.
r = subprocess.run([TARVOK, "--cpm=BYTES.COM"], cwd=work, input=b"\x1d\x1dq", capture_output=True, timeout=DEADLINE,
                   env=ENV)
check(r.returncode == 0 and r.stderr == b"" and r.stdout.endswith(b"|END|1D 1D "),
      "from a pipe ^]^] is no stop: %r %r" % (r.stderr, r.stdout[-20:]))
for bad in ("--stop-keys=", "--stop-keys=123456789", "--stop-keys=^1", "--stop-keys"):
    r = subprocess.run([TARVOK, "--cpm=SPIN.COM", bad], cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=DEADLINE, env=ENV)
    check(r.returncode == 2 and b"--stop-keys" in r.stderr and b"WORKING" not in r.stdout,
          "%s: status 2 naming the option before anything runs (got %s %r)" % (bad, r.returncode, r.stderr))

# --- The terminal restored after crash signals; SIGTSTP and SIGCONT ----------
WATCHER = r"""
import os, signal, subprocess, sys, termios, time
how = sys.argv[2]
before = termios.tcgetattr(0)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
def foreground():  # a job of its own in the foreground, as a shell starts one (its SIGTSTP then stops it)
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
child = subprocess.Popen([sys.argv[1], "--cpm"], preexec_fn=foreground)
def wait_raw():
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and termios.tcgetattr(0)[3] & termios.ICANON:
        time.sleep(0.01)
    return not termios.tcgetattr(0)[3] & termios.ICANON
raw = wait_raw()
oflag_raw = not termios.tcgetattr(0)[1] & termios.OPOST
if how == "SIGTSTP":
    child.send_signal(signal.SIGTSTP)
    pid, st = os.waitpid(child.pid, os.WUNTRACED)
    stopped = os.WIFSTOPPED(st)
    restored_stopped = termios.tcgetattr(0) == before
    child.send_signal(signal.SIGCONT)
    raw_again = wait_raw()
    print("STOPPED" if stopped else "NOT-STOPPED", "RESTORED-WHILE-STOPPED" if restored_stopped else "RAW-WHILE-STOPPED",
          "RAW-AGAIN" if raw_again else "NOT-RAW-AGAIN", flush=True)
    how = "SIGTERM"
child.send_signal(getattr(signal, how))
status = child.wait()
after = termios.tcgetattr(0)
print("RAW" if raw and oflag_raw else "NOT-RAW", "RESTORED" if after == before else "NOT-RESTORED", "STATUS", status,
      flush=True)
"""
for how in ("SIGSEGV", "SIGABRT", "SIGBUS", "SIGFPE", "SIGTSTP"):
    child = pexpect.spawn("/usr/bin/python3", ["-c", WATCHER, TARVOK, how], cwd=work, timeout=DEADLINE,
                          encoding="latin-1", env=ENV)
    if how == "SIGTSTP":
        child.expect(r"(NOT-STOPPED|STOPPED) (\S+) (\S+)")
        check(child.match.group(1) == "STOPPED", "SIGTSTP stops the run")
        check(child.match.group(2) == "RESTORED-WHILE-STOPPED", "SIGTSTP puts the terminal back while stopped")
        check(child.match.group(3) == "RAW-AGAIN", "SIGCONT makes the terminal raw again")
    child.expect(r"(NOT-RAW|RAW) (RESTORED|NOT-RESTORED) STATUS (-?\d+)")
    raw, restored, status = child.match.group(1), child.match.group(2), int(child.match.group(3))
    child.expect(pexpect.EOF)
    expected = -signal.SIGTERM if how == "SIGTSTP" else -getattr(signal, how)
    check(raw == "RAW", "%s: the terminal raw both ways during the run" % how)
    check(restored == "RESTORED", "%s: the terminal is restored" % how)
    check(status == expected, "%s: status %d, expected %d" % (how, status, expected))

# --- Output kept at every ending signal, standard output a file and a pipe ---
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM):
    for kind in ("file", "pipe"):
        printed = os.path.join(work, "printed.prn")
        outfile = os.path.join(work, "out.txt")
        with open(outfile, "wb") as f:
            stdout = f if kind == "file" else subprocess.PIPE
            child = subprocess.Popen([TARVOK, "--cpm=PRSPIN.COM", "--printer=" + printed], cwd=work,
                                     stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL, env=ENV)
            got = b""
            if kind == "file":
                wait_for(lambda: open(outfile, "rb").read().endswith(b"WORKING..."), "WORKING... in the file")
            else:
                deadline = time.monotonic() + DEADLINE
                while not got.endswith(b"WORKING...") and time.monotonic() < deadline:
                    ready, _, _ = select.select([child.stdout], [], [], 1)
                    if ready:
                        chunk = os.read(child.stdout.fileno(), 4096)
                        if not chunk:
                            break
                        got += chunk
            wait_for(lambda: os.path.exists(printed) and open(printed, "rb").read() == b"PR", "the printer's PR")
            child.send_signal(sig)
            child.wait(timeout=DEADLINE)
            if kind == "pipe":
                got += child.stdout.read()
                child.stdout.close()
        if kind == "file":
            got = open(outfile, "rb").read()
        name = "%s, standard output a %s" % (signal.Signals(sig).name, kind)
        check(got == loaded(PRINT_AND_SPIN) + b"WORKING...", "%s: the banner and the program's text kept (%r)" % (name, got))
        check(open(printed, "rb").read() == b"PR", "%s: the printer's file kept" % name)
        check(child.returncode == -sig, "%s: the signal's own ending (got %s)" % (name, child.returncode))

# --- Piped keys and the end of input reach a loop that mixes calls ----------
# A game's loop: another call (BDOS 12), a status check, again; a key read
# and echoed; until ^Z, the end of input.
GAME = program(("w",), bdos(12), bdos(11), b"\xB7\xCA", ("@w",), bdos(1), b"\xFE\x1A\xC2", ("@w",), b"\xC9")
com("GAME.COM", GAME)
r = subprocess.run([TARVOK, "--cpm=GAME.COM"], cwd=work, input=b"ab", capture_output=True, timeout=DEADLINE, env=ENV)
check(r.returncode == 0 and r.stdout == loaded(GAME) + b"ab\r",
      "a loop of status checks and other calls gets the piped keys, then the end (%s %r)" % (r.returncode, r.stdout))

# --- The printer's hostile paths ----------------------------------------------
locked = os.path.join(work, "locked.prn")
with open(locked, "wb") as f:
    f.write(b"keep me")
os.chmod(locked, 0o444)
r = subprocess.run([TARVOK, "--cpm=PRINT.COM", "--printer=" + locked], cwd=work, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=DEADLINE, env=ENV)
check(r.returncode == 2 and b"read-only" in r.stderr and b"console" not in r.stdout,
      "a read-only printer file is refused before the run (%s %r)" % (r.returncode, r.stderr))
check(open(locked, "rb").read() == b"keep me", "the read-only printer file is left as it was")
for target in ("/dev/stdout", "/proc/self/fd/1"):
    outfile = os.path.join(work, "console.txt")
    with open(outfile, "wb") as f:
        r = subprocess.run([TARVOK, "--cpm=PRINT.COM", "--printer=" + target], cwd=work, stdin=subprocess.DEVNULL,
                           stdout=f, stderr=subprocess.PIPE, timeout=DEADLINE, env=ENV)
    got = open(outfile, "rb").read()
    check(r.returncode == 0 and got == loaded(PRINT) + b"console P after",
          "--printer=%s, standard output a file: written in its place (%s %r %r)" % (target, r.returncode, got,
                                                                                   r.stderr))
    r = subprocess.run([TARVOK, "--cpm=PRINT.COM", "--printer=" + target], cwd=work, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=DEADLINE, env=ENV)
    check(r.returncode == 0 and r.stdout == loaded(PRINT) + b"console P after",
          "--printer=%s, standard output a pipe (%s %r %r)" % (target, r.returncode, r.stdout, r.stderr))
r = subprocess.run([TARVOK, "--cpm=PRINT.COM", "--printer=/dev/stderr"], cwd=work, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=DEADLINE, env=ENV)
check(r.returncode == 0 and r.stderr == b"P", "--printer=/dev/stderr, a pipe (%s %r)" % (r.returncode, r.stderr))
if os.path.exists("/dev/full"):
    r = subprocess.run([TARVOK, "--cpm=PRINT.COM", "--printer=/dev/full"], cwd=work, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=DEADLINE, env=ENV)
    check(r.returncode == 1 and b"--printer" in r.stderr, "a printer that cannot be written: status 1 (%s %r)"
          % (r.returncode, r.stderr))
# The BDOS log on standard output: in its place too.
r = subprocess.run([TARVOK, "--cpm=PRINT.COM", "--bdos-log=/dev/stdout", "--printer=/dev/null"], cwd=work,
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE, env=ENV)
text = r.stdout
check(r.returncode == 0 and text.startswith(BANNER) and b"console " in text and b" after" in text
      and text.find(b"console ") < text.find(b"BDOS  5 list output E=50 'P'") < text.find(b" after"),
      "--bdos-log=/dev/stdout: the lines among the console's text (%s %r)" % (r.returncode, r.stdout))

# Standard output a pipe whose reader goes away, keys from the terminal: the
# run ends by SIGPIPE (141), as other tools do, with the terminal put back
# first; also when the caller ignores SIGPIPE.
OUTS = program(b"\x21\x00\x00", ("loop",), b"\xE5", bdos(2, 0x50), b"\xE1\x2B\x7C\xB5\xC2", ("@loop",), b"\xC9")
com("OUTS.COM", OUTS)
for caller in ("", "trap '' PIPE; "):
    shell = pexpect.spawn("/bin/bash", ["-c", caller + "'%s' --quiet --cpm=OUTS.COM | head -c 10 >/dev/null; "
                                        "echo STATUS ${PIPESTATUS[0]}; stty -a" % TARVOK],
                          cwd=work, timeout=DEADLINE, encoding="latin-1", dimensions=(24, 80), env=ENV)
    try:
        shell.expect(r"STATUS (\d+)")
        status = shell.match.group(1)
        shell.expect(pexpect.EOF)
        modes = shell.before
    except (pexpect.TIMEOUT, pexpect.EOF):
        status, modes = None, shell.before
    check(status == "141" and " icanon" in modes and " echo" in modes,
          "%sstandard output's reader gone: SIGPIPE, the terminal put back (%s %r)" % (caller, status, modes[-300:]))

subprocess.run(["rm", "-rf", work])
if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
