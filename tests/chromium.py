"""A headless Chromium driven through the DevTools protocol, and a static file
server on 127.0.0.1: what the web page's tests and benchmark stand on."""
import base64
import functools
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request

import websocket  # Debian's python3-websocket


class Server:
    """Serves a folder on 127.0.0.1, on a free port, from a thread."""

    def __init__(self, folder):
        handler = functools.partial(QuietHandler, directory=folder)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_port}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/never-answers"):  # a server that takes the request and says nothing for a minute
            time.sleep(60)
            return
        super().do_GET()


class Browser:
    """One headless Chromium with one page."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="tarvok-chromium-")
        self.process = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--mute-audio",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
             "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        for _ in range(600):  # up to 30 s on a busy machine
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("Chromium did not start its DevTools server")
        port = open(port_file).read().split()[0]
        pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json"))
        page = next(p for p in pages if p["type"] == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=120)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.socket.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        return result.get("result", {}).get("value")

    def open(self, url):
        """Loads `url` as a new document. By way of about:blank, so that no
        wait that follows can read the previous page's title or objects (the
        same URL twice is a new document too)."""
        for target in ("about:blank", url):
            self.call("Page.navigate", url=target)
            self.wait_for(f"location.href === new URL({json.dumps(target)}).href && document.readyState !== 'loading'")

    def screenshot(self, path):
        """The page as shown, as a PNG file."""
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def wait_for(self, expression, seconds=120):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                value = self.evaluate(expression)
            except RuntimeError:  # the page was between two documents (a reload): ask again
                value = None
            if value:
                return value
            time.sleep(0.05)
        raise TimeoutError(f"{expression} did not become true in {seconds} s")

    def processes(self):
        """The browser and its children, by pid."""
        pids, todo = [], [self.process.pid]
        while todo:
            pid = todo.pop()
            pids.append(pid)
            try:
                children = open(f"/proc/{pid}/task/{pid}/children").read().split()
            except OSError:
                children = []
            todo.extend(int(c) for c in children)
        return pids

    def cpu_seconds(self):
        ticks = 0
        for pid in self.processes():
            try:
                fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
                ticks += int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return ticks / os.sysconf("SC_CLK_TCK")

    def close(self):
        try:
            self.socket.close()
        finally:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
            shutil.rmtree(self.profile, ignore_errors=True)


def fnv1a(data):
    """FNV-1a, 32 bits: the page publishes this of its picture's RGB bytes."""
    h = 0x811C9DC5
    for byte in data:
        h = ((h ^ byte) * 0x01000193) & 0xFFFFFFFF
    return f"{h:08x}"


def native_picture_hash(tarvok, rom_tree, arguments):
    """The same game on the native build: its screenshot's RGB bytes, hashed."""
    shot = os.path.join(rom_tree, "native.png")
    subprocess.run([tarvok, "--headless", f"--screenshot={shot}"] + arguments, cwd=rom_tree, check=True,
                   capture_output=True)
    rgb = subprocess.run(["convert", shot, "rgb:-"], check=True, capture_output=True).stdout
    return fnv1a(rgb)
