"""The web page in a real headless Chromium, served from 127.0.0.1: the ROM
given by ?rom=, scripted games ending in exactly the native build's picture
(with and without colour), real keyboard events, a ROM of the wrong size.
Usage: web_in_chromium.py WEB_BUILD_DIR TARVOK_EXECUTABLE SHARED_ROMS_DIR"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Browser, Server, native_picture_hash  # noqa: E402

web, tarvok, roms = (os.path.abspath(a) for a in sys.argv[1:4])
site = tempfile.mkdtemp(prefix="tarvok-site-")
failures = 0


def check(what, ok):
    global failures
    print(("ok: " if ok else "FAILED: ") + what)
    failures += 0 if ok else 1


try:
    for name in ("index.html", "page.js", "tarvok.js", "tarvok.wasm"):
        shutil.copy(os.path.join(web, name), site)
    shutil.copy(os.path.join(roms, "invaders.rom"), site)
    with open(os.path.join(site, "short.rom"), "wb") as f:
        f.write(open(os.path.join(roms, "invaders.rom"), "rb").read()[:100])
    tree = os.path.join(site, "native")
    os.makedirs(os.path.join(tree, "roms", "invaders"))
    shutil.copy(os.path.join(roms, "invaders.rom"), os.path.join(tree, "roms", "invaders"))

    server, browser = Server(site), Browser()
    try:
        keys = "300:C,360:X,400-460:RIGHT,470:SPACE,500-540:LEFT+SPACE"

        def page(query):
            browser.open(server.url + "index.html?" + query.replace("+", "%2B"))
            title = browser.wait_for("document.title === 'done' || document.title === 'error' ? document.title : ''")
            stats = browser.evaluate("document.getElementById('tarvok-stats').textContent") or ""
            fields = dict(line.split(" ", 1) for line in stats.splitlines() if " " in line)
            return title, fields

        for extra, native_extra in (("", []), ("&color", ["--color"])):
            title, fields = page(f"rom=invaders.rom&frames=700&keys={keys}{extra}")
            expected = native_picture_hash(tarvok, tree, ["--exact", "--frames=700", f"--keys={keys}"] + native_extra)
            check(f"scripted game{extra or ' (white)'}: frame {fields.get('frames')}, picture {fields.get('picture-rgb-fnv1a')}"
                  f" as the native build's {expected}", title == "done" and fields.get("frames") == "700"
                  and fields.get("picture-rgb-fnv1a") == expected)
        png = browser.evaluate("document.getElementById('tarvok-picture').src") or ""
        check("the picture is published as a PNG data URL", png.startswith("data:image/png;base64,"))

        title, fields = page(f"rom=invaders.rom&frames=700&dispatch={keys}")
        expected = native_picture_hash(tarvok, tree, ["--exact", "--frames=700", f"--keys={keys}"])
        check(f"real keyboard events: picture {fields.get('picture-rgb-fnv1a')} as the native {expected}",
              fields.get("picture-rgb-fnv1a") == expected)

        title, _ = page("rom=short.rom&frames=10")
        message = browser.evaluate("document.getElementById('tarvok-message').textContent")
        check(f"a ROM of the wrong size: \"{message}\"", title == "error" and "has 100 bytes" in message
              and "8192" in message)

        title, fields = page("rom=invaders.rom&frames=600&exact=0")
        expected = native_picture_hash(tarvok, tree, ["--frames=600"])
        check("exact=0 is TARVOK's own model", fields.get("picture-rgb-fnv1a") == expected)

        # Paced play: never faster than 60 frames a second of the clock. (A busy
        # machine or a slow build may give fewer: only the upper bound is the
        # page's; the frames are counted over at least 2 s of the clock.)
        browser.open(server.url + "index.html?rom=invaders.rom")
        browser.wait_for("window.tarvok !== undefined")
        import time
        first, since = browser.evaluate("window.tarvok.frame()"), time.monotonic()
        browser.wait_for(f"window.tarvok.frame() > {first}")
        time.sleep(2)
        frames = browser.evaluate("window.tarvok.frame()") - first
        seconds = time.monotonic() - since
        check(f"paced at 60 frames a second ({frames} frames in {seconds:.2f} s)", 0 < frames <= 60 * seconds + 20)
    finally:
        browser.close()
        server.close()
finally:
    shutil.rmtree(site, ignore_errors=True)

if failures:
    print(f"{failures} check(s) failed")
    sys.exit(1)
print("all browser checks passed")
