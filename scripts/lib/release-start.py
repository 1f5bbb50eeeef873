#!/usr/bin/env python3
"""Starts the release program as `scripts/run` starts it, in browser mode with a private home,
until it prints its ready line and answers one command through its bridge as the page asks it;
then ends it with SIGTERM, as a user's Ctrl-C would. scripts/test runs it once the release build is
done, so that a release program that builds but does not start fails the run.

    release-start.py PROGRAM

Every wait ends after one patience (QUILLMERE_TEST_PATIENCE, whole seconds, 300 when unset).
Exits 0 when the program started, answered and ended; otherwise prints why and the program's
output, and exits 1."""
import http.client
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_page import ProgramPage  # noqa: E402


def patience() -> int:
    text = os.environ.get("QUILLMERE_TEST_PATIENCE", "300")
    if not re.fullmatch(r"[1-9][0-9]{0,4}", text):
        sys.exit(f"QUILLMERE_TEST_PATIENCE must be a whole number of seconds (1-99999), not '{text}'")
    return int(text)


def private_environment(home: str) -> dict:
    """This user's environment less every folder and display of the user's own session: the
    program's folders, its temporary folder and its home are the private home's."""
    env = {k: v for k, v in os.environ.items()
           if not (k in ("HOME", "DISPLAY", "WAYLAND_DISPLAY", "TMPDIR", "QUILLMERE_PLATFORM") or k.startswith("XDG_"))}
    env["HOME"] = home
    for name, folder in (("XDG_DATA_HOME", ".local/share"), ("XDG_CONFIG_HOME", ".config"),
                         ("XDG_CACHE_HOME", ".cache"), ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp")):
        path = os.path.join(home, folder)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    env["QUILLMERE_BROWSER_MODE"] = "1"
    return env


class Output:
    """The program's standard output and error, read as it comes (a full pipe would stop it)."""

    def __init__(self, process: subprocess.Popen):
        self.lines: list[str] = []
        self.url = None
        self.ready = threading.Event()
        self.lock = threading.Lock()
        for stream in (process.stdout, process.stderr):
            threading.Thread(target=self._drain, args=(stream,), daemon=True).start()

    def _drain(self, stream) -> None:
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\n")
            with self.lock:
                if len(self.lines) < 2000:
                    self.lines.append(line)
            match = re.search(r"browser_mode_ready url=(\S+)", line)
            if match and not self.ready.is_set():
                self.url = match.group(1)
                self.ready.set()

    def text(self) -> str:
        with self.lock:
            return "\n".join(self.lines[-80:])


def answer_one_command(url: str, limit: float) -> str:
    """Asks the bridge the distribution this build is, as the page's first screen does."""
    page = ProgramPage(url, limit)
    page.open()
    body = page.invoke_text("get_app_distribution", {})
    value = json.loads(body)
    if value not in ("portable", "installed"):
        raise RuntimeError(f"the bridge answered no distribution: {body[:400]!r}")
    return value


def main() -> int:
    if len(sys.argv) != 2:
        sys.exit("usage: release-start.py PROGRAM")
    program = os.path.abspath(sys.argv[1])
    if not os.access(program, os.X_OK):
        print(f"release-start: no program at {program}")
        return 1
    limit = patience()
    home = tempfile.mkdtemp(prefix="quillmere-release-start-")
    started = time.monotonic()
    process = subprocess.Popen([program], env=private_environment(home), cwd=home,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output = Output(process)
    failure = None
    try:
        while not output.ready.wait(0.1):
            if process.poll() is not None:
                failure = f"the program ended with status {process.returncode} before it was ready"
                break
            if time.monotonic() - started > limit:
                failure = "the program did not print browser_mode_ready within the patience"
                break
        if failure is None:
            ready_after = time.monotonic() - started
            distribution = answer_one_command(output.url, limit)
            print(f"release-start: ready after {ready_after:.1f} s; get_app_distribution answered "
                  f"{json.dumps(distribution)}")
    except (OSError, ValueError, RuntimeError, http.client.HTTPException) as error:
        failure = f"the bridge did not answer: {error}"
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                failure = failure or "the program did not end on SIGTERM within the patience"
                process.kill()
                process.wait()
        shutil.rmtree(home, ignore_errors=True)
    if failure:
        print(f"release-start: {failure}; its output:")
        print(output.text())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
