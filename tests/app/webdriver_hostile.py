#!/usr/bin/python3
"""The real window under hostile data, driven by WebKitWebDriver (started by
webdriver.sh): big and real photos, a mount that never answers, a deep
message, a local web server the page must never reach, and the page's web
process ending.

Usage: webdriver.sh webdriver_hostile.py"""
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import webdriver_flows as flows
from webdriver_flows import HOME, HERE, WORK, Window, wait_for

FIXTURES = os.path.join(HERE, "..", "fixtures", "photos")


def processes():
    """(pid, parent, command line) of every process."""
    out = subprocess.run(["ps", "-eo", "pid=,ppid=,args="], capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        pid, ppid, args = line.split(None, 2) if len(line.split(None, 2)) == 3 else (*line.split(), "")
        rows.append((int(pid), int(ppid), args))
    return rows


def app_pid():
    """The application the driver started (the newest one)."""
    app = os.path.realpath(flows.APP)
    pids = [pid for pid, _, args in processes() if args.startswith(app) or args.startswith(flows.APP)]
    assert pids, "the application is not running"
    return max(pids)


def web_processes(app):
    """The web processes of the application, wherever the sandbox put them in its tree."""
    rows = processes()
    found, parents = [], {app}
    while parents:
        children = [(pid, args) for pid, parent, args in rows if parent in parents]
        found += [pid for pid, args in children if args.split(" ", 1)[0].endswith("/WebKitWebProcess")]
        parents = {pid for pid, _ in children}
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Hostile(Window):
    def answers_within_a_second(self):
        """The page runs a script and answers within a second."""
        self.d.set_script_timeout(1)
        try:
            return self.d.execute_async_script("arguments[arguments.length - 1]('yes')") == "yes"
        finally:
            self.d.set_script_timeout(60)

    def scan_home(self):
        """Adds the home folder through its suggestion and scans it to the results."""
        self.add_home()
        self.click("#scan")
        wait_for("the results view", lambda: self.visible("results"), 120)


class Photos(Hostile):
    """Thumbnails are made by the program: small, also of HEIC, none of a huge file."""

    def setUp(self):
        pictures = os.path.join(HOME, "Pictures")
        shutil.rmtree(pictures, ignore_errors=True)
        for side in ("a", "b"):
            folder = os.path.join(pictures, side)
            os.makedirs(folder)
            with open(os.path.join(folder, "huge.jpg"), "wb") as f:
                f.truncate(1 << 30)
            shutil.copy(os.path.join(FIXTURES, "gradient.jpg"), os.path.join(folder, f"{side} photo.jpg"))
            shutil.copy(os.path.join(FIXTURES, "gradient.heic"), os.path.join(folder, f"{side} photo.heic"))
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(os.path.join(HOME, "Pictures"), ignore_errors=True)

    def test_thumbnails_of_real_photos_and_none_of_a_huge_file(self):
        self.scan_home()
        tiles = lambda: self.js(
            "return Array.from(document.querySelectorAll('#r-pairs .tile'), (t) => {"
            "  const i = t.querySelector('img');"
            "  return [t.querySelector('.tile-name').textContent,"
            "          i ? (i.complete ? [i.naturalWidth, i.naturalHeight] : 'loading') : 'none'];"
            "})")
        self.js("document.querySelectorAll('#r-pairs img').forEach((i) => { i.loading = 'eager'; })")
        # The page keeps answering while the thumbnails are made.
        for _ in range(10):
            self.assertTrue(self.answers_within_a_second())
            time.sleep(0.1)
        shown = wait_for("every tile settled", lambda: (
            lambda t: dict(t) if len(t) == 3 and all(v != "loading" for _, v in t) else None)(tiles()))
        self.assertEqual(shown["huge.jpg"], "none")
        # Scaled while decoded: the 1200 x 800 JPEG and the 640 x 480 HEIC.
        jpeg = next(v for k, v in shown.items() if k.endswith(".jpg") and k != "huge.jpg")
        heic = next(v for k, v in shown.items() if k.endswith(".heic"))
        self.assertEqual(jpeg, [540, 360])
        self.assertEqual(heic, [480, 360])
        self.assertTrue(self.answers_within_a_second())


class Mount(Hostile):
    """A mount that never answers: the window answers, a stop settles, and the
    process does not outlive its window."""

    def setUp(self):
        self.place = os.path.join(WORK, "share")
        self.mount = os.path.join(self.place, "net")
        os.makedirs(self.mount, exist_ok=True)
        with open(os.path.join(self.place, "note.txt"), "w") as f:
            f.write("a note\n")
        self.fs = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "hung_fs.py"), self.mount],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Registered before anything can fail: what waits on the mount is
        # freed when its file system goes (the driver's own quit comes after).
        self.addCleanup(self.unmount)
        try:
            wait_for("the mount", lambda: os.path.ismount(self.mount) or self.fs.poll() is not None, 10)
        except AssertionError:
            pass
        if not os.path.ismount(self.mount):
            self.skipTest("FUSE cannot be mounted here")
        super().setUp()

    def tearDown(self):
        self.unmount()
        super().tearDown()

    def unmount(self):
        subprocess.run(["fusermount", "-u", "-z", self.mount], capture_output=True)
        if self.fs.poll() is None:
            self.fs.kill()
        self.fs.wait()

    def test_describe_and_stop_on_a_mount_that_never_answers(self):
        # Describing a place on it waits for ever, but not the window.
        self.js("window.__describing = 'waiting';"
                "window.__QUILLMOOR__.invoke('describe', {path: arguments[0]})"
                ".then(() => { window.__describing = 'answered'; }, () => { window.__describing = 'failed'; });",
                os.path.join(self.mount, "stuck", "Photos"))
        time.sleep(0.5)
        self.assertTrue(self.answers_within_a_second())
        self.assertEqual(self.call("cancel_scan"), ["ok", None])
        status, info = self.call("describe", {"path": self.place})
        self.assertEqual(status, "ok", info)
        self.assertEqual(self.js("return window.__describing"), "waiting")

        # A scan whose reads never return: a stop still answers, and frees the slot.
        self.js("window.__phases = [];"
                "window.__QUILLMOOR__.listen('scan-progress', (e) => window.__phases.push(e.payload.phase));"
                "window.__scan = 'running';"
                "window.__QUILLMOOR__.invoke('start_scan', {sources: [{name: 'Share', path: arguments[0]}]})"
                ".then(() => { window.__scan = 'finished'; }, (e) => { window.__scan = e; });", self.place)
        wait_for("the reads to start", lambda: "hashing" in self.js("return window.__phases"))
        time.sleep(0.5)
        self.assertEqual(self.js("return window.__scan"), "running")
        self.assertEqual(self.call("cancel_scan"), ["ok", None])
        wait_for("the scan to stop", lambda: self.js("return window.__scan") != "running", 10)
        self.assertEqual(self.js("return window.__scan"), "Scan stopped.")
        self.assertTrue(self.answers_within_a_second())
        status, outcome = self.call("start_scan", {"sources": [{"name": "Notes", "path": os.path.join(HOME)}]})
        self.assertEqual(status, "ok", outcome)

        # Closing the window ends the process: what is left of it are only
        # threads that the kernel holds until the mount answers (the driver
        # waits for those, so it closes the window on a thread of its own).
        pid = app_pid()
        closing = threading.Thread(target=self.d.close, daemon=True)
        closing.start()
        wait_for("the application to end", lambda: not alive(pid), 20)
        self.unmount()
        closing.join(30)


class LocalServer(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        LocalServer.hits.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(b"reached")

    do_POST = do_GET

    def log_message(self, *args):
        pass


class Guards(Hostile):
    def test_nothing_on_the_loopback_address_is_reached(self):
        servers = []
        for port in (80, 0):
            try:
                server = http.server.ThreadingHTTPServer(("127.0.0.1", port), LocalServer)
            except OSError:
                continue  # port 80 needs privileges; the other port still shows the policy
            threading.Thread(target=server.serve_forever, daemon=True).start()
            servers.append(server)
        self.assertTrue(servers)
        LocalServer.hits.clear()
        urls = []
        for server in servers:
            port = server.server_address[1]
            suffix = "" if port == 80 else f":{port}"
            for host in ("127.0.0.1", "localhost", "qm-ipc.localhost", "qm-file.localhost"):
                urls.append(f"http://{host}{suffix}/")
        try:
            results = self.d.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const tries = [];
                for (const url of arguments[0]) {
                  tries.push(fetch(url, {method: 'POST', body: 'x'}).then(() => 'fetched', () => 'blocked'));
                  tries.push(new Promise((resolve) => {
                    const img = new Image();
                    img.onload = () => resolve('loaded');
                    img.onerror = () => resolve('blocked');
                    img.src = url + 'i.png';
                  }));
                  tries.push(new Promise((resolve) => {
                    const x = new XMLHttpRequest();
                    x.onload = () => resolve('fetched');
                    x.onerror = () => resolve('blocked');
                    try { x.open('GET', url + 'x'); x.send(); } catch (e) { resolve('blocked'); }
                  }));
                  try { navigator.sendBeacon(url + 'beacon', 'x'); } catch (e) { /* refused */ }
                }
                Promise.all(tries).then((r) => setTimeout(() => done(r), 1000));
            """, urls)
            time.sleep(0.5)
            self.assertEqual(set(results), {"blocked"})
            self.assertEqual(LocalServer.hits, [])
        finally:
            for server in servers:
                server.shutdown()
                server.server_close()

    def test_a_deep_message_is_refused_and_the_window_lives_on(self):
        answer = self.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const depth = 300000;
            const text = '{"command":"describe","args":' + '['.repeat(depth) + ']'.repeat(depth) + '}';
            window.webkit.messageHandlers.quillmoor.postMessage(text).then(
              (a) => done(String(a)), (e) => done('rejected: ' + e));
        """)
        self.assertIn("too large or too deeply nested", answer)
        self.assertEqual(self.call("cancel_scan"), ["ok", None])


class Crash(unittest.TestCase):
    """The page's web process ending mid-scan: the page comes back and works.
    A smoke run shows it (the WebDriver session does not outlive the process)."""

    def test_the_page_comes_back_when_its_web_process_ends(self):
        folder = os.path.join(WORK, "crash")
        subprocess.run([sys.executable, os.path.join(HERE, "make_photos.py"), folder], check=True)
        for i in range(4):  # large files of one size keep the scan busy for a while
            with open(os.path.join(folder, f"disk-{i}.img"), "wb") as f:
                f.truncate(1 << 30)
        data = os.path.join(os.environ["XDG_DATA_HOME"], "app.quillmoor.Quillmoor")
        app = subprocess.Popen([flows.APP], env=dict(os.environ, QM_SMOKE=folder),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            # The data folder appears when the page's scan has started.
            wait_for("the scan", lambda: os.path.isdir(data) and web_processes(app.pid), 60)
            for pid in web_processes(app.pid):
                os.kill(pid, signal.SIGKILL)
            out, _ = app.communicate(timeout=120)
        finally:
            app.kill()
        line = [l for l in out.splitlines() if l.startswith("SMOKE ")]
        self.assertEqual(app.returncode, 0, out)
        self.assertTrue(line and "accounted for" in line[-1], out)


def main():
    flows.PORT = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])


if __name__ == "__main__":
    main()
