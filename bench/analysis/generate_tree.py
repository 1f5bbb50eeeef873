#!/usr/bin/env python3
"""Generates the benchmark tree: FILES files spread evenly over FOLDERS folders
(100 top-level folders, the rest nested two levels below them), with sizes
drawn from a fixed seed so that every run measures the same tree.

With --small the sizes stay below one block, so that the million-entry tree is
written in about a minute and measures metadata, not data.

With --deep each folder after the first sits under a folder chosen at random
among the root and the folders made before it, so that paths are deep and the
levels many, as in a real home; nine files in ten are empty."""
import os
import random
import sys


def main() -> None:
    args = [a for a in sys.argv[1:] if a not in ("--small", "--deep")]
    small = "--small" in sys.argv[1:]
    deep = "--deep" in sys.argv[1:]
    root, files, folders = args[0], int(args[1]), int(args[2])
    marker = os.path.join(root, f".generated-{files}-{folders}{'-small' if small else ''}{'-deep' if deep else ''}")
    if os.path.exists(marker):
        return
    rng = random.Random(20261213)
    top = 100
    dirs = []
    for i in range(folders):
        if deep:
            parent = rng.randrange(i + 1)  # 0 is the root, j the folder made j-th
            d = os.path.join(dirs[parent - 1] if parent else root, f"d{i:05d}")
            dirs.append(d)
            os.makedirs(d, exist_ok=True)
            continue
        t = i % top
        if i < top:
            d = os.path.join(root, f"top{t:03d}")
        else:
            d = os.path.join(root, f"top{t:03d}", f"mid{(i // top) % 10:02d}", f"leaf{i:06d}")
        dirs.append(d)
        os.makedirs(d, exist_ok=True)
    block = b"q" * 65536
    for n in range(files):
        d = dirs[n % folders]
        sizes = (0, 10, 100, 300, 1000, 2000, 3000, 4000) if small else (0, 100, 1000, 3000, 5000, 9000, 20000, 65536)
        size = 0 if deep and rng.random() < 0.9 else rng.choice(sizes)
        with open(os.path.join(d, f"f{n:07d}.bin"), "wb") as f:
            f.write(block[:size])
    open(marker, "w").close()


if __name__ == "__main__":
    main()
