#!/usr/bin/python3
"""The command processor where a hostile user found faults, driving tarvok as
a process:
- a $$$.SUB that appears in the folder of drive A: from outside while a piped
  session runs (another run's batch, another process) is not taken: left as it
  is, said once; the session's own batch and one there at its start still run;
- a FIFO named as the program (F.COM) or with a built-in's name (DIR) does not
  make the run wait for a writer;
- a batch ended by HLT, the stop keys or an ending signal does not leave its $$$.SUB for
  later runs (one that replaced it meanwhile is left);
- a one-shot command ending mid-line at a terminal leaves the terminal at the
  start of a line; a file or pipe gets CP/M's bytes unchanged.

Usage: cpm_batch_hostile.py TARVOK"""
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

TARVOK = os.path.abspath(sys.argv[1])
DEADLINE = 120  # seconds for any one thing to happen (a sanitizer build on a busy machine)
failures = []


def check(condition, what, detail=""):
    if not condition:
        failures.append(what)
        print("FAILED:", what, repr(detail)[:600])


def record(command):
    """A $$$.SUB record as SUBMIT writes it: the length, the command, zeros."""
    return bytes([len(command)]) + command.encode() + bytes(127 - len(command))


def run(folder, arguments, typed=b""):
    p = subprocess.run([TARVOK, "--quiet"] + arguments, cwd=folder, input=typed, capture_output=True,
                       timeout=DEADLINE)
    return p.returncode, p.stdout, p.stderr


def read_until(stream, wanted, seen):
    """Reads `stream` (a file descriptor) into `seen` until `wanted` is in it or the deadline passes."""
    end = time.monotonic() + DEADLINE
    while wanted not in seen and time.monotonic() < end:
        ready, _, _ = select.select([stream], [], [], end - time.monotonic())
        if not ready:
            break
        chunk = os.read(stream, 4096)
        if not chunk:
            break
        seen += chunk
    return wanted in seen


def foreign_batch(work):
    d = os.path.join(work, "foreign")
    os.mkdir(d)
    with open(os.path.join(d, "R.COM"), "wb") as f:
        f.write(b"\xc9")  # RET: a warm boot, after which the command processor looks for $$$.SUB
    p = subprocess.Popen([TARVOK, "--quiet", "--cpm"], cwd=d, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    seen = bytearray()
    check(read_until(p.stdout.fileno(), b"A>", seen), "a piped session shows its prompt", seen)
    # Another process writes a batch into the session's drive A: meanwhile.
    batch = record("SAVE 0 Z.X")
    with open(os.path.join(d, "$$$.SUB"), "wb") as f:
        f.write(batch)
    out, err = p.communicate(b"R\rR\rEXIT\r", timeout=DEADLINE)
    check(not os.path.exists(os.path.join(d, "Z.X")), "a batch from outside runs no line in the session", out)
    left = os.path.join(d, "$$$.SUB")
    check(os.path.exists(left) and open(left, "rb").read() == batch, "a batch from outside is left as it is")
    check(err.count(b"was not made by this run") == 1, "a batch from outside is reported once", err)
    check(p.returncode == 0, "a batch from outside is no failure of the session", p.returncode)
    # The session's own batch still runs: a program that makes $$$.SUB with one line.
    if os.path.exists(left):
        os.remove(left)
    make = bytes([0x11, 0x40, 0x01, 0x0E, 0x13, 0xCD, 0x05, 0x00,    # LXI D,0140; MVI C,19 (delete); CALL 5
                  0x11, 0x40, 0x01, 0x0E, 0x16, 0xCD, 0x05, 0x00,    # make
                  0x11, 0x80, 0x01, 0x0E, 0x1A, 0xCD, 0x05, 0x00,    # DMA 0180
                  0x11, 0x40, 0x01, 0x0E, 0x15, 0xCD, 0x05, 0x00,    # write
                  0x11, 0x40, 0x01, 0x0E, 0x10, 0xCD, 0x05, 0x00,    # close
                  0xC9]).ljust(0x40, b"\0") + b"\x01$$$     SUB" + bytes(24)
    with open(os.path.join(d, "MK.COM"), "wb") as f:
        f.write(make.ljust(0x80, b"\0") + record("SAVE 0 OWN.X"))
    status, out, err = run(d, ["--cpm"], b"MK\rEXIT\r")
    check(os.path.exists(os.path.join(d, "OWN.X")), "the session's own batch runs", out + err)
    check(b"was not made" not in err, "the session's own batch is not reported", err)
    # A batch renamed into place, by a program (PIP copies through a rename) or at the prompt: the session's own.
    rename = (bytes([0x11, 0x40, 0x01, 0x0E, 0x17, 0xCD, 0x05, 0x00, 0xC9]).ljust(0x40, b"\0") +
              b"\0Y       SUB" + bytes(4) + b"\0$$$     SUB" + bytes(20))
    with open(os.path.join(d, "RN.COM"), "wb") as f:
        f.write(rename)
    for typed, made in ((b"RN\rEXIT\r", "BYPROG.X"), (b"REN $$$.SUB=Y.SUB\rR\rEXIT\r", "BYREN.X")):
        with open(os.path.join(d, "Y.SUB"), "wb") as f:
            f.write(record("SAVE 0 " + made))
        status, out, err = run(d, ["--cpm"], typed)
        check(os.path.exists(os.path.join(d, made)), "a batch renamed into place runs: %r" % typed, out + err)
        check(not os.path.exists(os.path.join(d, "$$$.SUB")), "a batch renamed into place ends: %r" % typed, out + err)


def fifos(work):
    d = os.path.join(work, "fifos")
    os.mkdir(d)
    os.mkfifo(os.path.join(d, "F.COM"))
    os.mkfifo(os.path.join(d, "DIR"))
    for word, status, message in (("F.COM", 2, b"tarvok: F.COM: not a regular file"),
                                  ("./F.COM", 2, b"tarvok: ./F.COM: not a regular file"),
                                  ("DIR", 5, b""), ("dir", 5, b"")):
        try:
            got = run(d, ["--cpm=" + word])
        except subprocess.TimeoutExpired:
            check(False, "--cpm=%s with a FIFO of that name ends" % word)
            continue
        check(got[0] == status, "--cpm=%s with a FIFO of that name: status %d" % (word, status), got)
        check(got[2].startswith(message), "--cpm=%s with a FIFO of that name: the reason" % word, got[2])


def halted_batch(work):
    d = os.path.join(work, "halted")
    os.mkdir(d)
    with open(os.path.join(d, "H.COM"), "wb") as f:
        f.write(b"\x76")  # HLT: the run ends with status 4
    # A batch there at a session's start runs (as after CP/M's cold start); HLT ends it.
    with open(os.path.join(d, "$$$.SUB"), "wb") as f:
        f.write(record("SAVE 0 Q.X") + record("H"))
    status, out, err = run(d, ["--cpm"], b"")
    check(status == 4, "HLT in a batch ends the run with status 4", (status, out, err))
    check(not os.path.exists(os.path.join(d, "$$$.SUB")), "HLT in a batch: its rest is deleted", os.listdir(d))
    check(not os.path.exists(os.path.join(d, "Q.X")), "HLT in a batch: its rest does not run", os.listdir(d))
    check(b"the run ended in a batch: the rest of $$$.SUB is deleted" in err, "HLT in a batch: a note says so", err)
    # A later run finds nothing to warn about.
    status, out, err = run(d, ["--cpm=DIR"], b"")
    check(b"$$$.SUB" not in err, "after HLT in a batch a later run finds no $$$.SUB", err)
    # An ending signal while a batch's program runs: the same.
    with open(os.path.join(d, "SPIN.COM"), "wb") as f:
        # Prints S (the batch's break-key look is over: a key now is no key that stops the batch), then spins.
        f.write(bytes([0x0E, 0x02, 0x1E, ord("S"), 0xCD, 0x05, 0x00, 0xC3, 0x07, 0x01]))
    for signal_number in (signal.SIGTERM, signal.SIGHUP):
        with open(os.path.join(d, "$$$.SUB"), "wb") as f:
            f.write(record("SAVE 0 Q.X") + record("SPIN"))
        p = subprocess.Popen([TARVOK, "--quiet", "--cpm"], cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        seen = bytearray()
        check(read_until(p.stdout.fileno(), b"A>SPIN\r\nS", seen), "a batch's spinning program starts", seen)
        p.send_signal(signal_number)
        out, err = p.communicate(timeout=DEADLINE)
        check(p.returncode == -signal_number, "signal %d ends the run by that signal" % signal_number, p.returncode)
        check(not os.path.exists(os.path.join(d, "$$$.SUB")), "signal %d in a batch: its rest is deleted" % signal_number,
              os.listdir(d))
        check(b"the run ended in a batch: the rest of $$$.SUB is deleted" in err,
              "signal %d in a batch: a note says so" % signal_number, err)
    # The stop keys at a terminal while a batch's program spins: the same.
    with open(os.path.join(d, "$$$.SUB"), "wb") as f:
        f.write(record("SAVE 0 Q.X") + record("SPIN"))
    leader, follower = pty.openpty()
    p = subprocess.Popen([TARVOK, "--quiet", "--cpm"], cwd=d, stdin=follower, stdout=follower, stderr=subprocess.PIPE)
    os.close(follower)
    seen = bytearray()
    check(read_until(leader, b"A>SPIN\r\nS", seen), "a batch's spinning program starts at a terminal", seen)
    os.write(leader, b"\x1d\x1d")
    err = p.communicate(timeout=DEADLINE)[1]
    os.close(leader)
    check(p.returncode == 130, "the stop keys in a batch: status 130", p.returncode)
    check(not os.path.exists(os.path.join(d, "$$$.SUB")), "the stop keys in a batch: its rest is deleted", os.listdir(d))
    check(b"the rest of $$$.SUB is deleted" in err, "the stop keys in a batch: a note says so", err)
    # A $$$.SUB that replaced the batch's file meanwhile is another's: a signal leaves it.
    with open(os.path.join(d, "$$$.SUB"), "wb") as f:
        f.write(record("SPIN"))
    p = subprocess.Popen([TARVOK, "--quiet", "--cpm"], cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    seen = bytearray()
    check(read_until(p.stdout.fileno(), b"A>SPIN\r\nS", seen), "a batch's last line starts", seen)
    with open(os.path.join(d, "$$$.SUB"), "wb") as f:  # the last line deleted the batch's own file
        f.write(record("DIR"))
    p.send_signal(signal.SIGTERM)
    p.communicate(timeout=DEADLINE)
    check(os.path.exists(os.path.join(d, "$$$.SUB")), "a signal leaves a $$$.SUB that is not the batch's", os.listdir(d))


def at_a_terminal(arguments, folder):
    leader, follower = pty.openpty()
    p = subprocess.Popen([TARVOK, "--quiet"] + arguments, cwd=folder, stdin=follower, stdout=follower,
                         stderr=subprocess.DEVNULL)
    os.close(follower)
    seen = bytearray()
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        ready, _, _ = select.select([leader], [], [], end - time.monotonic())
        if not ready:
            break
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the run ended: the terminal's other side is closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(leader)
    return p.wait(timeout=DEADLINE), bytes(seen)


def line_ends(work):
    d = os.path.join(work, "ends")
    os.mkdir(d)
    with open(os.path.join(d, "HI.COM"), "wb") as f:
        f.write(bytes([0x0E, 0x02, 0x1E, ord("H"), 0xCD, 0x05, 0x00, 0xC9]))  # prints H, no line end
    cases = (  # arguments, status, what the terminal gets at the end, what a pipe gets
        (["--cpm=DIR X"], 5, b"NO FILE\r\n", b"NO FILE"),
        (["--cpm=HI"], 0, b"H\r\n", b"H"),
        (["--cpm=./HI.COM"], 0, b"H", b"H"),       # a host program's run: its own bytes
    )
    for arguments, status, terminal, piped in cases:
        got_status, got = at_a_terminal(arguments, d)
        check(got_status == status, "%s at a terminal: status %d" % (arguments, status), (got_status, got))
        check(got.endswith(terminal) and not got.endswith(b"\r\n" + terminal),
              "%s at a terminal ends with %r" % (arguments, terminal), got)
        got_status, out, err = run(d, arguments)
        check(out == piped, "%s to a pipe: CP/M's bytes as they are" % arguments, out)


def main():
    with tempfile.TemporaryDirectory(prefix="tarvok-batch-") as work:
        foreign_batch(work)
        fifos(work)
        halted_batch(work)
        line_ends(work)
    if failures:
        print("%d failed" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
