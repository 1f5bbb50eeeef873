#!/usr/bin/env python3
"""Generates the tree of large files: COUNT files of 10 to 500 MiB (seeded),
some equal, some equal in size only, some differing only in the middle, so
that the sampled digest, the full digest and the size grouping all matter."""
import os
import random
import sys

MiB = 1 << 20


def write(path: str, size: int, seed: int, flip_middle: bool = False) -> None:
    rng = random.Random(seed)
    block = rng.randbytes(MiB)
    with open(path, "wb") as f:
        written = 0
        while written < size:
            chunk = block[: min(MiB, size - written)]
            if flip_middle and written <= size // 2 < written + len(chunk):
                i = size // 2 - written
                chunk = chunk[:i] + bytes([chunk[i] ^ 0xFF]) + chunk[i + 1 :]
            f.write(chunk)
            written += len(chunk)


def main() -> None:
    root, count = sys.argv[1], int(sys.argv[2])
    marker = os.path.join(root, f".generated-large-{count}")
    if os.path.exists(marker):
        return
    os.makedirs(root, exist_ok=True)
    rng = random.Random(20261213)
    n = 0
    while n < count:
        size = rng.randint(10, 500) * MiB + rng.randint(0, MiB)
        kind = rng.choice(("equal", "equal", "size-only", "middle", "single"))
        folder = os.path.join(root, f"d{n % 8}")
        os.makedirs(folder, exist_ok=True)
        base = rng.randint(0, 1 << 30)
        write(os.path.join(folder, f"f{n:04d}.bin"), size, base)
        n += 1
        if kind == "single" or n >= count:
            continue
        other = os.path.join(root, f"d{n % 8}", f"f{n:04d}.bin")
        os.makedirs(os.path.dirname(other), exist_ok=True)
        if kind == "equal":
            write(other, size, base)
        elif kind == "size-only":
            write(other, size, base + 1)
        else:
            write(other, size, base, flip_middle=True)
        n += 1
    open(marker, "w").close()


if __name__ == "__main__":
    main()
