#!/usr/bin/env python3
"""The whole program's resident memory: starts the built program in browser
mode (no window, pages served on loopback) with its own home and temporary
folder, drives scans through its bridge as the page does, and reads
/proc/PID/status (VmRSS, VmHWM) at start and after each scan, with the
resident memory of its mappings grouped by what they map.

    measure.py PROGRAM TREE [--steps duplicates,duplicates,analysis] [--top 12]

Each step is one command answered before the next starts: "duplicates"
(find_duplicate_files over TREE), "duplicates-small" (the same over five
duplicate pairs of its own, which replace a large result), "analysis" (analyze_path over TREE), "idle"
(waits five seconds). Output: one line per reading, then the mapping table of
the first and the last reading. With --answers FOLDER each duplicate scan's
answer is written there as received, for comparing the texts of two builds."""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/lib"))
from program_page import ProgramPage  # noqa: E402


def status_of(pid: int) -> dict:
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                figures[key] = int(value.split()[0])
    return figures


def mapping_group(name: str) -> str:
    """What a mapping holds, coarse enough to sum: a library by file name,
    the heap, thread stacks and anonymous memory (malloc arenas) apart."""
    if name == "":
        return "[anonymous: malloc arenas, thread stacks, allocator caches]"
    if name.startswith("["):
        return name
    base = os.path.basename(name)
    return re.sub(r"\.so[.0-9]*$", ".so", base)


def mappings_of(pid: int) -> dict:
    groups: dict = {}
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                current = mapping_group(" ".join(parts[5:]) if len(parts) > 5 else "")
            elif parts and parts[0] == "Rss:" and current is not None:
                groups[current] = groups.get(current, 0) + int(parts[1])
    return groups


class Program:
    def __init__(self, executable: str, home: str):
        env = {k: v for k, v in os.environ.items()
               if not (k in ("HOME", "DISPLAY", "WAYLAND_DISPLAY", "TMPDIR") or k.startswith("XDG_"))}
        env["HOME"] = home
        for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(os.path.join(home, name), mode=0o700, exist_ok=True)
            env[name] = os.path.join(home, name)
        os.makedirs(os.path.join(home, "tmp"), exist_ok=True)
        env["TMPDIR"] = os.path.join(home, "tmp")
        env["QUILLMERE_BROWSER_MODE"] = "1"
        self.stderr = open(os.path.join(home, "stderr.log"), "wb")
        self.process = subprocess.Popen([executable], env=env, stdout=subprocess.PIPE, stderr=self.stderr)
        self.ready = threading.Event()
        self.url = None
        self.plans = []  # the log lines of the scans' worker plans, shown with the figures
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self) -> None:
        pattern = re.compile(rb"browser_mode_ready url=(\S+)")
        for line in self.process.stdout:
            match = pattern.search(line)
            if match and not self.ready.is_set():
                self.url = match.group(1).decode()
                self.ready.set()
            if re.search(rb"_device_probed|_scheduler_configured|duplicate_scan_finished", line):
                self.plans.append(line.decode(errors="replace").strip())

    def open_page(self) -> None:
        """Opens the page's event stream, as a page does before its first command."""
        self.page = ProgramPage(self.url, 3600)
        try:
            self.page.open()
        except RuntimeError as error:
            sys.exit(str(error))

    def invoke(self, command: str, args: dict) -> dict:
        return json.loads(self.invoke_text(command, args))

    def invoke_text(self, command: str, args: dict) -> bytes:
        return self.page.invoke_text(command, args)

    def stop(self) -> None:
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.stderr.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("tree")
    parser.add_argument("--steps", default="duplicates,duplicates,analysis")
    parser.add_argument("--top", type=int, default=12)
    parser.add_argument("--answers", help="folder that receives each duplicate scan's answer text, as received")
    options = parser.parse_args()

    home = tempfile.mkdtemp(prefix="perf-program-memory-")
    program = Program(options.program, home)
    readings = []
    try:
        if not program.ready.wait(120):
            sys.exit("the program did not announce browser mode")
        program.open_page()
        time.sleep(2)  # its start-up work settles
        pid = program.process.pid

        def read(label: str, seconds: float) -> None:
            figures = status_of(pid)
            readings.append((label, figures, mappings_of(pid)))
            print(f"{label:<24} VmRSS {figures['VmRSS'] / 1024:7.1f} MiB  VmHWM {figures['VmHWM'] / 1024:7.1f} MiB  "
                  f"anon {figures['RssAnon'] / 1024:6.1f}  file {figures['RssFile'] / 1024:6.1f}  "
                  f"threads {figures['Threads']:3d}  {seconds:7.3f} s", flush=True)

        read("start", 0.0)
        for n, step in enumerate(options.steps.split(",")):
            started = time.monotonic()
            if step in ("duplicates", "duplicates-small"):
                scanned = options.tree
                if step == "duplicates-small":
                    scanned = os.path.join(home, "small")
                    for pair in range(5):
                        os.makedirs(os.path.join(scanned, f"pair{pair}"), exist_ok=True)
                        for name in ("a", "b"):
                            with open(os.path.join(scanned, f"pair{pair}", name), "w") as f:
                                f.write(f"pair {pair} content")
                text = program.invoke_text("find_duplicate_files", {
                    "locations": [{"path": scanned, "mode": "cleanable"}], "minimumBytes": 1,
                    "excludedPaths": []})
                answer = json.loads(text)
                if options.answers:
                    os.makedirs(options.answers, exist_ok=True)
                    with open(os.path.join(options.answers, f"{n + 1}-duplicates.json"), "wb") as f:
                        f.write(text)
                label = f"{n + 1}. duplicates ({answer.get('totalGroupCount', '?')} groups)"
            elif step == "analysis":
                program.invoke("analyze_path", {"path": options.tree, "refresh": True, "excludedPaths": []})
                label = f"{n + 1}. analysis"
            elif step == "idle":
                time.sleep(5)
                label = f"{n + 1}. idle 5 s"
            else:
                sys.exit(f"unknown step {step}")
            read(label, time.monotonic() - started)
    finally:
        program.stop()
        shutil.rmtree(home, ignore_errors=True)

    print("\nworker plans and scan summaries:")
    for line in program.plans:
        print(f"  {line}")
    for label, _, groups in (readings[0], readings[-1]):
        print(f"\nresident by mapping, {label} (MiB):")
        for name, kib in sorted(groups.items(), key=lambda item: -item[1])[: options.top]:
            print(f"  {kib / 1024:7.1f}  {name}")
        print(f"  {sum(groups.values()) / 1024:7.1f}  total")


if __name__ == "__main__":
    main()
