// The page's side of TARVOK in the browser: the ROM (file, drop, ?rom= or
// the browser's storage), the options from the URL, the keyboard, touch
// buttons and gamepad as a frame's keys, 60 frames a second from
// requestAnimationFrame, the picture on a canvas, Web Audio from the machine's
// mixer, save states in the browser's storage, and the automation of ?frames=N
// for tests. Every error ends on the page: a message, and the title `error`.
"use strict";

// The machine's keys (port 1's bits) from a gamepad of the browser's standard
// mapping, as the RetroPad of the libretro core: Back/Select (8) coin, Start
// (9) one-player start, L1 (4) two-player start, A and B (0, 1) fire, the
// D-pad's left and right (14, 15) and the left stick's x axis past its dead
// zone move. A pure function of the pad, so a test can hand it a fake one.
const tarvokPadDeadZone = 0.25;
function tarvokGamepadKeys(pad) {
  if (!pad || pad.connected === false) return 0;
  const on = (i) => {
    const button = pad.buttons ? pad.buttons[i] : undefined;
    if (typeof button === "number") return button > 0.5;
    return !!button && (button.pressed === true || button.value > 0.5);
  };
  const x = pad.axes && Number.isFinite(pad.axes[0]) ? pad.axes[0] : 0;
  let keys = 0;
  if (on(8)) keys |= 0x01;
  if (on(4)) keys |= 0x02;
  if (on(9)) keys |= 0x04;
  if (on(0) || on(1)) keys |= 0x10;
  if (on(14) || x < -tarvokPadDeadZone) keys |= 0x20;
  if (on(15) || x > tarvokPadDeadZone) keys |= 0x40;
  return keys;
}

(async () => {
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const KEY = { coin: 0x01, start2: 0x02, start1: 0x04, fire: 0x10, left: 0x20, right: 0x40 };
  const keyCodes = { KeyC: KEY.coin, Digit2: KEY.start2, KeyX: KEY.start1, Space: KEY.fire, ArrowLeft: KEY.left, ArrowRight: KEY.right };
  const message = (text, error) => { $("tarvok-message").textContent = text; $("tarvok-message").className = error ? "error" : ""; };
  const automation = params.has("frames");

  // Every error ends here: the message on the page, the title `error`, and
  // for automation the message in #tarvok-stats too. The page stops.
  let failed = false;
  function fail(text) {
    if (failed) return;
    failed = true;
    message(text, true);
    document.title = "error";
    $("tarvok-stats").textContent = text;
    if (automation) $("tarvok-results").style.display = "block";
  }
  addEventListener("error", (event) => fail(`Internal error: ${event.message}`));
  addEventListener("unhandledrejection", (event) => fail(`Internal error: ${event.reason && event.reason.message || event.reason}`));
  // A value as a message quotes it: cut to a readable length, control characters escaped.
  const shown = (text) => {
    const cut = text.length > 60 ? text.slice(0, 60) + "…" : text;
    return cut.replace(/[\u0000-\u001f\u007f]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`);
  };

  // Options, as the long options of the command line: a bad value is an error, never a guess.
  const problems = [];
  const switchOf = (name, fallback) => {
    if (!params.has(name)) return fallback;
    const value = params.get(name);
    if (["", "1", "true", "yes"].includes(value)) return true;
    if (["0", "false", "no"].includes(value)) return false;
    problems.push(`${name}=${shown(value)}: must be 1, true, yes, 0, false or no (or no value)`);
    return fallback;
  };
  const options = {
    exact: switchOf("exact", true), color: switchOf("color", false), sound: switchOf("sound", false),
    fps: switchOf("fps", false), twoPlayers: switchOf("two-players", false), lives: 3, bonus1000: false,
  };
  if (params.has("lives")) {
    if (/^[3-6]$/.test(params.get("lives"))) options.lives = Number(params.get("lives"));
    else problems.push(`lives=${shown(params.get("lives"))}: must be 3, 4, 5 or 6`);
  }
  if (params.has("bonus-life")) {
    if (["1000", "1500"].includes(params.get("bonus-life"))) options.bonus1000 = params.get("bonus-life") === "1000";
    else problems.push(`bonus-life=${shown(params.get("bonus-life"))}: must be 1000 or 1500`);
  }
  let frames = 0;
  if (automation) {
    const value = params.get("frames");
    if (/^[0-9]{1,10}$/.test(value) && Number(value) >= 1 && Number(value) <= 1e9) frames = Number(value);
    else problems.push(`frames=${shown(value)}: must be a whole number from 1 to 1000000000`);
  }
  // A "+" typed in a query string arrives as a space: both join keys.
  const scriptName = params.has("dispatch") ? "dispatch" : params.has("keys") ? "keys" : null;
  const scriptText = scriptName ? params.get(scriptName).replace(/ /g, "+") : "";
  if (params.has("dispatch") && params.has("keys")) problems.push("keys= and dispatch= are two ways of the same script: give one");
  if (params.has("dispatch") && !automation) problems.push("dispatch= plays its keys as events in automation: it needs frames=N");
  if (problems.length) return fail(problems.join("\n"));
  // An unknown parameter (a typo) is said, as the command line warns of an unknown --word, and the game plays.
  const known = ["rom", "frames", "keys", "dispatch", "exact", "color", "sound", "fps", "two-players", "lives", "bonus-life"];
  const unknown = [...new Set(params.keys())].filter((name) => !known.includes(name));
  const warning = unknown.length ? `Unknown parameter ${unknown.map(shown).join(", ")} ignored (known: ${known.join(", ")}).` : "";

  // The browser's storage: the ROM and one quick slot per ROM and machine model.
  // (Not in automation: a test leaves the browser's storage as it was.)
  const store = automation ? null : await new Promise((resolve) => {
    const open = indexedDB.open("tarvok", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("files");
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => resolve(null);
  });
  // Reads (value undefined), writes, deletes (null) or, with key null, forgets everything.
  const stored = (key, value) => new Promise((resolve) => {
    if (!store) return resolve(undefined);
    const tx = store.transaction("files", value === undefined ? "readonly" : "readwrite");
    const files = tx.objectStore("files");
    const request = key === null ? files.clear() : value === undefined ? files.get(key) : value === null ? files.delete(key) : files.put(value, key);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => resolve(undefined);
  });

  const Module = await createTarvok({ onAbort: (what) => fail(`The machine's WebAssembly stopped: ${what}`) });
  const api = {
    start: Module.cwrap("tarvok_start", "number", ["number", "number", "number", "number", "number", "number", "number", "number"]),
    error: Module.cwrap("tarvok_error", "string", []),
    runFrame: Module.cwrap("tarvok_run_frame", "number", ["number"]),
    picture: Module.cwrap("tarvok_picture", "number", []),
    frame: Module.cwrap("tarvok_frame", "number", []),
    instructions: Module.cwrap("tarvok_instructions", "number", []),
    cycles: Module.cwrap("tarvok_cycles", "number", []),
    romHash: Module.cwrap("tarvok_rom_hash", "number", []),
    exact: Module.cwrap("tarvok_exact", "number", []),
    lastKeys: Module.cwrap("tarvok_last_keys", "number", []),
    port2: Module.cwrap("tarvok_port2", "number", []),
    peek: Module.cwrap("tarvok_peek", "number", ["number"]),
    poke: Module.cwrap("tarvok_poke", null, ["number", "number"]),
    saucerFlag: Module.cwrap("tarvok_saucer_flag", "number", []),
    saucerVoice: Module.cwrap("tarvok_saucer_voice", "number", []),
    heapInUse: Module.cwrap("tarvok_heap_in_use", "number", []),
    mix: Module.cwrap("tarvok_mix", null, ["number", "number"]),
    silence: Module.cwrap("tarvok_silence", null, []),
    saveState: Module.cwrap("tarvok_save_state", "number", []),
    savedStateSize: Module.cwrap("tarvok_saved_state_size", "number", []),
    loadState: Module.cwrap("tarvok_load_state", "number", ["number", "number"]),
    setScript: Module.cwrap("tarvok_set_script", "number", ["string"]),
    scriptKeys: Module.cwrap("tarvok_script_keys", "number", ["number"]),
    runUntil: Module.cwrap("tarvok_run_until", "number", ["number"]),
  };
  // Bytes handed to the machine: in its memory for the call only, freed whatever happens.
  function withBytes(bytes, use) {
    const at = Module._malloc(Math.max(1, bytes.length));
    if (!at) throw new Error("out of memory");
    try {
      Module.HEAPU8.set(bytes, at);
      return use(at);
    } finally {
      Module._free(at);
    }
  }

  // The picture: 224 x 256 RGBA in the machine's memory, drawn at an integer scale.
  const canvas = $("tarvok-canvas");
  const screen = canvas.getContext("2d");
  const picture = document.createElement("canvas");
  picture.width = 224; picture.height = 256;
  const pictureContext = picture.getContext("2d");
  const image = pictureContext.createImageData(224, 256);
  function fit() {
    const touch = getComputedStyle($("tarvok-touch")).display !== "none" ? 80 : 0;
    const room = document.fullscreenElement ? [innerWidth, innerHeight] : [innerWidth - 16, innerHeight - 120 - touch];
    const scale = Math.max(1, Math.floor(Math.min(room[0] / 224, room[1] / 256)));
    canvas.width = 224 * scale; canvas.height = 256 * scale;
    screen.imageSmoothingEnabled = false;
    draw();
  }
  let started = false;
  function draw() {
    if (!started) return;
    const at = api.picture();
    image.data.set(Module.HEAPU8.subarray(at, at + 224 * 256 * 4));
    pictureContext.putImageData(image, 0, 0);
    screen.imageSmoothingEnabled = false;
    screen.drawImage(picture, 0, 0, canvas.width, canvas.height);
  }
  addEventListener("resize", fit);
  document.addEventListener("fullscreenchange", fit);
  const toggleFullscreen = () => (document.fullscreenElement ? document.exitFullscreen() : $("tarvok-screen").requestFullscreen()).catch(() => {});
  $("tarvok-fullscreen").onclick = toggleFullscreen;

  // Keys: down now, tapped since the last frame (a press and release between
  // two frames still counts in the next), and the gamepad's, read once a
  // frame. One value per frame, whatever the source.
  let down = 0, tapped = 0, pad = 0, paused = false;
  const press = (bit) => { down |= bit; tapped |= bit; };
  const release = (bit) => { down &= ~bit; };
  function readGamepad() {
    const pads = navigator.getGamepads ? Array.from(navigator.getGamepads() || []) : [];
    pad = tarvokGamepadKeys(pads.find((p) => p && p.connected !== false));
  }
  const frameKeys = () => { const keys = down | tapped | pad; tapped = 0; return keys; };
  // One frame with the keys of now; false when the machine stopped (the page then says why).
  function playFrame(keys) {
    if (api.runFrame(keys) === 0) return true;
    fail(api.error());
    return false;
  }

  // Sound: Web Audio starts on the first key or touch, as browsers require.
  let audio = null;
  function startAudio() {
    if (!options.sound || audio || failed) return;
    audio = new AudioContext({ sampleRate: 44100 });
    const node = audio.createScriptProcessor(1024, 0, 1);
    const buffer = Module._malloc(1024 * 4);
    node.onaudioprocess = (event) => {
      const out = event.outputBuffer.getChannelData(0);
      api.mix(buffer, out.length);
      out.set(Module.HEAPF32.subarray(buffer / 4, buffer / 4 + out.length));
    };
    node.connect(audio.destination);
  }

  // Save states in the browser's storage: one quick slot per ROM and machine
  // model, as the command line's quick-HASH-MODEL.state files.
  const slot = () => `quick-${(api.romHash() >>> 0).toString(16).padStart(8, "0")}-${api.exact() ? "exact" : "tarvok"}.state`;
  async function quickSave() {
    const at = api.saveState(), size = api.savedStateSize();
    if (size === 0) return message(`quick save: ${api.error()}`, true);
    await stored(slot(), Module.HEAPU8.slice(at, at + size));
    message(`Saved at frame ${api.frame()}.`);
  }
  async function quickLoad() {
    const state = await stored(slot());
    if (!state) return message("No saved game yet for this ROM and machine (F5 saves one).", true);
    const refused = withBytes(state, (at) => api.loadState(at, state.length));
    message(refused ? `quick load: ${slot()}: ${api.error()}` : `Loaded the game of frame ${api.frame()}.`, refused);
    draw();
  }

  function togglePause() {
    paused = !paused;
    $("tarvok-paused").style.display = paused ? "flex" : "none";
    if (paused) api.silence();
    clock = null;
  }
  document.addEventListener("keydown", (event) => {
    startAudio();
    if (event.code in keyCodes) { press(keyCodes[event.code]); event.preventDefault(); return; }
    if (event.repeat || failed) return;
    if (event.code === "KeyP" || event.code === "Escape") togglePause();
    else if (event.code === "F11") { toggleFullscreen(); event.preventDefault(); }
    else if (event.code === "F5" && started) { quickSave(); event.preventDefault(); }
    else if (event.code === "F9" && started) { quickLoad(); event.preventDefault(); }
  });
  document.addEventListener("keyup", (event) => { if (event.code in keyCodes) release(keyCodes[event.code]); });
  for (const button of document.querySelectorAll("#tarvok-touch button")) {
    const bit = Number(button.dataset.key);
    button.addEventListener("pointerdown", (event) => {
      startAudio(); press(bit); event.preventDefault();
      try { button.setPointerCapture(event.pointerId); } catch (e) { /* a pointer already gone */ }
    });
    for (const end of ["pointerup", "pointercancel", "lostpointercapture"]) button.addEventListener(end, () => release(bit));
  }
  document.addEventListener("click", startAudio);

  // Paced play: exactly one frame per sixtieth of a second of the clock,
  // whatever the display's refresh rate; after a long stall (a hidden tab) the
  // game goes on from now rather than catching up.
  let clock = null, played = 0, fpsShown = 0, fpsFrames = 0, fpsSince = performance.now();
  function tick(now) {
    if (failed) return;
    if (!paused) {
      if (clock === null) { clock = now; played = 0; }
      let due = Math.floor((now - clock) * 60 / 1000) - played;
      if (due > 6) { clock = now; played = 0; due = 1; }
      if (due > 0) readGamepad();
      for (let i = 0; i < due; ++i) {
        if (!playFrame(frameKeys() | api.scriptKeys(api.frame() + 1))) return draw();
        ++played; ++fpsFrames;
      }
      if (due > 0) draw();
    }
    if (options.fps && now - fpsSince >= 500) {
      fpsShown = Math.round(fpsFrames * 1000 / (now - fpsSince)); fpsFrames = 0; fpsSince = now;
      $("tarvok-fps").textContent = `${fpsShown} FPS`;
    }
    requestAnimationFrame(tick);
  }

  // ?frames=N&keys=SCRIPT: the script's frames unpaced, then the results in
  // the page. ?dispatch=SCRIPT does the same through real keyboard events.
  function fnv1a(bytes) {
    let hash = 0x811c9dc5;
    for (let i = 0; i < bytes.length; ++i) hash = Math.imul(hash ^ bytes[i], 0x01000193) >>> 0;
    return hash.toString(16).padStart(8, "0");
  }
  async function runAutomation() {
    const codeOf = Object.fromEntries(Object.entries(keyCodes).map(([code, bit]) => [bit, code]));
    const begun = performance.now();
    let held = 0;
    while (api.frame() < frames && !failed) {
      if (scriptName === "dispatch") {  // a slice of frames, each with its keys pressed and released as events
        const end = Math.min(frames, api.frame() + 200);
        while (api.frame() < end && !failed) {
          const want = api.scriptKeys(api.frame() + 1);
          for (const bit of Object.values(KEY)) {
            const type = (want & bit) && !(held & bit) ? "keydown" : !(want & bit) && (held & bit) ? "keyup" : null;
            if (type) document.dispatchEvent(new KeyboardEvent(type, { code: codeOf[bit], bubbles: true }));
          }
          held = want;
          playFrame(frameKeys());
        }
      } else {
        const target = Math.min(frames, api.frame() + 2000);
        if (api.runUntil(target) < target) fail(api.error());
      }
      await new Promise((resolve) => setTimeout(resolve, 0));  // the page stays alive between slices
    }
    if (failed) return draw();
    const seconds = (performance.now() - begun) / 1000;
    draw();
    const rgba = image.data, rgb = new Uint8Array(224 * 256 * 3);
    for (let p = 0, q = 0; p < rgba.length; p += 4, q += 3) { rgb[q] = rgba[p]; rgb[q + 1] = rgba[p + 1]; rgb[q + 2] = rgba[p + 2]; }
    $("tarvok-picture").src = picture.toDataURL("image/png");
    $("tarvok-stats").textContent = [
      `frames ${api.frame()}`, `instructions ${api.instructions()}`, `cycles ${api.cycles()}`,
      `seconds ${seconds.toFixed(3)}`, `frames-per-second ${(frames / seconds).toFixed(1)}`, `picture-rgb-fnv1a ${fnv1a(rgb)}`,
    ].join("\n");
    $("tarvok-results").style.display = "block";
    document.title = "done";
  }

  // `bytes` null: a file of `size` bytes not read (no image is that size).
  // A file the player chose may be followed by another: its error is no end.
  async function begin(bytes, size, source, chosen = false) {
    const start = (at) => api.start(at, size, options.exact, options.lives, options.bonus1000, options.twoPlayers, options.color, options.sound);
    if (failed || started) return;
    if (bytes ? withBytes(bytes, start) : start(0)) return chosen ? message(`${source}: ${api.error()}`, true) : fail(`${source}: ${api.error()}`);
    if (scriptName && api.setScript(scriptText) !== 0) return fail(`${scriptName}=${shown(scriptText)}: ${api.error()}`);
    if (bytes && source !== "stored") await stored("rom", bytes);
    started = true;
    $("tarvok-load").style.display = "none";
    message([warning, options.sound && !automation ? "Press a key or tap to start the sound." : ""].filter(Boolean).join(" "));
    $("tarvok-fps").style.display = options.fps ? "block" : "none";
    fit();
    // For tests and the curious: the machine as the page plays it.
    window.tarvok = {
      frame: () => api.frame(), paused: () => paused, failed: () => failed,
      // One frame now, as paced play plays it: its keys, or -1 when the machine stopped.
      step: () => { readGamepad(); return playFrame(frameKeys() | api.scriptKeys(api.frame() + 1)) ? api.lastKeys() : -1; },
      lastKeys: () => api.lastKeys(), port2: () => api.port2(),
      peek: (address) => api.peek(address), poke: (address, value) => api.poke(address, value),
      saucer: () => ({ flag: api.saucerFlag(), voice: api.saucerVoice() }), heapInUse: () => api.heapInUse(),
      slot, quickSave, quickLoad,
    };
    if (automation) return runAutomation();
    requestAnimationFrame(tick);
  }

  // Where the ROM comes from: ?rom=URL (same origin), else the browser's storage, else the user.
  const imageBytes = 8192;
  $("tarvok-forget").onclick = async () => { await stored(null, null); location.reload(); };
  const chooseFile = async (file) => begin(file.size === imageBytes ? new Uint8Array(await file.arrayBuffer()) : null, file.size, shown(file.name), true);
  $("tarvok-file").onchange = (event) => event.target.files[0] && chooseFile(event.target.files[0]);
  const load = $("tarvok-load");
  for (const type of ["dragenter", "dragover"]) document.addEventListener(type, (event) => { event.preventDefault(); load.classList.add("drag"); });
  document.addEventListener("dragleave", () => load.classList.remove("drag"));
  document.addEventListener("drop", (event) => {
    event.preventDefault(); load.classList.remove("drag");
    if (event.dataTransfer.files[0]) chooseFile(event.dataTransfer.files[0]);
  });

  if (params.has("rom")) {
    const value = params.get("rom");
    if (value === "") return fail("rom=: needs a file name");
    let url;
    try { url = new URL(value, location.href); } catch (e) { return fail(`rom=${shown(value)}: not a URL`); }
    if (url.origin !== location.origin) return fail(`rom=${shown(value)}: only a ROM from this page's own server is loaded`);
    // As the command line gives a ROM file 10 seconds for its first bytes, so a server that never answers ends too.
    const signal = AbortSignal.timeout(10000);
    const response = await fetch(url, { signal }).catch(() => null);
    const late = signal.aborted ? "nothing came within 10 seconds" : "it could not be fetched";
    if (!response || !response.ok) return fail(`rom=${shown(value)}: ${response ? `${response.status} ${response.statusText}` : late}`);
    const name = decodeURIComponent(url.pathname.split("/").pop()) || url.pathname;
    // A file whose size is told and wrong is not read (a huge one would fill the memory).
    const told = Number(response.headers.get("Content-Length") ?? NaN);
    if (Number.isInteger(told) && told !== imageBytes) { response.body?.cancel(); return begin(null, told, shown(name)); }
    const body = await response.arrayBuffer().catch(() => null);
    if (!body) return fail(`rom=${shown(value)}: ${signal.aborted ? "nothing came within 10 seconds" : "it could not be read"}`);
    const bytes = new Uint8Array(body);
    return begin(bytes.length === imageBytes ? bytes : null, bytes.length, shown(name));
  }
  if (automation) return fail("frames=N plays the ROM given by rom=URL: none was given");
  const remembered = await stored("rom");
  if (remembered) return begin(new Uint8Array(remembered), remembered.length, "stored");
  load.style.display = "block";
  message([warning, "Choose your Space Invaders ROM image to play."].filter(Boolean).join(" "));
})();
