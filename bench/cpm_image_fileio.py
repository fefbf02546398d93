#!/usr/bin/python3
"""FILEIO.COM on a folder drive and on an 8 MiB nshd8 image drive: the
median CPU time (user + system) of whole runs of each. Reports figures, asserts
nothing about time.  Usage: cpm_image_fileio.py TARVOK SHARED_CPM [RUNS]"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile


def cpu_of(args, cwd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if "W=8000 R=8000 E=0000" not in done.stdout:
        sys.exit(f"FILEIO did not end as expected: {done.stdout[-300:]} {done.stderr[-300:]}")
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    tarvok, shared = os.path.abspath(sys.argv[1]), sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    program = os.path.join(shared, "bench", "FILEIO.COM")
    if not os.path.exists(program):
        print(f"{program} is absent: nothing measured")
        return
    with tempfile.TemporaryDirectory() as work:
        empty = os.path.join(work, "empty.img")
        with open(empty, "wb") as f:
            f.write(b"\xe5" * (1024 * 16 * 512))  # an empty nshd8 disk
        # FILEIO.COM put on the image by cpmcp.
        base = os.path.join(work, "base.img")
        shutil.copy(empty, base)
        if shutil.which("cpmcp") is None:
            print("cpmcp is absent: nothing measured")
            return
        subprocess.run(["cpmcp", "-f", "nshd8", base, program, "0:FILEIO.COM"], check=True, timeout=60)
        folder_times, image_times = [], []
        for _ in range(runs):
            folder = os.path.join(work, "folder")
            shutil.rmtree(folder, ignore_errors=True)
            os.mkdir(folder)
            shutil.copy(program, folder)
            folder_times.append(cpu_of([tarvok, "--drive=A:" + folder, "--cpm=FILEIO"], work))
            image = os.path.join(work, "disk.img")
            shutil.copy(base, image)
            image_times.append(cpu_of([tarvok, "--drive=A:" + image, "--format=A:nshd8", "--cpm=FILEIO"], work))
        f, i = statistics.median(folder_times), statistics.median(image_times)
        print(f"FILEIO folder drive: median {f * 1000:.1f} ms CPU over {runs} runs")
        print(f"FILEIO nshd8 image:  median {i * 1000:.1f} ms CPU over {runs} runs ({i / f:.2f} times the folder's)")


if __name__ == "__main__":
    main()
