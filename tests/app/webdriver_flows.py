#!/usr/bin/python3
"""Flows through the real window, driven by WebKitWebDriver (started by
webdriver.sh inside a virtual display with openbox). Clicks go through
scripts, typing and window gestures through xdotool: this WebDriver answers
"unsupported operation" to its own pointer and key actions.

Usage: webdriver_flows.py PORT"""
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

PORT = None
APP = os.environ["QM_APP"]
WORK = os.environ["QM_WORK"]
HOME = os.environ["HOME"]
HERE = os.path.dirname(os.path.abspath(__file__))


def wait_for(what, check, timeout=20.0):
    """Polls `check` until it gives a true value; fails naming `what`."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = check()
        except Exception as e:  # the page may be between states
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True,
                          text=True, timeout=20).stdout


def start_app():
    options = Options()
    options.binary_location = APP
    options.add_argument("--automation")
    options.set_capability("browserName", "Quillmoor")
    driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{PORT}", options=options)
    driver.set_script_timeout(60)
    wait_for("the page", lambda: driver.execute_script(
        "return document.readyState === 'complete' && !!document.getElementById('found')"))
    return driver


class Window(unittest.TestCase):
    """One application per test; its page and its X window."""

    def setUp(self):
        self.d = start_app()

    def tearDown(self):
        try:
            self.d.quit()
        except Exception:
            pass

    # -- page helpers
    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def call(self, command, args=None):
        """Invokes a command through the bridge: ("ok", value) or ("error", message)."""
        return self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__QUILLMOOR__.invoke(arguments[0], arguments[1]).then("
            "  (v) => done(['ok', v]), (e) => done(['error', typeof e === 'string' ? e : 'not a string: ' + e]));",
            command, args if args is not None else {})

    def click(self, selector):
        self.js("document.querySelector(arguments[0]).click()", selector)

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && !e.hidden && e.getClientRects().length > 0;", element_id)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def source_names(self):
        return self.js("return Array.from(document.querySelectorAll('#sources .src-name'),"
                       " (e) => e.textContent)")

    def add_home(self):
        """Adds the home folder through its suggestion."""
        wait_for("a suggestion of the home folder", lambda: self.js(
            "return Array.from(document.querySelectorAll('#found .sug'), (b) => b.title)"
            ".includes(arguments[0])", HOME))
        self.js("Array.from(document.querySelectorAll('#found .sug'))"
                ".find((b) => b.title === arguments[0]).click()", HOME)
        wait_for("the home folder in the list", lambda: len(self.source_names()) == 1)

    # -- X window helpers
    def window_id(self):
        ids = xdotool("search", "--onlyvisible", "--name", "^Quillmoor$").split()
        self.assertTrue(ids, "no visible Quillmoor window")
        return ids[-1]

    def geometry(self):
        out = xdotool("getwindowgeometry", "--shell", self.window_id())
        values = dict(line.split("=", 1) for line in out.split())
        return {k: int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}

    def page_point(self, selector):
        """Screen coordinates of the middle of an element."""
        r = self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                    "return [r.left + r.width / 2, r.top + r.height / 2];", selector)
        g = self.geometry()
        return int(g["X"] + r[0]), int(g["Y"] + r[1])

    def inner_size(self):
        return self.js("return [window.innerWidth, window.innerHeight]")


class Guards(Window):
    def test_page_origin_policy_and_bridge(self):
        self.assertEqual(self.d.current_url, "qm://app/index.html")
        self.assertEqual(self.d.title, "Quillmoor")
        # The policy blocks inline scripts, inline handlers and eval; the
        # page's own script files ran.
        result = self.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            window.__inline = 'no';
            const s = document.createElement('script');
            s.textContent = "window.__inline = 'yes'";
            document.head.append(s);
            const b = document.createElement('button');
            b.setAttribute('onclick', "window.__inline = 'handler'");
            document.body.append(b);
            b.click();
            let evaluated = 'no';
            try { evaluated = eval('"yes"'); } catch (e) { evaluated = e.name; }
            setTimeout(() => done([window.__inline, evaluated, typeof QM_ICONS,
                                   typeof window.QM_MOCK]), 300);
        """)
        self.assertEqual(result, ["no", "EvalError", "object", "undefined"])

        # No leaving the page, no new windows.
        self.js("window.open('qm://app/index.html'); location.href = 'https://example.com/';")
        time.sleep(0.5)
        self.js("location.href = 'file:///etc/';")
        time.sleep(0.5)
        self.assertEqual(self.d.current_url, "qm://app/index.html")
        self.assertEqual(len(self.d.window_handles), 1)

        # The bridge: answers, the person's sentences and its own refusals, all as strings.
        self.assertEqual(self.call("cancel_scan"), ["ok", None])
        self.assertEqual(self.call("open_link", {"link": "Site"}), ["error", "Unknown link: Site"])
        status, message = self.call("no_such_command")
        self.assertEqual(status, "error")
        self.assertIn("no_such_command", message)
        status, message = self.call("describe", {"path": 7})
        self.assertEqual(status, "error")
        self.assertIn("path", message)
        status, info = self.call("describe", {"path": HOME + "/"})
        self.assertEqual(status, "ok")
        self.assertEqual(info["path"], HOME + "/")
        self.assertEqual(self.js("return window.__QUILLMOOR__.fileSrc('/a b/caf\u00e9#1.jpg')"),
                         "qm-file://localhost/a%20b/caf%C3%A9%231.jpg")

        # The window tells the page its platform, and the page speaks of Linux.
        self.assertEqual(self.js("return window.__QUILLMOOR__.platform"), "linux")
        self.assertEqual(self.text("found-h"), "Found on this computer")
        self.assertEqual(self.text("reveal"), "Show in Files")
        self.assertEqual(self.js("return ['ready-fda-open', 'fda'].map((id) => document.getElementById(id).hidden)"),
                         [True, True])

    def test_window_size_and_gestures(self):
        # Without a compositor GTK draws a solid frame of a few pixels inside
        # the window's size; the page fills the rest.
        start = self.geometry()
        self.assertEqual((start["WIDTH"], start["HEIGHT"]), (1080, 780))
        width, height = self.inner_size()
        self.assertTrue(1060 <= width <= 1080 and 760 <= height <= 780, (width, height))
        initial = [width, height]
        # Centred on the 1400 x 1000 screen.
        self.assertLessEqual(abs(start["X"] + 540 - 700), 20, start)
        self.assertLessEqual(abs(start["Y"] + 390 - 500), 40, start)

        # Never smaller than 820 x 620.
        xdotool("windowsize", self.window_id(), 500, 400)
        wait_for("the minimum size", lambda: self.inner_size() != initial)
        g = self.geometry()
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (820, 620))
        xdotool("windowsize", self.window_id(), 1080, 780)
        wait_for("the size back", lambda: self.inner_size() == initial)

        # Dragging the top bar moves the window; a control in it does not.
        def drag(selector):
            x, y = self.page_point(selector)
            xdotool("mousemove", x, y, "mousedown", 1)
            for step in range(1, 11):
                xdotool("mousemove", x - 8 * step, y + 5 * step)
                time.sleep(0.03)
            xdotool("mouseup", 1)

        self.js("const bar = document.querySelector('header.top');"
                "const b = document.createElement('button'); b.id = 'in-bar'; b.textContent = 'button';"
                "const s = document.createElement('span'); s.id = 'no-drag'; s.textContent = 'no drag';"
                "s.setAttribute('data-no-drag', ''); bar.append(b, s);")
        before = self.geometry()
        for selector in ("#in-bar", "#no-drag"):
            drag(selector)
            time.sleep(0.5)
            self.assertEqual(self.geometry(), before, selector)
        drag("header.top .promise")
        moved = wait_for("the window to move", lambda: (
            lambda g: g if (g["X"], g["Y"]) != (before["X"], before["Y"]) else None)(self.geometry()))
        self.assertLess(moved["X"], before["X"])
        self.assertGreater(moved["Y"], before["Y"])

        # Double-clicking the top bar maximises, and again restores.
        def double_click_until(what, check):
            # On a loaded machine a double click may arrive as two single ones; try again then.
            for attempt in range(3):
                x, y = self.page_point("header.top .promise")
                xdotool("mousemove", x, y, "click", "--repeat", 2, "--delay", 80, 1)
                try:
                    return wait_for(what, check, 8)
                except AssertionError:
                    if attempt == 2:
                        raise
                time.sleep(1)

        double_click_until("the window to maximise", lambda: self.inner_size()[0] >= 1300)
        time.sleep(1)  # past the double-click time, so the next press starts afresh
        double_click_until("the window to restore", lambda: self.inner_size() == initial)


class Appearance(Window):
    """Light and dark follow the desktop's colour scheme, also while the window is open."""
    keyfile = os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), "glib-2.0", "settings", "keyfile")

    def scheme(self, value):
        os.makedirs(os.path.dirname(self.keyfile), exist_ok=True)
        with open(self.keyfile, "w") as f:
            f.write(f"[org/gnome/desktop/interface]\ncolor-scheme='{value}'\n")

    def setUp(self):
        self.scheme("prefer-dark")
        super().setUp()

    def tearDown(self):
        super().tearDown()
        os.remove(self.keyfile)

    def test_follows_the_desktop(self):
        look = ("return [matchMedia('(prefers-color-scheme: dark)').matches,"
                " getComputedStyle(document.body).backgroundColor]")
        self.assertEqual(self.js(look), [True, "rgb(20, 17, 16)"])
        self.scheme("default")
        wait_for("the light look", lambda: self.js(look) == [False, "rgb(245, 242, 240)"])
        self.scheme("prefer-dark")
        wait_for("the dark look", lambda: self.js(look) == [True, "rgb(20, 17, 16)"])


class Buttons(unittest.TestCase):
    """The window's buttons where the desktop's decoration layout puts them, and the page's room there."""

    def test_follow_the_decoration_layout(self):
        settings = os.path.join(WORK, "config", "gtk-4.0", "settings.ini")
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        cases = [("close,minimize,maximize:", "start", "0px 18px 0px 88px"),
                 (":minimize,maximize,close", "end", "0px 88px 0px 18px"),
                 ("close:maximize", "both", "0px 88px")]
        try:
            for layout, side, padding in cases:
                with open(settings, "w") as f:
                    f.write(f"[Settings]\ngtk-decoration-layout={layout}\n")
                d = start_app()
                try:
                    self.assertEqual(d.execute_script("return document.documentElement.dataset.controls"), side, layout)
                    self.assertEqual(d.execute_script(
                        "return getComputedStyle(document.querySelector('.top')).padding"), padding, layout)
                finally:
                    d.quit()
        finally:
            os.remove(settings)


class Skipped(Window):
    def test_a_name_typed_is_kept_across_starts(self):
        wait_for("the skipped list loaded", lambda: self.js("return !document.getElementById('skip-name').disabled"))
        self.js("document.getElementById('skip-name').focus()")
        xdotool("type", "--delay", 15, "*.vmdk")
        xdotool("key", "Return")
        rows = lambda: self.js("return Array.from(document.querySelectorAll('#skipped li'), (e) => e.title)")
        wait_for("the new rule", lambda: any("*.vmdk" in r for r in rows()))
        # Kept in the data folder: a new window shows it.
        self.d.quit()
        self.d = start_app()
        wait_for("the rule after a new start", lambda: any("*.vmdk" in r for r in rows()))
        self.assertEqual(self.call("skipped"), ["ok", {"rules": [{"rule": "*.vmdk", "kind": "name"}], "problem": None}])
        # Put back as it was, for the scans of the other flows.
        self.assertEqual(self.call("set_skipped", {"rules": []})[0], "ok")


class Scan(Window):
    def test_suggest_rename_scan_stop_scan_again(self):
        photos = os.path.join(HOME, "Pictures")
        slow = os.path.join(WORK, "slow")

        # The suggestion from the fixture home: this computer's home folder.
        self.add_home()
        self.assertFalse(self.js("return Array.from(document.querySelectorAll('#found .sug'),"
                                 " (b) => b.title).includes(arguments[0])", HOME))

        # Rename it with real typing.
        self.js("document.querySelector('#sources .src-name')"
                ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
        wait_for("the rename field", lambda: self.js(
            "return document.activeElement && document.activeElement.classList.contains('src-edit')"))
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", 15, "  Home   photos ")
        xdotool("key", "Return")
        wait_for("the new name", lambda: self.source_names() == ["Home photos"])

        # A second place through the folder picker: a slow one, to stop.
        self.click("#add")
        wait_for("the folder picker", lambda: xdotool(
            "search", "--onlyvisible", "--name", "^Add folders or drives$").split())
        time.sleep(0.5)
        xdotool("key", "--clearmodifiers", "ctrl+l")
        time.sleep(0.3)
        xdotool("type", "--delay", 10, slow + "/")
        time.sleep(0.3)
        xdotool("key", "Return")
        wait_for("the picked folder in the list", lambda: len(self.source_names()) == 2)
        self.assertEqual(self.text("scan"), "Scan 2 places for free")

        # Scan, watch the progress, stop.
        self.click("#scan")
        wait_for("the scanning view", lambda: self.visible("scanning"))
        wait_for("files counted", lambda: int(self.text("s-files").replace(",", "") or 0) > 0)
        wait_for("the comparing phase", lambda: self.text("s-phase").startswith("Comparing"))
        # Whatever comes while the scan winds down, the phase line says "Stopping".
        self.js("window.__phases = [];"
                "new MutationObserver(() => window.__phases.push(document.getElementById('s-phase').textContent))"
                ".observe(document.getElementById('s-phase'), {childList: true, characterData: true, subtree: true})")
        self.click("#stop")
        wait_for("the ready view after stopping", lambda: self.visible("ready"), 60)
        self.assertEqual(self.text("err"), "Scan stopped.")
        # A record may land between the observer and the click; after the click only "Stopping".
        phases = self.js("return window.__phases")
        self.assertIn("Stopping", phases)
        self.assertEqual(set(phases[phases.index("Stopping"):]), {"Stopping"})
        # A stopped scan leaves no counts that could pass for a result.
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('#sources .src-count'), (c) => c.textContent)"),
                         ["", ""])
        self.assertEqual(self.source_names(), ["Home photos", "slow"])

        # Remove the slow place and scan again: the results.
        self.js("document.querySelectorAll('#sources .rm')[1].click()")
        wait_for("one place left", lambda: self.source_names() == ["Home photos"])
        self.click("#scan")
        wait_for("the results view", lambda: self.visible("results"), 60)
        self.assertIn("accounted for", self.text("r-head"))
        findings = self.js("return Array.from(document.querySelectorAll('#r-found > *'),"
                           " (e) => e.textContent.replace(/\\s+/g, ' ').trim())")
        self.assertTrue(any("extra cop" in f for f in findings), findings)

        # Whole folders: the backup's photos all lie in camera, one row with its Show button.
        self.assertTrue(self.visible("r-folders-box"))
        rows = self.js("return Array.from(document.querySelectorAll('#r-folders > li'),"
                       " (e) => [e.querySelector('.folder-text').textContent, e.querySelector('button').title])")
        self.assertIn(["Everything in Home photos/Pictures/backup is also in Home photos/Pictures/camera: 3 files, 1 KB.",
                       "Show in Files: " + os.path.join(photos, "backup")], rows)
        self.assertTrue(self.js("return document.getElementById('r-folders-more').hidden"))
        # The first scan of these places has nothing to compare with.
        self.assertFalse(self.visible("r-since-box"))

        # Thumbnails load through the local-file scheme.
        tiles = self.js("return Array.from(document.querySelectorAll('#r-pairs img'),"
                        " (i) => [i.src, i.getAttribute('loading')])")
        self.assertEqual(len(tiles), 3)
        for src, _ in tiles:
            self.assertTrue(src.startswith("qm-file://localhost" + photos), src)
        self.js("document.querySelectorAll('#r-pairs img').forEach((i) => { i.loading = 'eager'; })")
        wait_for("the thumbnails", lambda: self.js(
            "const imgs = document.querySelectorAll('#r-pairs img');"
            "return imgs.length === 3 && Array.from(imgs).every((i) => i.complete && i.naturalWidth > 0)"))

        # Any other file is refused: a photo that is no sample, a system file.
        sample = urllib.parse.unquote(tiles[0][0][len("qm-file://localhost"):])
        other_spelling = os.path.join(os.path.dirname(sample), "..",
                                      os.path.basename(os.path.dirname(sample)),
                                      os.path.basename(sample))
        loads = self.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const one = (path) => new Promise((resolve) => {
              const img = new Image();
              img.onload = () => resolve('loaded');
              img.onerror = () => resolve('refused');
              img.src = window.__QUILLMOOR__.fileSrc(path);
            });
            Promise.all(arguments[0].map(one)).then(done);
        """, [sample, other_spelling, os.path.join(photos, "camera", "IMG_1004.png"),
              "/etc/hostname"])
        self.assertEqual(loads, ["loaded", "loaded", "refused", "refused"])

        # Scan again: what changed since, and nothing lost.
        self.click("#again")
        wait_for("the second results", lambda: self.visible("results") and self.visible("r-since-box"), 60)
        self.assertRegex(self.text("r-since-lines"), r"^Since \d+ \w+: 0 files added, 0 removed, 0 moved, 0 changed\.$")
        self.assertEqual(self.text("r-since-lost-text"), "No file lost its last copy.")

        # The scan folder holds the report the page names.
        status, outcome = self.call("start_scan", {"sources": [{"name": "P", "path": photos}]})
        self.assertEqual(status, "ok")
        self.assertTrue(os.path.isfile(outcome["html"]))
        self.assertTrue(outcome["html"].startswith(os.path.join(WORK, "data", "app.quillmoor.Quillmoor", "scans")))


def main():
    global PORT
    PORT = sys.argv[1]
    subprocess.run([sys.executable, os.path.join(HERE, "make_photos.py"),
                    os.path.join(HOME, "Pictures")], check=True)
    # The slow place: large files of one size, all read in full to compare them.
    slow = os.path.join(WORK, "slow")
    os.makedirs(slow, exist_ok=True)
    for i in range(4):
        with open(os.path.join(slow, f"disk-image-{i}.img"), "wb") as f:
            f.truncate(1 << 30)
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
