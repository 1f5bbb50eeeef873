#!/usr/bin/env python3
"""Generates the benchmark tree: FILES files spread evenly over FOLDERS folders
(100 top-level folders, the rest nested two levels below them), with sizes
drawn from a fixed seed so that every run measures the same tree."""
import os
import random
import sys


def main() -> None:
    root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    marker = os.path.join(root, f".generated-{files}-{folders}")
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
        size = rng.choice((0, 100, 1000, 3000, 5000, 9000, 20000, 65536))
        with open(os.path.join(d, f"f{n:07d}.bin"), "wb") as f:
            f.write(block[:size])
    open(marker, "w").close()


if __name__ == "__main__":
    main()
