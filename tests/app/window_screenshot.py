#!/usr/bin/python3
"""Screenshot of the real window after a scan, for the README. Run through
webdriver.sh: QM_APP=build/quillmoor-app tests/app/webdriver.sh window_screenshot.py OUT.png"""
import os
import struct
import subprocess
import sys
import time
import zlib

from webdriver_flows import start_app, wait_for
import webdriver_flows


def landscape(width, height, sky, ground, sun_x):
    """A small PNG: a sky fading down to the horizon, a sun, the ground."""
    rows = []
    horizon = int(height * 0.62)
    for y in range(height):
        row = bytearray(b"\x00")
        for x in range(width):
            if y < horizon:
                t = y / horizon
                c = [int(sky[i] * (1 - t) + 250 * t) for i in range(3)]
                if (x - sun_x) ** 2 + (y - horizon * 0.45) ** 2 < (height * 0.09) ** 2:
                    c = [255, 236, 180]
            else:
                t = (y - horizon) / (height - horizon)
                c = [int(ground[i] * (1 - 0.4 * t)) for i in range(3)]
            row += bytes(c)
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def main():
    webdriver_flows.PORT = sys.argv[1]
    out = os.path.abspath(sys.argv[2])
    home = os.environ["HOME"]
    pictures = os.path.join(home, "Pictures")
    backup = os.path.join(os.environ["QM_WORK"], "Backup drive")
    os.makedirs(pictures, exist_ok=True)
    os.makedirs(os.path.join(backup, "2024"), exist_ok=True)
    skies = [(70, 120, 200), (230, 120, 80), (90, 160, 210), (40, 60, 120), (150, 110, 190),
             (80, 150, 160), (200, 90, 110), (60, 100, 170)]
    grounds = [(60, 110, 50), (120, 80, 40), (40, 90, 70), (30, 40, 30), (90, 70, 60),
               (70, 120, 80), (100, 60, 50), (50, 80, 60)]
    for i, (sky, ground) in enumerate(zip(skies, grounds)):
        data = landscape(160, 120, sky, ground, 30 + 14 * i)
        with open(os.path.join(pictures, f"IMG_{2301 + i}.png"), "wb") as f:
            f.write(data)
        if i < 6:
            with open(os.path.join(backup, "2024", f"IMG_{2301 + i}.png"), "wb") as f:
                f.write(data)
    with open(os.path.join(pictures, "IMG_2400.png"), "wb") as f:
        f.write(landscape(160, 120, (20, 30, 80), (10, 20, 10), 120))

    d = start_app()
    try:
        d.set_script_timeout(60)
        # Dropped folders reach the page exactly as the window's drop target sends them.
        d.execute_script("window.__QUILLMOOR_DELIVER__('drop', '', JSON.stringify("
                         "{type: 'drop', paths: arguments[0]}))", [pictures, backup])
        wait_for("two places", lambda: d.execute_script(
            "return document.querySelectorAll('#sources .src').length") == 2)
        d.execute_script("document.getElementById('scan').click()")
        wait_for("the results", lambda: d.execute_script(
            "return !document.getElementById('results').hidden"), 60)
        wait_for("the thumbnails", lambda: d.execute_script(
            "document.querySelectorAll('#r-pairs img').forEach((i) => { i.loading = 'eager'; });"
            "return Array.from(document.querySelectorAll('#r-pairs img'))"
            ".every((i) => i.complete && i.naturalWidth > 0)"))
        time.sleep(1)
        xid = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillmoor$"],
                             capture_output=True, text=True, check=True).stdout.split()[-1]
        geometry = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", xid],
            capture_output=True, text=True, check=True).stdout.split())
        crop = "{WIDTH}x{HEIGHT}+{X}+{Y}".format(**geometry)
        # The root window: the page's own drawing is not in the window's image;
        # and it reaches the screen a moment after the page has it.
        def painted():
            for x in (300, 310):
                subprocess.run(["xdotool", "mousemove", str(int(geometry["X"]) + x),
                                str(int(geometry["Y"]) + 700)], check=True)
                time.sleep(0.2)
            subprocess.run(["import", "-window", "root", "-crop", crop, "+repage", out], check=True)
            colours = subprocess.run(["identify", "-format", "%k", out], capture_output=True,
                                     text=True, check=True).stdout
            return int(colours) > 1000
        wait_for("the page on the screen", painted, 30)
        print("wrote", out)
    finally:
        d.quit()


if __name__ == "__main__":
    main()
