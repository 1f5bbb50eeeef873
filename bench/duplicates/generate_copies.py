#!/usr/bin/env python3
"""Generates a tree whose duplicate folders are large: one folder of FILES
small files of distinct content in FOLDERS subfolders, a byte copy of it
under other names (a backup), and a third copy that differs in one file (a
backup that went on), so that the folder aggregation walks large candidates,
accepts two and rules one out. A fixed seed makes every run measure the same
tree."""
import os
import random
import sys


def main() -> None:
    root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    marker = os.path.join(root, f".generated-copies-{files}-{folders}")
    if os.path.exists(marker):
        return
    rng = random.Random(20261216)
    noise = os.urandom(1 << 20)
    per_folder = max(1, files // folders)
    for n in range(files):
        folder, index = divmod(n, per_folder)
        size = rng.randint(1, 4096)
        start = rng.randrange(len(noise) - size)
        # A counter in front keeps equal-size files distinct.
        data = (n.to_bytes(8, "little") + noise[start:start + size])[:size]
        for copy, name in (("photos", f"album{folder:04d}/img{index:05d}.jpg"),
                           ("backup-2025", f"a{folder:04d}/f{index:05d}"),
                           ("backup-2026", f"a{folder:04d}/f{index:05d}")):
            path = os.path.join(root, copy, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            changed = copy == "backup-2026" and n == files - 1
            with open(path, "wb") as f:
                f.write(data[::-1] + b"!" if changed else data)
    with open(marker, "w") as f:
        f.write("done\n")


if __name__ == "__main__":
    main()
