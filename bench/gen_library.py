#!/usr/bin/env python3
"""Deterministic test trees for the benchmark suite.

  gen_library.py library DEST [--seed N] [--files N] [--bytes N] [--backup-share F]
  gen_library.py small DEST [--seed N] [--files N] [--min-size N] [--max-size N]
  gen_library.py folders DEST [--seed N] [--files N] [--min-size N] [--max-size N]

`library` writes DEST/Library (a photo library: year and album folders, documents,
a fifth of the files exact copies under other names and folders, some files of equal
size but different content, a few hidden, empty and hard-linked files) and
DEST/Backup (a backup drive holding part of the library plus a few files of its own).
`small` writes DEST/Files: many small files in nested folders (64 to 4096 bytes unless
told), a tenth of them copies.
`folders` writes DEST/Pictures and DEST/Backup: folders of 100 small files, as many in
each; a quarter of all folders are the Backup's renamed copies of Pictures folders, each
split over two subfolders, beside the Backup's folders of its own in the same year folders.

The same seed and sizes give the same names and bytes. Content comes from one seeded
random pool; every distinct content starts with its own header, so files differ.
A manifest of what was made (counts the tools should agree on) goes to DEST/manifest.json.
Nothing is written outside DEST; DEST must not exist yet.
"""

import argparse
import json
import math
import os
import random
import sys

VERSION = 1
POOL_SIZE = 16 << 20
HEADER = 32
MIN_SIZE = 64

ADJECTIVES = ["Summer", "Winter", "Spring", "Autumn", "Family", "Beach", "Mountain", "City",
              "Garden", "Lake", "Road", "Birthday", "Wedding", "School", "Harbour", "Forest",
              "Island", "Snow", "River", "Market"]
NOUNS = ["trip", "weekend", "party", "holiday", "walk", "visit", "day", "picnic", "concert",
         "dinner", "games", "camp", "festival", "reunion", "move", "tour"]
DOC_TOPICS = ["Taxes", "Insurance", "Car", "House", "Work", "School", "Health", "Bank",
              "Receipts", "Travel", "Letters", "Manuals"]
COPY_FOLDERS = ["From phone", "Exports", "Shared", "To print", "Favourites", "Desktop copies",
                "Imported", "WhatsApp Images"]


class Pool:
    """One seeded block of random bytes; a content is a header plus a walk through the block."""

    def __init__(self, seed):
        self.data = random.Random(seed ^ 0x5EED).randbytes(POOL_SIZE)
        self.view = memoryview(self.data)

    def write(self, fd, content, size, tail):
        header = b"QMBENCH1" + content.to_bytes(8, "little") + size.to_bytes(8, "little") + bytes(8)
        head = header[:min(size, HEADER)]
        os.write(fd, head)
        left = size - len(head)
        body = left - 8 if tail else left
        offset = (content * 1_048_583) % POOL_SIZE
        while body > 0:
            n = min(body, POOL_SIZE - offset)
            written = os.write(fd, self.view[offset:offset + n])
            body -= written
            offset = (offset + written) % POOL_SIZE
        if tail:
            os.write(fd, tail.to_bytes(8, "little"))


def write_file(pool, path, content, size, tail=0):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        if size:
            pool.write(fd, content, size, tail)
    finally:
        os.close(fd)


def photo_size(rng):
    # Thumbnails, phone pictures and screenshots: median about 8 KB, a long tail to MBs.
    return int(rng.lognormvariate(math.log(8_000), 1.2))


def video_size(rng):
    # Clips from 1 MB to tens of MB, spread evenly on a log scale.
    return int(math.exp(rng.uniform(math.log(1_000_000), math.log(40_000_000))))


def document_size(rng):
    return int(rng.lognormvariate(math.log(2_500), 1.3))


KINDS = [  # (share, folder class, size function, names)
    (0.449, "album", photo_size, [("IMG_{:04d}.JPG", 0.45), ("IMG_{:04d}.HEIC", 0.3),
                                   ("DSC{:05d}.jpg", 0.15), ("Screenshot {:04d}.png", 0.1)]),
    (0.001, "album", video_size, [("IMG_{:04d}.MOV", 0.6), ("VID_{:04d}.mp4", 0.4)]),
    (0.55, "docs", document_size, [("Scan {:04d}.pdf", 0.35), ("Letter {:04d}.docx", 0.2),
                                   ("Sheet {:04d}.xlsx", 0.15), ("Notes {:04d}.txt", 0.3)]),
]


def pick(rng, weighted):
    x = rng.random()
    for value, w in weighted:
        x -= w
        if x < 0:
            return value
    return weighted[-1][0]


def generate_library(dest, seed, files, total_bytes, backup_share):
    rng = random.Random(seed)
    pool = Pool(seed)
    lib = os.path.join(dest, "Library")
    backup = os.path.join(dest, "Backup")

    years = list(range(2008, 2025))
    n_copies = files // 5
    n_originals = files - n_copies
    n_same_size = max(1, n_originals // 50)   # equal size, other content
    n_distinct = n_originals - n_same_size

    # Folders: albums under Pictures/<year>/, document folders under Documents/<year>/<topic>.
    per_album = 60
    n_albums = max(len(years), int(n_distinct * 0.45 / per_album))
    albums = []
    for i in range(n_albums):
        year = years[i % len(years)]
        month = rng.randint(1, 12)
        name = f"{year}-{month:02d} {rng.choice(ADJECTIVES)} {rng.choice(NOUNS)} {i}"
        albums.append(("Pictures", str(year), name))
        if rng.random() < 0.15:
            albums.append(("Pictures", str(year), name, "Edited"))
    n_doc_folders = max(len(years), int(n_distinct * 0.55 / per_album))
    doc_folders = []
    for i in range(n_doc_folders):
        year = years[i % len(years)]
        topic = rng.choice(DOC_TOPICS)
        doc_folders.append(("Documents", str(year), topic, f"{topic} {i}"))
    copy_folders = [("Pictures", name) for name in COPY_FOLDERS]
    copy_folders += [("Pictures", name, str(y)) for name in COPY_FOLDERS[:3] for y in years]

    # Distinct contents: (folder, name, content id, raw size, tail).
    entries = []
    counters = {}
    for content in range(n_distinct):
        x = rng.random()
        for share, folder_class, size_fn, names in KINDS:
            x -= share
            if x < 0:
                break
        folder = rng.choice(albums if folder_class == "album" else doc_folders)
        pattern = pick(rng, names)
        counters[folder] = counters.get(folder, 0) + 1
        entries.append([folder, pattern.format(counters[folder] + rng.randint(0, 9000)),
                        content, size_fn(rng), 0])

    # Equal size, other content: half differ from the start, half only in their last bytes.
    for i in range(n_same_size):
        twin = rng.randrange(n_distinct)
        folder, name, content, size, _ = entries[twin]
        stem, dot, ext = name.rpartition(".")
        other_folder = rng.choice(albums if folder[0] == "Pictures" else doc_folders)
        if i % 2 == 0:
            entries.append([other_folder, f"{stem} v{i}.{ext}", n_distinct + i, size, 0])
        else:
            entries.append([other_folder, f"{stem} edit{i}.{ext}", content, size, i + 1])

    # Scale the raw sizes so that library and copies come to the asked total.
    originals = len(entries)
    copy_of = [rng.randrange(originals) for _ in range(n_copies)]
    raw_total = sum(e[3] for e in entries) + sum(entries[i][3] for i in copy_of)
    factor = total_bytes / raw_total if raw_total else 1.0
    for e in entries:
        e[3] = max(MIN_SIZE, int(e[3] * factor))

    # Exact copies under other names and folders; one in a hundred is a hard link instead.
    copies = []
    for n, i in enumerate(copy_of):
        folder, name, content, size, tail = entries[i]
        stem, dot, ext = name.rpartition(".")
        style = rng.random()
        if style < 0.4:
            target = rng.choice(copy_folders)
            new_name = name if rng.random() < 0.5 else f"{stem} ({n}).{ext}"
        elif style < 0.7:
            target = rng.choice(albums if folder[0] == "Pictures" else doc_folders)
            new_name = f"{stem} copy {n}.{ext}"
        else:
            target = rng.choice(copy_folders)
            new_name = f"export_{n:06d}.{ext}"
        copies.append((target, new_name, i, rng.random() < 0.01))

    # Backup drive: whole albums and document folders, chosen at random, with their copies.
    chosen = set(f for f in albums + doc_folders + copy_folders if rng.random() < backup_share)
    backup_only = max(1, int(files * backup_share * 0.02))

    # Write.
    made_dirs = set()

    def ensure(path):
        if path not in made_dirs:
            os.makedirs(path, exist_ok=True)
            made_dirs.add(path)

    manifest = {"library_files": 0, "backup_files": 0, "bytes": 0, "hidden": 0, "empty": 0,
                "hard_links": 0}
    paths = []  # path of each entry in the library, for copies and hard links
    for folder, name, content, size, tail in entries:
        d = os.path.join(lib, *folder)
        ensure(d)
        p = os.path.join(d, name)
        while os.path.exists(p):
            stem, dot, ext = name.rpartition(".")
            name = f"{stem}_{rng.randint(0, 99)}.{ext}"
            p = os.path.join(d, name)
        write_file(pool, p, content, size, tail)
        paths.append(p)
        manifest["library_files"] += 1
        manifest["bytes"] += size
    copy_paths = []
    for folder, name, i, link in copies:
        d = os.path.join(lib, *folder)
        ensure(d)
        p = os.path.join(d, name)
        while os.path.exists(p):
            stem, dot, ext = name.rpartition(".")
            name = f"{stem}_{rng.randint(0, 999)}.{ext}"
            p = os.path.join(d, name)
        _, _, content, size, tail = entries[i]
        if link:
            os.link(paths[i], p)
            manifest["hard_links"] += 1
        else:
            write_file(pool, p, content, size, tail)
        copy_paths.append((p, content, size, tail))
        manifest["library_files"] += 1
        manifest["bytes"] += size

    # Hidden files (.DS_Store of 6,148 bytes, a hidden thumbnail folder) and empty files.
    next_content = n_distinct + n_same_size + 1
    for j, folder in enumerate(sorted(made_dirs)):
        r = rng.random()
        if r < 0.15:
            write_file(pool, os.path.join(folder, ".DS_Store"), next_content, 6148)
            next_content += 1
            manifest["hidden"] += 1
        elif r < 0.18:
            thumbs = os.path.join(folder, ".thumbnails")
            os.mkdir(thumbs)
            for k in range(3):
                write_file(pool, os.path.join(thumbs, f"t{k}.jpg"), next_content, 2000 + k)
                next_content += 1
                manifest["hidden"] += 1
        if j % 40 == 0:
            write_file(pool, os.path.join(folder, f"empty {j}.txt"), 0, 0)
            manifest["empty"] += 1

    # The backup drive mirrors the chosen folders of the library.
    lib_prefix = lib + os.sep
    for p, content, size, tail in [(p, e[2], e[3], e[4]) for p, e in zip(paths, entries)] + copy_paths:
        rel = p[len(lib_prefix):]
        folder = tuple(rel.split(os.sep)[:-1])
        if folder not in chosen:
            continue
        q = os.path.join(backup, rel)
        ensure(os.path.dirname(q))
        write_file(pool, q, content, size, tail)
        manifest["backup_files"] += 1
        manifest["bytes"] += size
    old = os.path.join(backup, "Pictures", "Old phone")
    ensure(old)
    for k in range(backup_only):
        size = max(MIN_SIZE, int(photo_size(rng) * factor))
        write_file(pool, os.path.join(old, f"IMG_{k:05d}.JPG"), next_content, size)
        next_content += 1
        manifest["backup_files"] += 1
        manifest["bytes"] += size

    manifest["sources"] = ["Library", "Backup"]
    manifest["listed_files"] = manifest["library_files"] + manifest["backup_files"]
    return manifest


def generate_small(dest, seed, files, min_size=64, max_size=4096):
    rng = random.Random(seed)
    pool = Pool(seed)
    root = os.path.join(dest, "Files")
    per_folder = 1000
    n_copies = files // 10
    sizes = []
    made = 0
    folder_index = 0
    listed = 0
    total = 0
    while made < files:
        d = os.path.join(root, f"{folder_index // 10:03d}", f"{folder_index % 10:02d}")
        os.makedirs(d)
        for k in range(min(per_folder, files - made)):
            if sizes and rng.random() < n_copies / files:
                content, size = sizes[rng.randrange(len(sizes))]
            else:
                content, size = made + 1, rng.randint(min_size, max_size)
                sizes.append((content, size))
            write_file(pool, os.path.join(d, f"f{made:07d}.txt"), content, size)
            made += 1
            listed += 1
            total += size
        folder_index += 1
    return {"sources": ["Files"], "listed_files": listed, "bytes": total, "hidden": 0, "empty": 0,
            "hard_links": 0}


def generate_folders(dest, seed, files, min_size=64, max_size=1024):
    rng = random.Random(seed)
    pool = Pool(seed)
    per_folder = 100
    per_place = max(1, files // per_folder // 2)
    copied = per_place // 2
    contents = []  # of the copied Pictures folders: (content, size) per file
    listed = total = 0
    content = 0
    for f in range(per_place):
        d = os.path.join(dest, "Pictures", str(2000 + f % 25), f"Album {f}")
        os.makedirs(d)
        made = []
        for i in range(per_folder):
            content += 1
            size = rng.randint(min_size, max_size)
            write_file(pool, os.path.join(d, f"IMG_{f * per_folder + i:07d}.JPG"), content, size)
            made.append((content, size))
            total += size
        listed += per_folder
        if f < copied:
            contents.append(made)
    for f in range(per_place):
        year = os.path.join(dest, "Backup", "old laptop", str(2000 + f % 25))
        if f < copied:
            for half in ("a", "b"):
                os.makedirs(os.path.join(year, f"set {f}", half))
            for i, (c, size) in enumerate(contents[f]):
                write_file(pool, os.path.join(year, f"set {f}", "a" if i % 2 else "b", f"copy {i}.jpg"), c, size)
                total += size
        else:
            d = os.path.join(year, f"own {f}")
            os.makedirs(d)
            for i in range(per_folder):
                content += 1
                size = rng.randint(min_size, max_size)
                write_file(pool, os.path.join(d, f"{i}.jpg"), content, size)
                total += size
        listed += per_folder
    return {"sources": ["Pictures", "Backup"], "listed_files": listed, "bytes": total, "hidden": 0, "empty": 0,
            "hard_links": 0, "folder_copies": copied}


def main():
    ap = argparse.ArgumentParser(description="Write a deterministic test tree for the benchmarks.")
    ap.add_argument("kind", choices=["library", "small", "folders"])
    ap.add_argument("dest")
    ap.add_argument("--seed", type=int, default=20240601)
    ap.add_argument("--files", type=int, default=None)
    ap.add_argument("--bytes", type=int, default=None, help="library only: total size of the library")
    ap.add_argument("--backup-share", type=float, default=0.4,
                    help="library only: share of the library's folders on the backup drive")
    ap.add_argument("--min-size", type=int, default=64, help="small only: smallest file size in bytes")
    ap.add_argument("--max-size", type=int, default=4096, help="small only: largest file size in bytes")
    args = ap.parse_args()
    if os.path.exists(args.dest):
        sys.exit(f"gen_library: {args.dest} exists already")
    os.makedirs(args.dest)
    if args.kind == "library":
        files = args.files or 200_000
        total = args.bytes or files * 20_000
        manifest = generate_library(args.dest, args.seed, files, total, args.backup_share)
    else:
        if not 1 <= args.min_size <= args.max_size:
            sys.exit("gen_library: --min-size must be at least 1 and at most --max-size")
        generate = generate_small if args.kind == "small" else generate_folders
        manifest = generate(args.dest, args.seed, args.files or 1_000_000, args.min_size, args.max_size)
    manifest.update(kind=args.kind, seed=args.seed, version=VERSION)
    with open(os.path.join(args.dest, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    print(json.dumps(manifest))


if __name__ == "__main__":
    main()
