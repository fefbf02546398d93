#!/usr/bin/python3
"""The CP/M machine as real programs and scripted runs use it, where it went
wrong when tried by hand: a file size limit, a patched BIOS CONOUT entry,
never-written records of a random file, a read-only $$$.SUB, console status
in a scripted run, the key a BDOS error waits for, user-0 files named like
the user areas' folders, and a record appended after a ^Z-padded one.

Usage: cpm_hostile.py TARVOK SHARED_CPM_FOLDER
Each case prints FAILED and what it saw; the exit status is 1 when any failed.
Cases that need a program of SHARED_CPM_FOLDER say so and are skipped without it."""
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

TARVOK, SHARED = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
DEADLINE = 300  # seconds for any one run (a sanitizer build on a busy machine); never reached when all is well
failures = []


def check(condition, what, seen=""):
    if not condition:
        failures.append(what)
        print("FAILED:", what, "\n   saw:", repr(seen)[-600:])


def run(drive, arguments, typed=b"", limit=None):
    """One run with drive A: the folder `drive`; `typed` is standard input.
    `limit`: RLIMIT_FSIZE in bytes, with SIGXFSZ at its default action (as a
    login shell leaves it; Python ignores it, and children inherit that)."""
    def before():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    p = subprocess.run([TARVOK, "--cpm", "--drive=A:" + drive] + arguments, input=typed, capture_output=True,
                       timeout=DEADLINE, preexec_fn=before)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def fresh(work, name):
    d = os.path.join(work, name)
    os.makedirs(d)
    return d


def put(d, name, data, mode=0o644):
    path = os.path.join(d, name)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


# A program that makes RND.DAT, writes random records 0 and 300 (function 34),
# reads random record N (function 33; N is the word at 011FH) and prints the
# result as a digit.
def random_reader(record):
    code = bytes.fromhex(
        "118001 0E16 CD0500"          # make FCB
        "0E22 118001 CD0500"          # write random record 0
        "212C01 22A101 0E22 118001 CD0500"  # record 300
        "21" + "%02X%02X" % (record & 255, record >> 8) + " 22A101"  # record N
        "0E21 118001 CD0500"          # read random
        "C630 5F 0E02 CD0500 C9")     # print '0' + A; RET
    code = code.ljust(0x80, b"\0")
    fcb = b"\0RND     DAT" + bytes(24)
    return code + fcb


# A program that points the BIOS's CONOUT entry at a routine copied to E300H,
# which prints every 'a' as 'z' and jumps on to the old CONOUT, then returns.
conout_patch = bytes.fromhex(
    "212501 1100E3 060C"      # LXI H,handler; LXI D,E300; MVI B,12
    "7E 12 23 13 05 C20801"   # copy loop
    "2A0100 110A00 19"        # HL = (0001) + 10: the CONOUT entry's address bytes
    "5E 23 56 EB 220AE3 EB"   # the old target into the handler's JMP
    "36E3 2B 3600 C9"         # CONOUT -> E300; RET
    # handler at E300: MOV A,C; CPI 'a'; JNZ E309; MVI C,'z'; NOP; JMP old
    "79 FE61 C209E3 0E7A 00 C30000")

# A program that opens the file of FCB 1, reads it to its end (one record, then
# the end of file), writes one record of 'X' after it and closes it.
appender = bytes.fromhex(
    "115C00 0E0F CD0500"            # open
    "115C00 0E14 CD0500"            # read sequential: record 0
    "115C00 0E14 CD0500"            # read sequential: the end of file
    "218000 3658 23 7D B7 C21B01"   # fill 0080-00FF with 'X'
    "115C00 0E15 CD0500"            # write sequential
    "115C00 0E10 CD0500 C9")        # close; RET

work = tempfile.mkdtemp(prefix="tarvok-cpm-hostile-")
try:
    # A file size limit is a full disk to CP/M: the write answers 2, SAVE says
    # NO SPACE, and the run goes on (the process is not killed by SIGXFSZ).
    # Both sides: SAVE 8 fills a 2048-byte limit exactly, SAVE 9 is one page over.
    for pages, fits in ((8, True), (9, False)):
        d = fresh(work, "limit%d" % pages)
        status, out, err = run(d, [], b"SAVE %d P.COM\rDIR\rEXIT\r" % pages, limit=2048)
        # Not killed by the signal: 0, or 6 (the piped session's NO SPACE).
        check(status == (0 if fits else 6),
              "SAVE %d under a 2048-byte file size limit: status %d, not killed (%d)" % (pages, 0 if fits else 6, status),
              out + err)
        check(("NO SPACE" in out) != fits, "SAVE %d under a 2048-byte limit: NO SPACE %s" %
              (pages, "absent" if fits else "shown"), out)
        check("A>EXIT" in out, "SAVE %d under a 2048-byte limit: the session goes on to EXIT" % pages, out)

    # A resident routine in the BIOS jump table's CONOUT entry gets the BDOS's
    # and the command processor's console output, as on CP/M 2.2.
    d = fresh(work, "conout")
    put(d, "PATCH.COM", conout_patch)
    put(d, "A.TXT", b"aaa\x1a")
    status, out, err = run(d, [], b"PATCH\rTYPE A.TXT\rEXIT\r")
    check(status == 0 and "zzz" in out and "aaa" not in out,
          "TYPE after patching the BIOS CONOUT entry goes through the patch ('aaa' shown as 'zzz')", out + err)

    # Random records never written read as unwritten data (1), or an unwritten
    # extent (4), not as zeros: 16 KiB blocks, records 0 and 300 written.
    # Both sides of each bound: 127/128 (end of block 0), 255/256 (block 1 never
    # allocated, block 2 holds record 300), 300/301 (the last record written),
    # 1023/1024 (the last extent of the first directory entry / none).
    for record, answer in ((100, "0"), (127, "0"), (128, "1"), (255, "1"), (256, "0"), (300, "0"),
                           (301, "1"), (1023, "1"), (1024, "4")):
        d = fresh(work, "random%d" % record)
        put(d, "RND.COM", random_reader(record))
        status, out, err = run(d, [], b"RND\rEXIT\r")
        shown = out.split("A>RND", 1)[-1].lstrip("\r\n")[:1]
        check(shown == answer, "read random record %d of a file with records 0 and 300: %s" % (record, answer), out)

    # A read-only $$$.SUB: the machine still reaches its prompt (EXIT is read
    # as a command, not eaten by an endless BDOS error and warm boot loop).
    d = fresh(work, "rosub")
    put(d, "$$$.SUB", bytes([3]) + b"DIR" + bytes(124), 0o444)
    status, out, err = run(d, [], b"EXIT\r")
    check("A>EXIT" in out and out.count("Bdos Err") <= 1,
          "a read-only $$$.SUB: at most one BDOS error, then the prompt takes EXIT", out[:400])

    # The key a BDOS error waits for is the first character typed ahead, and
    # what remains keeps its order: the next line is 'IR X.TXT' (the D taken as
    # the key) or, if lines are never keys, 'DIR X.TXT'; never 'DR X.TXT'.
    d = fresh(work, "errkey")
    put(d, "W.DAT", b"x" * 128, 0o444)
    status, out, err = run(d, [], b"ERA W.DAT\rDIR X.TXT\rEXIT\r")
    after = out.split("File R/O", 1)[-1]
    check("A>IR X.TXT" in after or "A>DIR X.TXT" in after,
          "after Bdos Err File R/O, the typed-ahead line keeps its order", after)

    # Appending to a host file whose length is no multiple of 128: the last
    # record was read padded with ^Z, and it keeps that padding on the host when
    # a record is written after it (not NUL bytes). Both sides: 127 bytes and
    # 128 (no padding), and a 6-byte text.
    for length in (6, 127, 128):
        d = fresh(work, "append%d" % length)
        put(d, "APP.COM", appender)
        text = (b"hello\n" * 30)[:length]
        put(d, "T.TXT", text)
        status, out, err = run(d, [], b"APP T.TXT\rEXIT\r")
        with open(os.path.join(d, "T.TXT"), "rb") as f:
            now = f.read()
        check(now == text.ljust(128, b"\x1a") + b"X" * 128,
              "a record appended to a %d-byte host file: the last record keeps its ^Z padding" % length, now[:140])

    # On the host the names 1 ... 15 are the user areas' folders: a user-0 file
    # of that name is refused with a message (never made, never mixed up with the
    # folder), and the user area itself still works. Both ends of the range (1 and
    # 15), and the name 16 (no user area's folder; user 15 used) as the control.
    for name, user, reserved in (("1", "1", True), ("15", "15", True), ("16", "15", False)):
        d = fresh(work, "usernames" + name)
        typed = "SAVE 1 %s\rUSER %s\rSAVE 1 X.COM\rUSER 0\rDIR %s\rEXIT\r" % (name, user, name)
        status, out, err = run(d, [], typed.encode())
        user_file = os.path.isfile(os.path.join(d, user, "X.COM"))
        if reserved:
            check("NO SPACE" in out and "is the folder of user %s" % user in err and user_file,
                  "a user-0 file named %s is refused with a message; user %s's file is made" % (name, user), out + err)
        else:
            check("NO SPACE" not in out and "A: %-8s" % name in out and user_file,
                  "a user-0 file named %s, then a file in user %s: both made" % (name, user), out + err)

    # STAT's attribute commands in a scripted run: console status (function 11)
    # is not "a key pressed" at the end of input or for lines queued as commands.
    if os.path.exists(os.path.join(SHARED, "STAT.COM")):
        for typed, what in ((b"STAT F.TXT $R/O", "the last line of input"),
                            (b"STAT F.TXT $R/O\rDIR F.TXT\r", "a line followed by another command")):
            d = fresh(work, "stat%d" % len(typed))
            shutil.copy(os.path.join(SHARED, "STAT.COM"), d)
            put(d, "F.TXT", b"hi\r\n")
            status, out, err = run(d, [], typed)
            mode = os.stat(os.path.join(d, "F.TXT")).st_mode
            check("set to R/O" in out and "Aborted" not in out and not mode & stat.S_IWUSR,
                  "STAT F.TXT $R/O as %s makes F.TXT read-only" % what, out)
    else:
        print(SHARED + "/STAT.COM is absent: the STAT cases are skipped")
finally:
    for root, dirs, files in os.walk(work):
        for name in dirs + files:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)
    shutil.rmtree(work, ignore_errors=True)

print("%d failed" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
