#!/usr/bin/python3
"""The window's and its web process's memory once the results of a generated library are
shown, and how long the page took to answer meanwhile. Run by
bench/app_memory.sh through tests/app/webdriver.sh (a virtual display and
WebKitWebDriver), whose helpers it borrows.

Usage: app_memory.py PORT LIBRARY_DIR"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))

import webdriver_flows as flows  # noqa: E402
from webdriver_flows import start_app, wait_for  # noqa: E402
from webdriver_hostile import app_pid, web_processes  # noqa: E402

POLL = 0.1
LIMIT = 500  # seconds for the scan and the thumbnails; webdriver.sh ends everything at 600

VIEW = ("return ['ready', 'scanning', 'results'].find((id) => {"
        "  const e = document.getElementById(id); return !!e && !e.hidden; }) || ''")
# The tiles' images load lazily: only those in the window are asked for. An
# image that cannot be decoded removes itself (the generated library's files
# are not pictures), so a tile in view is settled once it holds no image still
# loading.
THUMBNAILS = """
const tiles = Array.from(document.querySelectorAll('#r-pairs .tile'));
const seen = tiles.filter((t) => {
  const r = t.getBoundingClientRect();
  return r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
});
const imgs = seen.map((t) => t.querySelector('img')).filter((i) => i);
if (!imgs.every((i) => i.complete)) return null;
return [tiles.length, seen.length, imgs.filter((i) => i.naturalWidth > 0).length];
"""


def memory(pid):
    """VmHWM and VmRSS of a process, in bytes."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                values[key] = int(value.split()[0]) * 1024
    return values


def mb(n):
    return f"{n / 1e6:.0f} MB"


def main():
    flows.PORT = sys.argv[1]
    library = os.path.abspath(sys.argv[2])
    with open(os.path.join(library, "manifest.json")) as f:
        roots = [os.path.join(library, s) for s in json.load(f)["sources"]]

    d = start_app()
    try:
        web = wait_for("the web process", lambda: web_processes(app_pid()))
        # The places come in as a drop of folders on the window would.
        d.execute_script("window.__QUILLMOOR_DELIVER__('drop', '',"
                         " JSON.stringify({type: 'drop', paths: arguments[0]}))", roots)
        wait_for("the places in the list", lambda: d.execute_script(
            "return document.querySelectorAll('#sources .src-name').length") == len(roots))
        wait_for("the scan button", lambda: not d.execute_script("return document.getElementById('scan').disabled"))
        before = {pid: memory(pid) for pid in web}

        d.execute_script("document.getElementById('scan').click()")
        started = time.monotonic()
        slowest = {"scanning": 0.0, "results": 0.0}
        shown_at = None
        thumbnails = None
        while thumbnails is None:
            now = time.monotonic()
            if now - started > LIMIT:
                raise SystemExit(f"app_memory: no results with their thumbnails within {LIMIT} s")
            d.execute_script("return 1")
            took = time.monotonic() - now
            # A poll counts for the view the page shows once it has answered.
            view = d.execute_script(VIEW)
            if view == "results":
                shown_at = shown_at or time.monotonic()
                slowest["results"] = max(slowest["results"], took)
                thumbnails = d.execute_script(THUMBNAILS)
            else:
                slowest["scanning"] = max(slowest["scanning"], took)
                if view == "ready" and now - started > 5:
                    raise SystemExit("app_memory: the scan ended without results: "
                                     + d.execute_script("return document.getElementById('err').textContent"))
            time.sleep(max(0.0, POLL - (time.monotonic() - now)))
        settled_at = time.monotonic()
        after = {pid: memory(pid) for pid in web_processes(app_pid())}

        print(f"data set: {library} ({', '.join(os.path.basename(r) for r in roots)})")
        print(f"scan click to results shown: {shown_at - started:.1f} s; to the thumbnails in view: "
              f"{settled_at - started:.1f} s (tiles {thumbnails[0]}, in view {thumbnails[1]}, "
              f"with a thumbnail {thumbnails[2]})")
        # The window's own process: it must not grow with the photos it shows,
        # which are decoded in a helper process of their own.
        own = memory(app_pid())
        print(f"window process {app_pid()}: peak (VmHWM) {mb(own['VmHWM'])}, now (VmRSS) {mb(own['VmRSS'])}")
        for pid, m in after.items():
            print(f"web process {pid}: peak (VmHWM) {mb(m['VmHWM'])}, now (VmRSS) {mb(m['VmRSS'])}")
            if pid in before:
                print(f"  before the scan: peak {mb(before[pid]['VmHWM'])}, now {mb(before[pid]['VmRSS'])}")
        print(f"slowest answer to `return 1` polled every {POLL * 1000:.0f} ms: "
              f"{slowest['results']:.2f} s while the results were shown, "
              f"{slowest['scanning']:.2f} s during the scan")
    finally:
        try:
            d.quit()
        except Exception:
            pass


if __name__ == "__main__":
    main()
