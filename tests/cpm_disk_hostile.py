#!/usr/bin/python3
"""CP/M disk images tried as a hostile user would: the same image in two runs
at once and on two drives, a symbolic link, a FIFO and a device as the image,
an image on a full disk (a file size limit in the child), a run killed in the
middle of its writes. Each must give a clear answer, and nothing outside the
image may be touched.

Usage: cpm_disk_hostile.py TARVOK SHARED_CPM
Exit status 77: skipped (the distribution disk or cpmtools is absent)."""

import os
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

TARVOK, SHARED = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
DIST = os.path.join(SHARED, "dist", "cpm22-dist.dsk")
DEADLINE = 120  # seconds for any event a test waits for
failures = []
passed = 0


def check(condition, what, detail=""):
    global passed
    if condition:
        passed += 1
    else:
        failures.append(what + (": " + detail if detail else ""))
        print("FAIL:", what, detail[:2000] if detail else "", flush=True)


def run(args, cwd, stdin_text="", limit=None):
    def preexec():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    p = subprocess.run([TARVOK] + args, cwd=cwd, input=stdin_text.encode(), capture_output=True,
                       timeout=DEADLINE, preexec_fn=preexec)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def listing(folder):
    return sorted(os.listdir(folder))


def wait_for(predicate, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)  # polling for the event, bounded by the deadline
    check(False, "waited in vain for " + what)
    return False


def blank(path, size=256256):
    with open(path, "wb") as f:
        f.write(b"\xe5" * size)


def dirblks_and_extents(work):
    """Formats whose dirblks or logicalextents differ from what maxdir and the
    block size imply (Kaypro II: 4 directory blocks for 64 entries; NigDos: one
    extent an entry): files PIP writes, under DRI's BDOS and the built-in one,
    are what cpmtools reads, and fsck.cpm finds nothing wrong."""
    if shutil.which("mkfs.cpm") is None or shutil.which("fsck.cpm") is None:
        print("skipped the dirblks and logicalextents part: mkfs.cpm or fsck.cpm is absent")
        return
    defs = open("/etc/cpmtools/diskdefs").read() if os.path.exists("/etc/cpmtools/diskdefs") else ""
    system = os.path.join(work, "formats-dist.dsk")  # a copy of its own: nothing earlier can change it
    shutil.copy(DIST, system)
    os.chmod(system, 0o644)
    ddt = open(os.path.join(SHARED, "dist", "files", "DDT.COM"), "rb").read()
    # (format, image bytes, the command, the file, its bytes or None, its size):
    # SAVE 100 writes 25,600 bytes, more than one 16K extent.
    cases = [("kpii", 40 * 10 * 512, "PIP B:=A:DDT.COM", "DDT.COM", ddt, len(ddt)),
             ("kpiv", 80 * 10 * 512, "PIP B:=A:DDT.COM", "DDT.COM", ddt, len(ddt)),
             ("kpii", 40 * 10 * 512, "SAVE 100 B:BIG.COM", "BIG.COM", None, 25600),
             ("nigdos", 84 * 10 * 512, "SAVE 100 B:BIG.COM", "BIG.COM", None, 25600),
             ("nigdos", 84 * 10 * 512, "PIP B:=A:DDT.COM", "DDT.COM", ddt, len(ddt))]
    for fmt, size, command, name, wanted, length in cases:
        if "diskdef " + fmt + "\n" not in defs:
            print("skipped format", fmt, ": not in /etc/cpmtools/diskdefs")
            continue
        for boot in (["--boot"], []):
            image = os.path.join(work, fmt + ".img")
            blank(image, size)
            made = subprocess.run(["mkfs.cpm", "-f", fmt, image], capture_output=True, timeout=DEADLINE)
            check(made.returncode == 0, "mkfs.cpm -f " + fmt, made.stderr.decode())
            status, out, err = run(["--cpm", "--quiet"] + boot + ["--drive=A:" + system, "--drive=B:" + image,
                                    "--format=B:" + fmt], work, command + "\r")
            what = fmt + ", " + command + (" under --boot" if boot else " under the built-in BDOS")
            check(status == 0 and "Bdos Err" not in out, what, out + err)
            fsck = subprocess.run(["fsck.cpm", "-n", "-f", fmt, image], capture_output=True, timeout=DEADLINE)
            report = (fsck.stdout + fsck.stderr).decode("latin-1")
            check("Bad block" not in report and "Bad record count" not in report and "Bad extent" not in report,
                  "fsck.cpm after " + what, report)
            copy = os.path.join(work, fmt + ".out")
            got = subprocess.run(["cpmcp", "-f", fmt, image, "0:" + name, copy], capture_output=True, timeout=DEADLINE)
            data = open(copy, "rb").read() if os.path.exists(copy) else b""
            check(got.returncode == 0 and len(data) == length and (wanted is None or data == wanted),
                  "cpmcp reads %s back (%d bytes of %d) after %s" % (name, len(data), length, what),
                  got.stderr.decode())
            for path in (image, copy):
                if os.path.exists(path):
                    os.unlink(path)


def read_only_file_system(work):
    """A writable image on a read-only file system (a tmpfs mounted read-only in
    a mount namespace of its own) is a read-only drive, and the note says why."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        print("skipped the read-only file system part: needs unshare and root")
        return
    mount = os.path.join(work, "ro-mount")
    os.mkdir(mount)
    script = ('mount -t tmpfs none "$1" && cp "$2" "$1/w.dsk" && chmod 644 "$1/w.dsk" && '
              'mount -o remount,ro "$1" || exit 77; cd "$1" && exec "$3" --cpm --quiet --drive=B:w.dsk')
    p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", mount, DIST,
                        TARVOK], input=b"DIR B:\r", capture_output=True, timeout=DEADLINE)
    err = p.stderr.decode("latin-1")
    if p.returncode == 77 or "unshare:" in err:
        print("skipped the read-only file system part: no mount namespace here:", err.strip())
        return
    check(p.returncode == 0 and "w.dsk: on a read-only file system: a read-only disk" in err,
          "an image on a read-only file system is said to be one", err)
    check("no write permission" not in err, "not told as a missing permission", err)
    check(b"B: MOVCPM   COM" in p.stdout, "and is read", p.stdout.decode("latin-1"))


def main():
    if not os.path.exists(DIST):
        print("skipped: the distribution disk", DIST, "is absent")
        return 77
    if shutil.which("cpmls") is None:
        print("skipped: cpmtools (cpmls) is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="tarvok-disk-hostile-")
    try:
        os.chdir(work)
        shutil.copy(DIST, "dist.dsk")
        os.chmod("dist.dsk", 0o644)
        blank("b.dsk")

        # Two runs at once: the second is refused while the first holds the image.
        first = subprocess.Popen([TARVOK, "--cpm", "--boot", "--drive=A:dist.dsk", "--drive=B:b.dsk"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = b""
        end = time.monotonic() + DEADLINE
        while b"A>" not in seen and time.monotonic() < end:
            ready, _, _ = select.select([first.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(first.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
        check(b"A>" in seen, "the first run reaches its prompt", seen.decode("latin-1"))
        for image in ("b.dsk", "dist.dsk"):
            status, out, err = run(["--cpm", "--drive=B:" + image], work, "DIR\r")
            check(status == 2 and "in use" in err, "a second run on " + image + " is refused", err)
            check("A>" not in out, "the refused run runs nothing", out)
        # Nor may another run's outputs empty the images it holds.
        held = {name: open(name, "rb").read() for name in ("b.dsk", "dist.dsk")}
        for option, image in (("--printer=", "b.dsk"), ("--bdos-log=", "dist.dsk")):
            status, out, err = run(["--cpm", option + image], work, "DIR\r")
            check(status == 2 and "held locked by another process (another run's disk image)" in err,
                  option + image + " held by another run is refused", err)
            check("A>" not in out, "the refused run runs nothing", out)
            check(open(image, "rb").read() == held[image], image + " is left as it was")
        out, err = first.communicate(input=b"DIR B:\r", timeout=DEADLINE)
        check(first.returncode == 0 and b"NO FILE" in out, "the first run goes on and ends",
              (out + err).decode("latin-1"))

        # One image, two drives of one run: writable (the lock) and read-only (its identity).
        os.link("b.dsk", "hard.dsk")
        status, out, err = run(["--cpm", "--drive=B:b.dsk", "--drive=C:hard.dsk"], work, "DIR\r")
        check(status == 2 and "--drive=C:hard.dsk: hard.dsk: in use" in err, "a hard link on a second drive", err)
        # An output that is an image drive's file, by any path: refused before it is emptied.
        os.symlink("b.dsk", "soft.dsk")
        image_bytes = open("b.dsk", "rb").read()
        for option in ("--bdos-log=b.dsk", "--printer=hard.dsk", "--bdos-log=soft.dsk", "--printer=" + work + "/b.dsk"):
            for boot in ([], ["--boot", "--drive=A:dist.dsk"]):
                status, out, err = run(["--cpm", "--quiet"] + boot + ["--drive=B:b.dsk", option], work, "DIR B:\r")
                check(status == 2 and "the image of drive B:, not an output file" in err,
                      option + " naming drive B:'s image is refused", err)
                check(open("b.dsk", "rb").read() == image_bytes, option + " leaves the image as it was")
        os.unlink("soft.dsk")
        os.unlink("hard.dsk")
        shutil.copy(DIST, "ro.dsk")
        os.chmod("ro.dsk", 0o444)
        status, out, err = run(["--cpm", "--drive=B:ro.dsk", "--drive=C:./ro.dsk"], work, "DIR\r")
        check(status == 2 and "the same image as drive B:" in err, "a read-only image on two drives", err)

        # A symbolic link, a FIFO, a device as the image.
        os.symlink("b.dsk", "link.dsk")
        os.mkfifo("fifo.dsk")
        cases = [("link.dsk", "a symbolic link"), ("fifo.dsk", "a FIFO, not an image file")]
        try:
            os.mknod("null.dsk", stat.S_IFCHR | 0o600, os.makedev(1, 3))
            cases.append(("null.dsk", "a character device, not an image file"))
        except OSError as e:
            print("no device node of its own:", e)
        before = listing(work)
        for name, message in cases:
            status, out, err = run(["--cpm", "--format=B:ibm-3740", "--drive=B:" + name], work, "DIR\r")
            check(status == 2 and message in err, name + " is refused", err)
        check(listing(work) == before, "nothing made beside the refused images", str(listing(work)))
        for name, _ in cases:
            os.unlink(name)

        # A full disk: the image cannot grow past the file size limit; the write
        # error is CP/M's, and nothing else is written.
        subprocess.run(["mkfs.cpm", "-f", "ibm-3740", "short.dsk"], check=True, timeout=DEADLINE)
        size = os.path.getsize("short.dsk")
        limit = size + 4096
        before = listing(work)
        status, out, err = run(["--cpm", "--boot", "--drive=A:dist.dsk", "--drive=B:short.dsk",
                                "--format=B:ibm-3740"], work, "PIP B:=ASM.COM\r\r\r\r\r\r\r\r\rDIR B:\r", limit)
        check("Bdos Err On B: Bad Sector" in out, "a write past the size limit is CP/M's write error", out + err)
        check(os.path.getsize("short.dsk") <= limit, "the image stays within the limit",
              str(os.path.getsize("short.dsk")))
        check(listing(work) == before, "nothing else was written", str(listing(work)))
        ls = subprocess.run(["cpmls", "-f", "ibm-3740", "short.dsk"], capture_output=True, timeout=DEADLINE)
        check(ls.returncode == 0, "cpmls still reads the image", ls.stderr.decode())

        # A run killed in the middle of its writes keeps every sector it wrote:
        # the image keeps its size and cpmtools reads its directory.
        blank("kill.dsk")
        log = os.path.join(work, "kill.log")
        before = listing(work)
        victim = subprocess.Popen([TARVOK, "--cpm", "--boot", "--drive=A:dist.dsk", "--drive=B:kill.dsk",
                                   "--bdos-log=" + log],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        victim.stdin.write(b"PIP B:=*.*\r" * 3)
        victim.stdin.flush()

        def writing():
            try:
                with open(log, "rb") as f:
                    return f.read().count(b"BIOS WRITE B:") >= 50
            except FileNotFoundError:
                return False
        wait_for(writing, "the run's writes to B:")
        victim.send_signal(signal.SIGKILL)
        victim.wait(timeout=DEADLINE)
        check(os.path.getsize("kill.dsk") == 256256, "the killed run's image keeps its size",
              str(os.path.getsize("kill.dsk")))
        with open("kill.dsk", "rb") as f:
            data = f.read()
        check(data[2 * 26 * 128:2 * 26 * 128 + 32] != b"\xe5" * 32, "its directory holds what was written")
        ls = subprocess.run(["cpmls", "-f", "ibm-3740", "kill.dsk"], capture_output=True, timeout=DEADLINE)
        check(ls.returncode == 0 and b"0:" in ls.stdout, "cpmls reads the killed run's image",
              (ls.stdout + ls.stderr).decode())
        check(listing(work) == before + ["kill.log"] or listing(work) == sorted(before + ["kill.log"]),
              "nothing but the log beside the image", str(listing(work)))
        dirblks_and_extents(work)
        read_only_file_system(work)
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
