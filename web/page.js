// The page's side of TARVOK in the browser: the ROM (file, drop, ?rom= or
// the browser's storage), the options from the URL, the keyboard and touch
// buttons as a frame's keys, 60 frames a second from requestAnimationFrame,
// the picture on a canvas, Web Audio from the machine's mixer, save states in
// the browser's storage, and the automation of ?frames=N for tests.
"use strict";

(async () => {
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const flag = (name) => params.has(name) && !["0", "false", "no"].includes(params.get(name));
  const KEY = { coin: 0x01, start2: 0x02, start1: 0x04, fire: 0x10, left: 0x20, right: 0x40 };
  const keyCodes = { KeyC: KEY.coin, Digit2: KEY.start2, KeyX: KEY.start1, Space: KEY.fire, ArrowLeft: KEY.left, ArrowRight: KEY.right };
  const scriptKeys = { C: KEY.coin, X: KEY.start1, 2: KEY.start2, SPACE: KEY.fire, LEFT: KEY.left, RIGHT: KEY.right };
  const message = (text, error) => { $("tarvok-message").textContent = text; $("tarvok-message").className = error ? "error" : ""; };

  // Options, as the long options of the command line.
  const options = {
    exact: !["0", "false", "no"].includes(params.get("exact") ?? "1"),
    color: flag("color"), sound: flag("sound"), fps: flag("fps"), twoPlayers: flag("two-players"),
    lives: Number(params.get("lives") ?? 3), bonus1000: (params.get("bonus-life") ?? "1500") === "1000",
  };
  if (![3, 4, 5, 6].includes(options.lives)) return message(`lives=${params.get("lives")}: must be 3, 4, 5 or 6`, true);
  if (!["1000", "1500"].includes(params.get("bonus-life") ?? "1500")) return message(`bonus-life=${params.get("bonus-life")}: must be 1000 or 1500`, true);
  const automation = params.has("frames");

  // The browser's storage: the ROM and the quick save slot.
  // (Not in automation: a test leaves the browser's storage as it was.)
  const store = automation ? null : await new Promise((resolve) => {
    const open = indexedDB.open("tarvok", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("files");
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => resolve(null);
  });
  const stored = (key, value) => new Promise((resolve) => {
    if (!store) return resolve(undefined);
    const tx = store.transaction("files", value === undefined ? "readonly" : "readwrite");
    const files = tx.objectStore("files");
    const request = value === undefined ? files.get(key) : value === null ? files.delete(key) : files.put(value, key);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => resolve(undefined);
  });

  const Module = await createTarvok();
  const api = {
    start: Module.cwrap("tarvok_start", "number", ["number", "number", "number", "number", "number", "number", "number", "number"]),
    error: Module.cwrap("tarvok_error", "string", []),
    runFrame: Module.cwrap("tarvok_run_frame", "number", ["number"]),
    picture: Module.cwrap("tarvok_picture", "number", []),
    frame: Module.cwrap("tarvok_frame", "number", []),
    instructions: Module.cwrap("tarvok_instructions", "number", []),
    cycles: Module.cwrap("tarvok_cycles", "number", []),
    mix: Module.cwrap("tarvok_mix", null, ["number", "number"]),
    silence: Module.cwrap("tarvok_silence", null, []),
    saveState: Module.cwrap("tarvok_save_state", "number", []),
    savedStateSize: Module.cwrap("tarvok_saved_state_size", "number", []),
    loadState: Module.cwrap("tarvok_load_state", "number", ["number", "number"]),
    setScript: Module.cwrap("tarvok_set_script", "number", ["string"]),
    runUntil: Module.cwrap("tarvok_run_until", "number", ["number"]),
  };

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
    image.data.set(Module.HEAPU8.subarray(api.picture(), api.picture() + 224 * 256 * 4));
    pictureContext.putImageData(image, 0, 0);
    screen.imageSmoothingEnabled = false;
    screen.drawImage(picture, 0, 0, canvas.width, canvas.height);
  }
  addEventListener("resize", fit);
  document.addEventListener("fullscreenchange", fit);
  const toggleFullscreen = () => (document.fullscreenElement ? document.exitFullscreen() : $("tarvok-screen").requestFullscreen()).catch(() => {});
  $("tarvok-fullscreen").onclick = toggleFullscreen;

  // Keys: down now, and tapped since the last frame (a press and release within a frame still counts).
  let down = 0, tapped = 0, paused = false;
  const press = (bit) => { down |= bit; tapped |= bit; };
  const release = (bit) => { down &= ~bit; };
  const frameKeys = () => { const keys = down | tapped; tapped = 0; return keys; };

  // Sound: Web Audio starts on the first key or touch, as browsers require.
  let audio = null;
  function startAudio() {
    if (!options.sound || audio) return;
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

  // Save states in the browser's storage, one slot per page.
  async function quickSave() {
    const at = api.saveState();
    await stored("state", Module.HEAPU8.slice(at, at + api.savedStateSize()));
    message(`Saved at frame ${api.frame()}.`);
  }
  async function quickLoad() {
    const state = await stored("state");
    if (!state) return message("No saved game yet (F5 saves one).", true);
    const at = Module._malloc(state.length);
    Module.HEAPU8.set(state, at);
    const failed = api.loadState(at, state.length);
    Module._free(at);
    message(failed ? `The saved game cannot be loaded: ${api.error()}` : `Loaded the game of frame ${api.frame()}.`, failed);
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
    if (event.repeat) return;
    if (event.code === "KeyP" || event.code === "Escape") togglePause();
    else if (event.code === "F11") { toggleFullscreen(); event.preventDefault(); }
    else if (event.code === "F5" && started) { quickSave(); event.preventDefault(); }
    else if (event.code === "F9" && started) { quickLoad(); event.preventDefault(); }
  });
  document.addEventListener("keyup", (event) => { if (event.code in keyCodes) release(keyCodes[event.code]); });
  for (const button of document.querySelectorAll("#tarvok-touch button")) {
    const bit = Number(button.dataset.key);
    button.addEventListener("pointerdown", (event) => { startAudio(); press(bit); button.setPointerCapture(event.pointerId); event.preventDefault(); });
    for (const end of ["pointerup", "pointercancel", "lostpointercapture"]) button.addEventListener(end, () => release(bit));
  }
  document.addEventListener("click", startAudio);

  // Paced play: exactly one frame per sixtieth of a second of the clock,
  // whatever the display's refresh rate; after a long stall (a hidden tab) the
  // game goes on from now rather than catching up.
  let clock = null, played = 0, fpsShown = 0, fpsFrames = 0, fpsSince = performance.now();
  function tick(now) {
    if (!paused) {
      if (clock === null) { clock = now; played = 0; }
      let due = Math.floor((now - clock) * 60 / 1000) - played;
      if (due > 6) { clock = now; played = 0; due = 1; }
      for (let i = 0; i < due; ++i) {
        if (api.runFrame(frameKeys()) !== 0) { message(api.error(), true); return; }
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
  function parseScript(text) {
    return text.split(",").filter(Boolean).map((item) => {
      const [range, keys] = item.split(":");
      const [first, last] = range.split("-").map(Number);
      return { first, last: last || first, keys: keys.split("+").reduce((bits, k) => bits | (scriptKeys[k.toUpperCase()] ?? 0), 0) };
    });
  }
  function fnv1a(bytes) {
    let hash = 0x811c9dc5;
    for (let i = 0; i < bytes.length; ++i) hash = Math.imul(hash ^ bytes[i], 0x01000193) >>> 0;
    return hash.toString(16).padStart(8, "0");
  }
  async function runAutomation(frames) {
    // A "+" typed in a query string arrives as a space: both join keys.
    const scriptOf = (name) => params.get(name).replace(/ /g, "+");
    const dispatch = params.has("dispatch") ? parseScript(scriptOf("dispatch")) : null;
    if (!dispatch && params.has("keys") && api.setScript(scriptOf("keys")) !== 0) {
      document.title = "error";
      return message(api.error(), true);
    }
    const codeOf = Object.fromEntries(Object.entries(keyCodes).map(([code, bit]) => [bit, code]));
    const begun = performance.now();
    let held = 0, stopped = false;
    while (api.frame() < frames && !stopped) {
      if (dispatch) {  // a slice of frames, each with its keys pressed and released as events
        const end = Math.min(frames, api.frame() + 200);
        while (api.frame() < end) {
          const next = api.frame() + 1;
          const want = dispatch.filter((i) => next >= i.first && next <= i.last).reduce((bits, i) => bits | i.keys, 0);
          for (const bit of Object.values(KEY)) {
            const type = (want & bit) && !(held & bit) ? "keydown" : !(want & bit) && (held & bit) ? "keyup" : null;
            if (type) document.dispatchEvent(new KeyboardEvent(type, { code: codeOf[bit], bubbles: true }));
          }
          held = want;
          if (api.runFrame(frameKeys()) !== 0) { stopped = true; break; }
        }
      } else {
        const target = Math.min(frames, api.frame() + 2000);
        stopped = api.runUntil(target) < target;
      }
      if (stopped) message(api.error(), true);
      await new Promise((resolve) => setTimeout(resolve, 0));  // the page stays alive between slices
    }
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

  async function begin(bytes, source) {
    const at = Module._malloc(bytes.length);
    Module.HEAPU8.set(bytes, at);
    const failed = api.start(at, bytes.length, options.exact, options.lives, options.bonus1000, options.twoPlayers, options.color, options.sound);
    Module._free(at);
    if (failed) {
      message(`${source}: ${api.error()}`, true);
      if (automation) document.title = "error";
      return;
    }
    if (source !== "stored") await stored("rom", bytes);
    started = true;
    $("tarvok-load").style.display = "none";
    message(options.sound && !automation ? "Press a key or tap to start the sound." : "");
    $("tarvok-fps").style.display = options.fps ? "block" : "none";
    fit();
    window.tarvok = { frame: () => api.frame(), paused: () => paused };  // for tests and the curious
    if (automation) return runAutomation(Number(params.get("frames")));
    requestAnimationFrame(tick);
  }

  // Where the ROM comes from: ?rom=URL (same origin), else the browser's storage, else the user.
  $("tarvok-forget").onclick = async () => { await stored("rom", null); await stored("state", null); location.reload(); };
  const chooseFile = async (file) => begin(new Uint8Array(await file.arrayBuffer()), file.name);
  $("tarvok-file").onchange = (event) => event.target.files[0] && chooseFile(event.target.files[0]);
  const load = $("tarvok-load");
  for (const type of ["dragenter", "dragover"]) document.addEventListener(type, (event) => { event.preventDefault(); load.classList.add("drag"); });
  document.addEventListener("dragleave", () => load.classList.remove("drag"));
  document.addEventListener("drop", (event) => {
    event.preventDefault(); load.classList.remove("drag");
    if (event.dataTransfer.files[0]) chooseFile(event.dataTransfer.files[0]);
  });

  if (params.has("rom")) {
    const url = new URL(params.get("rom"), location.href);
    if (url.origin !== location.origin) return message(`rom=${params.get("rom")}: only a ROM from this page's own server is loaded`, true);
    const response = await fetch(url).catch(() => null);
    if (!response || !response.ok) {
      message(`rom=${params.get("rom")}: ${response ? `${response.status} ${response.statusText}` : "it could not be fetched"}`, true);
      if (automation) document.title = "error";
      return;
    }
    return begin(new Uint8Array(await response.arrayBuffer()), url.pathname.split("/").pop());
  }
  const remembered = await stored("rom");
  if (remembered) return begin(new Uint8Array(remembered), "stored");
  load.style.display = "block";
  message("Choose your Space Invaders ROM image to play.");
})();
