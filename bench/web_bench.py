#!/usr/bin/env python3
"""The web page's speed (not a test): frames per second of the wasm machine
in headless Chromium, unpaced, against the native build in the same run, and
the page's CPU use while it plays at 60 frames a second.

    /usr/bin/python3 bench/web_bench.py WEB_BUILD_DIR TARVOK_EXECUTABLE SHARED_ROMS_DIR
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from chromium import Browser, Server  # noqa: E402

web, tarvok, roms = (os.path.abspath(a) for a in sys.argv[1:4])
frames = 20000
keys = "300:C,360:X,400-460:RIGHT,470:SPACE"
site = tempfile.mkdtemp(prefix="tarvok-bench-")
for name in ("index.html", "page.js", "tarvok.js", "tarvok.wasm"):
    shutil.copy(os.path.join(web, name), site)
shutil.copy(os.path.join(roms, "invaders.rom"), site)
tree = os.path.join(site, "native")
os.makedirs(os.path.join(tree, "roms", "invaders"))
shutil.copy(os.path.join(roms, "invaders.rom"), os.path.join(tree, "roms", "invaders"))

server, browser = Server(site), Browser()
try:
    browser_rates, native_rates = [], []
    for _ in range(5):  # alternating, medians
        browser.open(f"{server.url}index.html?rom=invaders.rom&frames={frames}&keys={keys}")
        browser.wait_for("document.title === 'done'")
        stats = browser.evaluate("document.getElementById('tarvok-stats').textContent")
        browser_rates.append(float(re.search(r"frames-per-second ([0-9.]+)", stats).group(1)))
        err = subprocess.run([tarvok, "--headless", "--exact", f"--frames={frames}", f"--keys={keys}", "--stats"],
                             cwd=tree, capture_output=True, text=True).stderr
        native_rates.append(float(re.search(r"([0-9.]+) frames/s", err).group(1)))
    b, n = statistics.median(browser_rates), statistics.median(native_rates)
    print(f"unpaced, {frames} frames: browser {b:.0f} frames/s ({min(browser_rates):.0f}-{max(browser_rates):.0f}), "
          f"native {n:.0f} frames/s ({min(native_rates):.0f}-{max(native_rates):.0f}): native is {n / b:.2f} x the browser")

    browser.open(f"{server.url}index.html?rom=invaders.rom")
    browser.wait_for("window.tarvok !== undefined")
    time.sleep(1)
    cpu0, wall0, frame0 = browser.cpu_seconds(), time.time(), browser.evaluate("window.tarvok.frame()")
    time.sleep(10)
    cpu, wall = browser.cpu_seconds() - cpu0, time.time() - wall0
    played = browser.evaluate("window.tarvok.frame()") - frame0
    print(f"paced play: {played / wall:.1f} frames/s, the browser's processes used {100 * cpu / wall:.1f} % of one core")
finally:
    browser.close()
    server.close()
    shutil.rmtree(site, ignore_errors=True)
