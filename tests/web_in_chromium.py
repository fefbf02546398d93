"""The web page in a real headless Chromium, served from 127.0.0.1: scripted
games ending in exactly the native build's picture (with and without colour,
through real keyboard events too); every URL parameter's bounds on both sides;
the machine's endings and refused save states shown in the native program's
words; one quick slot per ROM and machine model, with nothing leaked; quick
taps, touches and gamepads (buttons as objects, plain numbers or values
alone); the saucer's sound; the bonus-life switch; paced play.
Every wait is for the event it needs, with a generous deadline.
Usage: web_in_chromium.py WEB_BUILD_DIR TARVOK_EXECUTABLE SHARED_ROMS_DIR"""
import json
import os
import shutil
import subprocess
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


def native_tree(name, image):
    """A folder where the native build finds `image` as its game ROM."""
    tree = os.path.join(site, "native-" + name)
    os.makedirs(os.path.join(tree, "roms", "invaders"))
    with open(os.path.join(tree, "roms", "invaders", "invaders.rom"), "wb") as f:
        f.write(image)
    return tree


def native_run(tree, arguments):
    run = subprocess.run([tarvok, "--headless"] + arguments, cwd=tree, capture_output=True, text=True)
    return run.returncode, run.stdout, run.stderr


invaders = open(os.path.join(roms, "invaders.rom"), "rb").read()
images = {
    "invaders.rom": invaders,
    "short.rom": invaders[:100],
    "big.rom": bytes(1 << 20),
    "hlt.rom": bytes([0xF3, 0x76]) + bytes(8190),        # DI; HLT: nothing can resume it
    "opcode.rom": bytes([0x00, 0x08]) + bytes(8190),     # NOP; 0x08, no instruction in TARVOK's own model
    "other.rom": invaders[:-1] + bytes([invaders[-1] ^ 0xFF]),  # another image of the right size
}
# A game of 6 lives played by script: coin, start, then the cannon sweeps left
# and right, firing every 12 frames. Deterministic: the same frames each run.
items = ["100:C", "160:X"]
for f in range(200, 6200, 180):
    items += [f"{f}-{f + 89}:LEFT", f"{f + 90}-{f + 179}:RIGHT"]
items += [f"{f}:SPACE" for f in range(206, 6200, 12)]
long_game = ",".join(items)

try:
    for name in ("index.html", "page.js", "tarvok.js", "tarvok.wasm"):
        shutil.copy(os.path.join(web, name), site)
    for name, image in images.items():
        with open(os.path.join(site, name), "wb") as f:
            f.write(image)
    tree = native_tree("invaders", invaders)
    os.makedirs(os.path.join(site, "broken"))  # the page without its WebAssembly
    for name in ("index.html", "page.js", "tarvok.js", "invaders.rom"):
        shutil.copy(os.path.join(site, name), os.path.join(site, "broken"))

    server, browser = Server(site), Browser()
    try:
        def page(query):
            """Opens the page and waits for its automation to end: (title, stats fields, message, stats text)."""
            browser.open(server.url + "index.html?" + query.replace("+", "%2B"))
            title = browser.wait_for("document.title === 'done' || document.title === 'error' ? document.title : ''")
            stats = browser.evaluate("document.getElementById('tarvok-stats').textContent") or ""
            fields = dict(line.split(" ", 1) for line in stats.splitlines() if " " in line)
            return title, fields, browser.evaluate("document.getElementById('tarvok-message').textContent"), stats

        def playing(query):
            """Opens the page for paced play and waits until the machine runs (or the page gave up)."""
            browser.open(server.url + "index.html?" + query)
            browser.wait_for("window.tarvok !== undefined || document.title === 'error'")
            return browser.evaluate("document.title")

        def message():
            return browser.evaluate("document.getElementById('tarvok-message').textContent")

        def key(code):
            """F5, F9 and the like as the browser delivers them; then the message the page gives in answer."""
            browser.evaluate("document.getElementById('tarvok-message').textContent = ''")
            browser.evaluate(f"document.dispatchEvent(new KeyboardEvent('keydown', {{code: '{code}', bubbles: true}}))")
            return browser.wait_for("document.getElementById('tarvok-message').textContent")

        # --- Pictures: scripted games end in the native build's picture.
        keys = "300:C,360:X,400-460:RIGHT,470:SPACE,500-540:LEFT+SPACE"
        for extra, native_extra in (("", []), ("&color", ["--color"])):
            title, fields, _, _ = page(f"rom=invaders.rom&frames=700&keys={keys}{extra}")
            expected = native_picture_hash(tarvok, tree, ["--exact", "--frames=700", f"--keys={keys}"] + native_extra)
            check(f"scripted game{extra or ' (white)'}: frame {fields.get('frames')}, picture {fields.get('picture-rgb-fnv1a')}"
                  f" as the native build's {expected}", title == "done" and fields.get("frames") == "700"
                  and fields.get("picture-rgb-fnv1a") == expected)
        png = browser.evaluate("document.getElementById('tarvok-picture').src") or ""
        check("the picture is published as a PNG data URL", png.startswith("data:image/png;base64,"))

        title, fields, _, _ = page(f"rom=invaders.rom&frames=700&dispatch={keys}")
        expected = native_picture_hash(tarvok, tree, ["--exact", "--frames=700", f"--keys={keys}"])
        check(f"real keyboard events: picture {fields.get('picture-rgb-fnv1a')} as the native {expected}",
              title == "done" and fields.get("picture-rgb-fnv1a") == expected)

        title, fields, _, _ = page("rom=invaders.rom&frames=600&exact=0")
        expected = native_picture_hash(tarvok, tree, ["--frames=600"])
        check("exact=0 is TARVOK's own model", title == "done" and fields.get("picture-rgb-fnv1a") == expected)

        # --- URL parameters: each bound from both sides; a bad value is a message and the title `error`.
        accepted = [
            "frames=1", "frames=0000000001", "lives=3", "lives=6", "bonus-life=1000", "bonus-life=1500",
            "exact", "exact=0", "exact=no", "color=1", "two-players=true", "fps=yes", "sound",
            "keys=1:C", "keys=1-3:LEFT+SPACE,5:X", "dispatch=1:C",
        ]
        refused = [  # (parameters, words the message holds)
            ("frames=0", "frames=0: must be a whole number from 1 to 1000000000"),
            ("frames=1000000001", "frames=1000000001: must be"), ("frames=", "frames=: must be"),
            ("frames=1e12", "frames=1e12: must be"), ("frames=1.5", "frames=1.5: must be"),
            ("frames=-1", "frames=-1: must be"), ("frames=99999999999999999999", "must be a whole number"),
            ("frames=%201", "must be a whole number"),
            ("lives=2", "lives=2: must be 3, 4, 5 or 6"), ("lives=7", "lives=7: must be"), ("lives=99", "lives=99: must be"),
            ("lives=", "lives=: must be"), ("lives=3.0", "lives=3.0: must be"),
            ("bonus-life=1499", "bonus-life=1499: must be 1000 or 1500"), ("bonus-life=", "bonus-life=: must be"),
            ("bonus-life=banana", "bonus-life=banana: must be"),
            ("exact=banana", "exact=banana: must be"), ("color=2", "color=2: must be"), ("sound=on", "sound=on: must be"),
            ("keys=1:Q", "keys=1:Q: "), ("keys=0:C", "keys=0:C: "), ("keys=3-1:C", "keys=3-1:C: "), ("keys=x", "keys=x: "),
            ("dispatch=x:C", "dispatch=x:C: "), ("dispatch=1:C&keys=1:C", "give one"),
            ("keys=" + "1:Q," * 1000, "…"),  # a long value is quoted cut short
        ]
        for extra in accepted:
            frames = "" if extra.startswith("frames=") else "frames=1&"
            title, fields, text, _ = page(f"rom=invaders.rom&{frames}{extra}")
            check(f"{extra} is accepted", title == "done" and fields.get("frames") == "1")
        for extra, words in refused:
            frames = "" if extra.startswith("frames=") else "frames=1&"
            title, fields, text, stats = page(f"rom=invaders.rom&{frames}{extra}")
            check(f"{extra[:40]} is refused: \"{text[:100]}\"", title == "error" and words in text and text == stats
                  and len(text) < 400)
        title, fields, text, _ = page("rom=invaders.rom&frames=1&live=4")
        check(f"an unknown parameter is said, and the game plays: \"{text[:60]}\"", title == "done"
              and fields.get("frames") == "1" and text.startswith("Unknown parameter live ignored"))
        # The highest frame count starts a run (it is not refused): seen running, then left.
        browser.open(server.url + "index.html?rom=invaders.rom&frames=1000000000")
        browser.wait_for("document.title === 'error' || window.tarvok !== undefined && window.tarvok.frame() >= 2000")
        check("frames=1000000000 is accepted and plays", browser.evaluate("document.title") != "error")
        # dispatch= plays its keys as events only in automation.
        check("dispatch= without frames= is refused", playing("rom=invaders.rom&dispatch=1:C") == "error"
              and "needs frames=N" in message())
        check("keys= without frames= plays (a script in paced play)", playing("rom=invaders.rom&keys=1:C") != "error")

        # rom=: malformed, elsewhere, missing, the wrong size (not read when its size is told).
        for extra, words in (("rom=http://[", "rom=http://[: not a URL"), ("rom=", "rom=: needs a file name"),
                             ("rom=http://192.0.2.1/invaders.rom", "only a ROM from this page's own server"),
                             ("rom=missing.rom", "rom=missing.rom: 404"), ("", "plays the ROM given by rom=URL"),
                             ("rom=never-answers.rom", "rom=never-answers.rom: nothing came within 10 seconds"),
                             ("rom=short.rom", "short.rom: This file has 100 bytes; the Space Invaders image has 8192"),
                             ("rom=big.rom", "big.rom: This file has 1048576 bytes")):
            title, _, text, stats = page(f"{extra}&frames=10")
            check(f"{extra or 'no rom='}: \"{text}\"", title == "error" and words in text and text == stats)

        # The file chooser: a file of the wrong size is not read and another may follow; the ROM then plays
        # and is remembered for the next visit.
        browser.open(server.url + "index.html")  # the ROM of the games above is remembered: forget it
        browser.wait_for("window.tarvok !== undefined")
        browser.evaluate("document.getElementById('tarvok-forget').click()")
        browser.wait_for("document.getElementById('tarvok-load').style.display === 'block'")
        chooser = browser.call("DOM.querySelector", nodeId=browser.call("DOM.getDocument")["root"]["nodeId"],
                               selector="#tarvok-file")["nodeId"]
        browser.call("DOM.setFileInputFiles", nodeId=chooser, files=[os.path.join(site, "big.rom")])
        text = browser.wait_for("document.getElementById('tarvok-message').textContent.includes('bytes') &&"
                                " document.getElementById('tarvok-message').textContent")
        check(f"a chosen file of the wrong size: \"{text}\"", "big.rom: This file has 1048576 bytes" in text
              and browser.evaluate("document.title") != "error")
        browser.call("DOM.setFileInputFiles", nodeId=chooser, files=[os.path.join(site, "invaders.rom")])
        check("then the right one plays", browser.wait_for("window.tarvok !== undefined && window.tarvok.frame() > 10"))
        browser.open(server.url + "index.html")
        check("and the next visit starts with the remembered ROM",
              browser.wait_for("window.tarvok !== undefined && window.tarvok.frame() > 10"))

        # A page whose WebAssembly cannot be had says so.
        browser.open(server.url + "broken/index.html?rom=invaders.rom&frames=10")
        browser.wait_for("document.title === 'error' || document.title === 'done'")
        check(f"without tarvok.wasm the page says so: \"{message()[:120]}\"",
              browser.evaluate("document.title") == "error" and message() != "")

        # --- The machine's endings: the native program's words, the title `error`, the message in the results.
        for rom, exact, status in (("hlt.rom", True, 4), ("opcode.rom", False, 2)):
            code, said, _ = native_run(native_tree(rom, images[rom]), ["--frames=10"] + (["--exact"] if exact else []))
            words = said.splitlines()[-1] if status == 2 else "a HLT instruction that nothing can resume"
            title, _, text, stats = page(f"rom={rom}&frames=10{'' if exact else '&exact=0'}")
            check(f"{rom}: \"{text}\" (native: status {code}, \"{words}\")", code == status and title == "error"
                  and text == stats and words in text and f"status {status}" in text)
        title = playing("rom=hlt.rom")
        browser.wait_for("document.title === 'error'")
        check(f"in paced play the HLT stops the game with the message: \"{message()}\"",
              "a HLT instruction that nothing can resume" in message())

        # --- The quick slot: one per ROM and machine model; a refused state in the native words; nothing leaked.
        idb = """(action) => new Promise((resolve, reject) => {
            const open = indexedDB.open('tarvok', 1);
            open.onsuccess = () => {
              const request = action(open.result.transaction('files', 'readwrite').objectStore('files'));
              request.onsuccess = () => resolve(request.result);
              request.onerror = () => reject(request.error);
            };
            open.onerror = () => reject(open.error);
          })"""

        def slot_bytes(slot):
            return bytes(browser.evaluate(f"({idb})((s) => s.get('{slot}')).then((b) => Array.from(b))"))

        def native_refusal(state, rom_tree):
            path = os.path.join(site, "refused.state")
            with open(path, "wb") as f:
                f.write(state)
            code, _, err = native_run(rom_tree, ["--exact", "--frames=1", f"--load-state={path}"])
            at = err.find(path + ": ")  # the words after the file's name
            return err.strip()[at + len(path) + 2:] if code == 2 and at >= 0 else f"(status {code}: {err})"

        playing("rom=invaders.rom&exact=0")
        slot_own = browser.evaluate("window.tarvok.slot()")
        check(f"F5 saves in TARVOK's own model's slot {slot_own}", key("F5").startswith("Saved at frame"))
        playing("rom=other.rom")
        slot_other = browser.evaluate("window.tarvok.slot()")
        check(f"F5 saves another ROM's game in its slot {slot_other}", key("F5").startswith("Saved at frame"))
        playing("rom=invaders.rom")
        slot = browser.evaluate("window.tarvok.slot()")
        check(f"F9 on the exact machine does not find the other model's or ROM's game ({slot})",
              len({slot, slot_own, slot_other}) == 3 and key("F9").startswith("No saved game yet"))
        for source, what in ((slot_own, "the other model's state"), (slot_other, "another ROM's state")):
            words = native_refusal(slot_bytes(source), tree)
            browser.evaluate(f"({idb})((s) => s.get('{source}')).then((b) => ({idb})((s) => s.put(b, '{slot}')))")
            frame = browser.evaluate("window.tarvok.frame()")
            shown = key("F9")
            before = browser.evaluate("window.tarvok.heapInUse()")
            check(f"F9 with {what}: \"{shown}\", as the native \"{words}\"", shown == f"quick load: {slot}: {words}"
                  and browser.evaluate("document.title") != "error")
            after = browser.evaluate("(async () => { for (let i = 0; i < 20; ++i) await window.tarvok.quickLoad();"
                                     " return window.tarvok.heapInUse(); })()")
            check(f"20 refused loads leave the heap as it was ({before} bytes, then {after}); the game plays on",
                  after == before and browser.wait_for(f"window.tarvok.frame() > {frame + 10}"))
        check("F5 then F9 on the same machine loads", key("F5").startswith("Saved at frame")
              and key("F9").startswith("Loaded the game of frame"))

        # --- Keys: a tap or a touch between two frames counts in the next frame; a gamepad's buttons are keys.
        title, _, _, _ = page("rom=invaders.rom&frames=299")
        taps = browser.evaluate("""(() => {
            const t = window.tarvok, credits = () => t.peek(0x20eb), run = (n) => { for (let i = 0; i < n; ++i) t.step(); };
            const result = {};
            document.dispatchEvent(new KeyboardEvent('keydown', {code: 'KeyC'}));
            document.dispatchEvent(new KeyboardEvent('keyup', {code: 'KeyC'}));
            result.tapFrame = t.step(); result.afterTap = t.step(); run(60); result.creditsAfterTap = credits();
            const coin = document.querySelector('#tarvok-touch button[data-key="1"]');
            coin.dispatchEvent(new PointerEvent('pointerdown', {pointerId: 7, bubbles: true}));
            coin.dispatchEvent(new PointerEvent('pointerup', {pointerId: 7, bubbles: true}));
            result.touchFrame = t.step(); result.afterTouch = t.step(); run(60); result.creditsAfterTouch = credits();
            return result; })()""")
        check(f"a key tapped between two frames counts in the next frame only, and the game takes the coin: {taps}",
              title == "done" and taps["tapFrame"] == 1 and taps["afterTap"] == 0 and taps["creditsAfterTap"] == 1)
        check("a short touch of the coin button counts the same way",
              taps["touchFrame"] == 1 and taps["afterTouch"] == 0 and taps["creditsAfterTouch"] == 2)

        pad_cases = [  # (what, pressed buttons, left stick x, keys)
            ("nothing", [], 0, 0), ("Select: coin", [8], 0, 0x01), ("Start: one-player start", [9], 0, 0x04),
            ("L1: two-player start", [4], 0, 0x02), ("A: fire", [0], 0, 0x10), ("B: fire", [1], 0, 0x10),
            ("D-pad left", [14], 0, 0x20), ("D-pad right", [15], 0, 0x40),
            ("stick at the dead zone's edge, left", [], -0.25, 0), ("stick past it, left", [], -0.26, 0x20),
            ("stick at the dead zone's edge, right", [], 0.25, 0), ("stick past it, right", [], 0.26, 0x40),
            ("stick fully left", [], -1, 0x20), ("stick not a number", [], "NaN", 0),
            ("the other buttons: nothing", [2, 3, 5, 6, 7, 10, 11, 12, 13, 16], 0, 0),
            ("Select, A and D-pad right at once", [8, 0, 15], 0, 0x51),
        ]
        fake_pad = ("(pressed, x, connected = true) => ({connected, mapping: 'standard', axes: [x, 0, 0, 0], buttons:"
                    " Array.from({length: 17}, (_, i) => ({pressed: pressed.includes(i), value: pressed.includes(i) ? 1 : 0}))})")
        for what, pressed, x, expected in pad_cases:
            got = browser.evaluate(f"tarvokGamepadKeys(({fake_pad})({json.dumps(pressed)}, {x}))")
            check(f"gamepad {what}: keys {got}", got == expected)
        # Buttons as some browsers give them: plain numbers, or objects with a value and no `pressed`.
        # Either counts as down above 0.5 (a trigger's half travel), not at it.
        button_cases = [  # (what, button 0 as the browser gives it, keys)
            ("the number 1", "1", 0x10), ("the number 0.51", "0.51", 0x10), ("the number 0.5", "0.5", 0),
            ("the number 0", "0", 0), ("a value of 1 alone", "{value: 1}", 0x10),
            ("a value of 0.51 alone", "{value: 0.51}", 0x10), ("a value of 0.5 alone", "{value: 0.5}", 0),
            ("a value of 0 alone", "{value: 0}", 0), ("pressed, its value 0", "{pressed: true, value: 0}", 0x10),
        ]
        button_pad = ("(button) => ({connected: true, mapping: 'standard', axes: [0, 0, 0, 0],"
                      " buttons: Array.from({length: 17}, (_, i) => i === 0 ? button : 0)})")
        for what, button, expected in button_cases:
            got = browser.evaluate(f"tarvokGamepadKeys(({button_pad})({button}))")
            check(f"gamepad button A given as {what}: keys {got}", got == expected)
        check("a pad that is not connected gives no keys", browser.evaluate(f"tarvokGamepadKeys(({fake_pad})([8, 0], -1, false))") == 0)
        check("no pad gives no keys", browser.evaluate("tarvokGamepadKeys(null) + tarvokGamepadKeys(undefined)") == 0)
        played = browser.evaluate(f"""(() => {{
            const pad = {fake_pad}, t = window.tarvok, frames = [];
            let now = pad([8], 0);
            Object.defineProperty(navigator, 'getGamepads', {{value: () => [null, now], configurable: true}});
            frames.push(t.step(), t.step());
            now = pad([], 0); frames.push(t.step());
            for (let i = 0; i < 60; ++i) t.step();
            now = pad([0], -0.9); frames.push(t.step());
            now = pad([], 0); frames.push(t.step());
            return {{frames, credits: t.peek(0x20eb)}}; }})()""")
        check(f"the browser's first gamepad is read once a frame, as keys: {played}",
              played["frames"] == [1, 1, 0, 0x30, 0] and played["credits"] == 3)
        numbers = browser.evaluate("""(() => {
            const pad = (pressed) => ({connected: true, mapping: 'standard', axes: [0, 0, 0, 0],
                                       buttons: Array.from({length: 17}, (_, i) => pressed.includes(i) ? 1 : 0)});
            const t = window.tarvok, frames = [], before = t.peek(0x20eb);
            let now = pad([8]);
            Object.defineProperty(navigator, 'getGamepads', {value: () => [now], configurable: true});
            frames.push(t.step(), t.step());
            now = pad([]); frames.push(t.step());
            for (let i = 0; i < 60; ++i) t.step();
            return {frames, coins: t.peek(0x20eb) - before}; })()""")
        check(f"a gamepad whose buttons are plain numbers plays: {numbers}",
              numbers["frames"] == [1, 1, 0] and numbers["coins"] == 1)

        # --- Sound: the saucer's voice plays exactly while the saucer flies (the machine's flag).
        title, _, _, _ = page(f"rom=invaders.rom&sound&lives=6&frames=1&keys={long_game}")
        trace = browser.evaluate("""(() => { const t = window.tarvok, out = [];
            while (t.frame() < 6000) { t.step(); const s = t.saucer(); out.push(s.flag + '' + s.voice); }
            return out.join(''); })()""") or ""
        pairs = [trace[i:i + 2] for i in range(0, len(trace), 2)]
        flights = min(sum(1 for a, b in zip(pairs, pairs[1:]) if a[0] == "0" and b[0] == "1"),
                      sum(1 for a, b in zip(pairs, pairs[1:]) if a[0] == "1" and b[0] == "0"))
        mismatched = [i + 2 for i, p in enumerate(pairs) if p[0] != p[1]]
        check(f"with ?sound the saucer's voice plays only while the saucer flies ({flights} flights,"
              f" {sum(p[0] == '1' for p in pairs)} frames; frames where they differ: {mismatched[:5]})",
              title == "done" and len(pairs) == 5999 and flights >= 2 and not mismatched)

        # --- The bonus switch: the extra cannon at 1,500 points, or 1,000 with bonus-life=1000.
        for extra, score, gained, reached in (("", 0x0990, 0, 0x1000), ("&bonus-life=1500", 0x0990, 0, 0x1000),
                                              ("&bonus-life=1000", 0x0990, 1, 0x1000), ("", 0x1490, 1, 0x1500)):
            title, _, _, _ = page(f"rom=invaders.rom&lives=6&frames=1000&keys={long_game}{extra}")
            got = browser.evaluate(f"""(() => {{ const t = window.tarvok, ships = () => t.peek(0x21ff);
                t.poke(0x20f8, {score & 0xFF}); t.poke(0x20f9, {score >> 8});  // the score, in BCD
                const before = ships();
                while (t.frame() < 1400) t.step();
                return {{gained: ships() - before, score: t.peek(0x20f9) * 256 + t.peek(0x20f8), port2: t.port2()}}; }})()""")
            bonus1000 = extra.endswith("1000")
            check(f"bonus-life {'1000' if bonus1000 else '1500'}, score from {score:x} to {got['score']:x}:"
                  f" {got['gained']} cannon gained, port 2 {got['port2']:#04x}",
                  title == "done" and got["gained"] == gained and got["score"] >= reached
                  and bool(got["port2"] & 0x08) == bonus1000)

        # --- Paced play: never faster than 60 frames a second of the page's clock (a busy machine only slows it).
        playing("rom=invaders.rom")
        browser.wait_for("window.tarvok.frame() > 0")
        browser.evaluate("window.pacing = [performance.now(), window.tarvok.frame()]")
        browser.wait_for("window.tarvok.frame() >= window.pacing[1] + 120")
        frames, ms = browser.evaluate("[window.tarvok.frame() - window.pacing[1], performance.now() - window.pacing[0]]")
        check(f"paced: {frames} frames in {ms:.0f} ms ({frames * 1000 / ms:.1f} a second), never ahead of the clock",
              frames <= ms * 60 / 1000 + 2)
    finally:
        browser.close()
        server.close()
finally:
    shutil.rmtree(site, ignore_errors=True)

if failures:
    print(f"{failures} check(s) failed")
    sys.exit(1)
print("all browser checks passed")
