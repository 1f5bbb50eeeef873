#!/usr/bin/env python3
"""Generates a tree shaped like a home or a source tree: FILES files over
FOLDERS folders two levels deep, 95% of 1 to 4,096 bytes and 5% up to 64 KiB
of distinct content, every tenth file a byte copy of an earlier one, plus a
few large distinct files and one large duplicate pair. A fixed seed makes
every run measure the same tree. With a fourth argument LINKS, every LINKS-th
file also gets a second name beside it (a hard link), which the scan must
count once."""
import os
import random
import sys


def main() -> None:
    root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    links = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    marker = os.path.join(root, f".generated-realistic-{files}-{folders}" + (f"-links-{links}" if links else ""))
    if os.path.exists(marker):
        return
    rng = random.Random(20261214)
    top = max(1, int(folders ** 0.5))
    dirs = []
    for i in range(folders):
        d = os.path.join(root, f"top{i % top:04d}", f"sub{i // top:05d}")
        os.makedirs(d, exist_ok=True)
        dirs.append(d)
    noise = os.urandom(1 << 20)
    written = []  # (path, size) of the distinct files, copies are taken from them
    for n in range(files):
        d = dirs[n % folders]
        path = os.path.join(d, f"file{n:07d}.dat")
        if n % 10 == 9 and written:
            source = written[rng.randrange(len(written))]
            with open(source, "rb") as f:
                data = f.read()
        else:
            size = rng.randint(1, 4096) if rng.random() < 0.95 else rng.randint(4097, 65536)
            start = rng.randrange(len(noise) - size)
            # A counter in front keeps equal-size files distinct.
            data = (n.to_bytes(8, "little") + noise[start:start + size])[:size]
            written.append(path)
        with open(path, "wb") as f:
            f.write(data)
        if links and n % links == 0:
            os.link(path, os.path.join(d, f"file{n:07d}.link"))
    large = os.path.join(root, "large")
    os.makedirs(large, exist_ok=True)
    block = os.urandom(1 << 20)
    for i, mib in enumerate((48, 64, 64, 96)):
        with open(os.path.join(large, f"distinct{i}.bin"), "wb") as f:
            for k in range(mib):
                f.write(bytes([i]) + block[1:] if k == 0 else block)
    for name in ("pair-a.bin", "pair-b.bin"):
        with open(os.path.join(large, name), "wb") as f:
            for k in range(128):
                f.write(block[::-1])
    open(marker, "w").close()


if __name__ == "__main__":
    main()
