#!/usr/bin/python3
"""A file system that stops answering, for the window's tests (python3-fusepy).

  hung_fs.py MOUNTPOINT

The root lists "data", which holds two files of one size whose contents can
never be read. Looking up anything inside the unlisted folder "stuck" never
answers.
Runs in the foreground until unmounted (fusermount -u -z MOUNTPOINT)."""
import errno
import stat
import sys
import threading
import time

try:
    from fusepy import FUSE, FuseOSError, Operations  # Debian's name for it
except ImportError:
    from fuse import FUSE, FuseOSError, Operations

SIZE = 1 << 20
NEVER = threading.Event()


class Hung(Operations):
    def __init__(self):
        self.now = time.time()

    def _dir(self):
        return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, "st_size": 0,
                "st_mtime": self.now, "st_ctime": self.now, "st_atime": self.now}

    def getattr(self, path, fh=None):
        if path in ("/", "/stuck", "/data"):
            return self._dir()
        if path.startswith("/stuck/"):
            NEVER.wait()
        if path in ("/data/a.img", "/data/b.img"):
            return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": SIZE,
                    "st_mtime": self.now, "st_ctime": self.now, "st_atime": self.now}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        if path == "/":
            return [".", "..", "data"]
        if path == "/data":
            return [".", "..", "a.img", "b.img"]
        if path == "/stuck":
            NEVER.wait()
        raise FuseOSError(errno.ENOENT)

    def open(self, path, flags):
        return 0

    def read(self, path, size, offset, fh):
        NEVER.wait()
        return b""


if __name__ == "__main__":
    FUSE(Hung(), sys.argv[1], foreground=True, nothreads=False, ro=True)
