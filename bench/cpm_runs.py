#!/usr/bin/env python3
"""Whole CP/M runs of the program, timed as processes: the CPU seconds (user +
system, from the kernel's accounting of each child, wait4) of

  start    a one-instruction program (JMP 0000) from the start of the process
           to its end, in the three ways a CP/M run starts: a host file
           (--cpm=./JMP0.COM), a command line (--cpm=JMP0, the program on
           drive A:) and the prompt (--cpm, EXIT on standard input);
  fileio   ../shared/cpm/bench/FILEIO.COM (4 MiB written through BDOS 21,
           read back, 5,000 random reads), on a drive A: that is a fresh
           temporary copy each run: a folder holding FILEIO.COM, or with
           --image, a copy of a disk image that holds it;
  boot     the distribution disk (../shared/cpm/dist/cpm22-dist.dsk, a fresh
           copy each run) booted to its prompt (--cpm --drive=A:COPY --boot),
           DIR typed, the end of input ending the run.

Each figure is the median of --runs runs, with the spread (the lowest and
highest, and the middle half). With several programs the runs alternate, so a
before-and-after comparison shares one sitting. Figures only: nothing here
fails for being slow; a run that prints the wrong thing or fails is an error.

    /usr/bin/python3 bench/cpm_runs.py [--runs N] [--only start|fileio|boot]
        [--image IMAGE | --image-format NAME] [--format NAME] [--tarvok-arg ARG ...]
        [--files N] [--cpm DIR] TARVOK [TARVOK ...]

--files N puts N more one-byte files in drive A:'s folder for the start runs
(a start costs the same whatever the folder holds).

FILEIO runs on a folder drive unless an image is named: --image IMAGE runs it
on a fresh copy of IMAGE each run (FILEIO.COM must be on it, e.g. put there
by cpmtools' cpmcp); --image-format NAME makes such an image itself, of the
cpmtools format NAME (mkfs.cpm, then cpmcp FILEIO.COM; it must hold 4 MiB:
sdcard, nshd8), and implies --format NAME. The drive argument is then
--drive=A:COPY, with --format=A:NAME for --format, and each --tarvok-arg.
For the figure of an image drive beside a folder drive:

    /usr/bin/python3 bench/cpm_runs.py --only fileio build/tarvok
    /usr/bin/python3 bench/cpm_runs.py --only fileio --image-format sdcard build/tarvok
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ONE_INSTRUCTION = bytes([0xC3, 0x00, 0x00])  # JMP 0000: the warm boot, the end of a one-program run
FILEIO_LINE = "FILEIO W=8000 R=8000 E=0000 X=0000 V=0000 S=9D94"


class RunFailed(Exception):
    pass


def run_once(argv, cwd, stdin_bytes, timeout):
    """One child process; returns (CPU seconds, status, standard output).

    Standard input is a file (so the child never waits for a writer) and
    output goes to files in `cwd`; the child's CPU time is what wait4 reports
    for it alone."""
    with tempfile.TemporaryFile(dir=cwd) as stdin, tempfile.TemporaryFile(dir=cwd) as stdout, \
            tempfile.TemporaryFile(dir=cwd) as stderr:
        stdin.write(stdin_bytes)
        stdin.seek(0)
        pid = _spawn(argv, cwd, stdin, stdout, stderr)
        status, usage = _wait(pid, timeout)
        stdout.seek(0)
        stderr.seek(0)
        return usage.ru_utime + usage.ru_stime, status, stdout.read().decode("latin-1"), \
            stderr.read().decode("latin-1")


def _spawn(argv, cwd, stdin, stdout, stderr):
    """posix_spawn (a vfork: the child's time before exec is next to nothing); it has
    no working-directory action before Python 3.13, so the parent changes folder
    around it."""
    here = os.getcwd()
    os.chdir(cwd)
    try:
        return os.posix_spawn(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, stdin.fileno(), 0),
                                            (os.POSIX_SPAWN_DUP2, stdout.fileno(), 1),
                                            (os.POSIX_SPAWN_DUP2, stderr.fileno(), 2)])
    finally:
        os.chdir(here)


def _wait(pid, timeout):
    """wait4 with a deadline: a run that hangs is killed and reported."""
    import signal
    import time
    deadline = time.monotonic() + timeout
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status), usage
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.wait4(pid, 0)
            raise RunFailed(f"still running after {timeout} s: killed")
        time.sleep(0.0005)


def fill_folder(folder, files):
    """`files` one-byte files F0000.DAT ... beside the program: a start's cost
    should not grow with them (the program never asks for the directory)."""
    for i in range(files):
        with open(os.path.join(folder, f"F{i:04d}.DAT"), "wb") as f:
            f.write(b"x")


def case_start(kind, files=0):
    """A one-instruction run; `kind` is how it starts; drive A: holds `files` more files."""
    def prepare(folder):
        with open(os.path.join(folder, "JMP0.COM"), "wb") as f:
            f.write(ONE_INSTRUCTION)
        fill_folder(folder, files)
        if kind == "host file":
            return ["--cpm=./JMP0.COM"], b""
        if kind == "command line":
            return ["--cpm=JMP0"], b""
        return ["--cpm"], b"EXIT\n"

    def check(status, out, err):
        if status != 0:
            raise RunFailed(f"status {status}: {err.strip()}")
        if kind == "prompt" and "A>EXIT" not in out:
            raise RunFailed(f"no prompt and EXIT in: {out!r}")
    return prepare, check


def case_fileio(fileio, image, extra):
    def prepare(folder):
        if image is None:
            shutil.copyfile(fileio, os.path.join(folder, "FILEIO.COM"))
            return ["--cpm=FILEIO"], b""
        copy = os.path.join(folder, os.path.basename(image))
        shutil.copyfile(image, copy)
        return [f"--drive=A:{copy}", *extra, "--cpm=FILEIO"], b""

    def check(status, out, err):
        if status != 0 or FILEIO_LINE not in out:
            raise RunFailed(f"status {status}, not '{FILEIO_LINE}': {out.strip()!r} {err.strip()!r}")
    return prepare, check


def case_boot(disk):
    """The distribution disk booted to its prompt, DIR typed; the end of input ends it."""
    def prepare(folder):
        copy = os.path.join(folder, "dist.dsk")
        shutil.copyfile(disk, copy)
        os.chmod(copy, 0o644)
        return ["--cpm", f"--drive=A:{copy}", "--boot"], b"DIR\r"

    def check(status, out, err):
        if status != 0 or "A>DIR" not in out or "PIP      COM" not in out:
            raise RunFailed(f"status {status}, no prompt and DIR listing: {out.strip()!r} {err.strip()!r}")
    return prepare, check


def diskdef_bytes(name, diskdefs="/etc/cpmtools/diskdefs"):
    """The size of a raw image of cpmtools format `name`: tracks x sectors x bytes."""
    fields, inside = {}, False
    with open(diskdefs, encoding="latin-1") as definitions:
        for line in definitions:
            words = line.split()
            if not words:
                continue
            if words[0] == "diskdef":
                inside = len(words) > 1 and words[1] == name
            elif inside and words[0] == "end":
                break
            elif inside and len(words) > 1:
                fields[words[0]] = words[1]
    try:
        return int(fields["tracks"]) * int(fields["sectrk"]) * int(fields["seclen"])
    except (KeyError, ValueError):
        return None


def make_image(name, fileio, folder):
    """A fresh image of format `name` holding FILEIO.COM, or the reason there is none."""
    for tool in ("mkfs.cpm", "cpmcp"):
        if shutil.which(tool) is None:
            return None, f"no {tool} (cpmtools)"
    size = diskdef_bytes(name)
    if size is None:
        return None, f"no format {name} in cpmtools' diskdefs"
    image = os.path.join(folder, f"fileio-{name}.img")
    with open(image, "wb") as f:
        f.truncate(size)
    import subprocess
    for command in (["mkfs.cpm", "-f", name, image], ["cpmcp", "-f", name, image, fileio, "0:FILEIO.COM"]):
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            return None, f"{' '.join(command)}: {done.stderr.strip()}"
    return image, None


def measure(programs, case, runs, timeout):
    """CPU seconds of `runs` runs of each program, alternating; each run in a fresh folder."""
    prepare, check = case
    times = {p: [] for p in programs}
    for _ in range(runs):
        for program in programs:
            with tempfile.TemporaryDirectory(prefix="tarvok-cpm-runs-") as folder:
                arguments, stdin = prepare(folder)
                seconds, status, out, err = run_once([program, *arguments], folder, stdin, timeout)
                check(status, out, err)
                times[program].append(seconds)
    return times


def quartiles(values):
    ordered = sorted(values)
    if len(ordered) < 4:
        return ordered[0], ordered[-1]
    q = statistics.quantiles(ordered, n=4, method="inclusive")
    return q[0], q[2]


def report(name, times, programs):
    for program in programs:
        values = times[program]
        low, high = quartiles(values)
        label = program if len(programs) > 1 else ""
        print(f"{name:<24} median {statistics.median(values) * 1e3:8.2f} ms CPU"
              f"   middle half {low * 1e3:.2f}-{high * 1e3:.2f}   all {min(values) * 1e3:.2f}-{max(values) * 1e3:.2f}"
              f"   ({len(values)} runs) {label}".rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("programs", nargs="+", metavar="TARVOK")
    parser.add_argument("--runs", type=int, default=None, help="runs of each case (default: 200 start, 11 fileio, 100 boot)")
    parser.add_argument("--only", choices=["start", "fileio", "boot"], help="one of the figures")
    parser.add_argument("--cpm", default=os.path.join(HERE, "..", "..", "shared", "cpm"),
                        help="the folder of the CP/M programs (../shared/cpm beside the project)")
    parser.add_argument("--image", help="FILEIO on a copy of this disk image (FILEIO.COM on it) as drive A:")
    parser.add_argument("--image-format", metavar="NAME",
                        help="FILEIO on an image of this cpmtools format made here (implies --format NAME)")
    parser.add_argument("--format", metavar="NAME", help="the image's format: --format=A:NAME in the command")
    parser.add_argument("--tarvok-arg", action="append", default=[], metavar="ARG",
                        help="added to the FILEIO run's command with an image (repeatable)")
    parser.add_argument("--files", type=int, default=0, metavar="N",
                        help="the start runs with N more files in drive A:'s folder (default 0)")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds before a run is killed")
    args = parser.parse_args()
    if args.runs is not None and args.runs < 1:
        parser.error("--runs must be at least 1")
    if not 0 <= args.files <= 9999:
        parser.error("--files must be from 0 to 9999")
    programs = [os.path.abspath(p) for p in args.programs]
    for program in programs:
        if not os.access(program, os.X_OK):
            parser.error(f"{program} is not an executable program")
    if args.image is not None and not os.path.isfile(args.image):
        parser.error(f"--image: {args.image} is not a file")
    if args.image is not None and args.image_format is not None:
        parser.error("--image and --image-format: one image at a time")
    if args.image_format is not None and args.format is None:
        args.format = args.image_format

    try:
        if args.only in (None, "start"):
            runs = args.runs or 200
            for kind in ("host file", "command line", "prompt"):
                name = f"start, {kind}" + (f", {args.files} files" if args.files else "")
                report(name, measure(programs, case_start(kind, args.files), runs, args.timeout), programs)
        if args.only in (None, "fileio"):
            fileio = os.path.join(args.cpm, "bench", "FILEIO.COM")
            extra = ([f"--format=A:{args.format}"] if args.format else []) + args.tarvok_arg
            with tempfile.TemporaryDirectory(prefix="tarvok-cpm-image-") as made:
                image, why = args.image, None
                if args.image is None and not os.path.isfile(fileio):
                    why = f"{os.path.abspath(fileio)} is absent"
                elif args.image_format is not None:
                    image, why = make_image(args.image_format, fileio, made)
                if why is not None:
                    print(f"fileio                   skipped: {why}")
                else:
                    runs = args.runs or 11
                    name = "fileio, image drive" if image else "fileio, folder drive"
                    report(name, measure(programs, case_fileio(fileio, image, extra), runs, args.timeout), programs)
        if args.only in (None, "boot"):
            disk = os.path.join(args.cpm, "dist", "cpm22-dist.dsk")
            if not os.path.isfile(disk):
                print(f"boot                     skipped: {os.path.abspath(disk)} is absent")
            else:
                report("boot, DIR", measure(programs, case_boot(disk), args.runs or 100, args.timeout), programs)
    except RunFailed as failure:
        print(f"cpm_runs: a run failed: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
