#!/usr/bin/env python3
"""Generates the benchmark tree: FILES files spread evenly over FOLDERS folders
(100 top-level folders, the rest nested two levels below them), with sizes
drawn from a fixed seed so that every run measures the same tree.

With --small the sizes stay below one block, so that the million-entry tree is
written in about a minute and measures metadata, not data."""
import os
import random
import sys


def main() -> None:
    args = [a for a in sys.argv[1:] if a != "--small"]
    small = len(args) != len(sys.argv) - 1
    root, files, folders = args[0], int(args[1]), int(args[2])
    marker = os.path.join(root, f".generated-{files}-{folders}{'-small' if small else ''}")
    if os.path.exists(marker):
        return
    rng = random.Random(20261213)
    top = 100
    dirs = []
    for i in range(folders):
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
        size = rng.choice(sizes)
        with open(os.path.join(d, f"f{n:07d}.bin"), "wb") as f:
            f.write(block[:size])
    open(marker, "w").close()


if __name__ == "__main__":
    main()
