#!/usr/bin/env python3
"""The test run's process namespaces: a suite sees only what it started, and no other suite sees it.

Started as the run starts its suites: look-alike programs (a copy of `sleep` named after a
browser), one outside every namespace, one in each of two suites side by side.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
OWN = str(HERE / "own-processes")
PATIENCE = int(os.environ.get("QUILLMERE_TEST_PATIENCE", "300"))

# Lists the look-alikes this namespace's /proc shows: their resolved executables.
LIST = """
import os, sys
seen = []
for entry in os.listdir('/proc'):
    if entry.isdigit():
        try:
            seen.append(os.path.basename(os.readlink(f'/proc/{entry}/exe')))
        except OSError:
            pass
print(' '.join(sorted(name for name in seen if name.startswith('firefox-esr'))))
"""


def look_alikes_here(prefix: list[str]) -> str:
    return subprocess.run(prefix + [sys.executable, "-c", LIST], capture_output=True, text=True,
                          timeout=PATIENCE, check=True).stdout.strip()


def host_processes_with(token: str) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if token.encode() in Path(f"/proc/{entry}/cmdline").read_bytes():
                    found.append(int(entry))
            except OSError:
                pass
    return found


@unittest.skipUnless(subprocess.run([OWN, "--check"]).returncode == 0, "no process namespaces here")
class OwnProcesses(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="own-processes-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.started = []
        self.addCleanup(self.end_started)

    def end_started(self):
        for process in self.started:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=PATIENCE)
            if process.stdout:
                process.stdout.close()

    def look_alike(self, name: str) -> str:
        copy = self.folder / name
        shutil.copy("/bin/sleep", copy)
        return str(copy)

    def start(self, command: list[str]) -> subprocess.Popen:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.started.append(process)
        return process

    def test_each_suite_sees_only_the_look_alikes_it_started(self):
        outside = self.start([self.look_alike("firefox-esr-outside"), "1000"])
        # A suite that starts its own and reports once it runs.
        suite = self.start([OWN, "sh", "-c",
                            f'"{self.look_alike("firefox-esr-suite")}" 1000 & '
                            f'{sys.executable} -c "{LIST}"; wait'])
        self.assertEqual(suite.stdout.readline().strip(), "firefox-esr-suite")
        # A second suite beside it, and the run itself.
        self.assertEqual(look_alikes_here([OWN]), "")
        self.assertIn("firefox-esr-outside", look_alikes_here([]))
        self.assertIn("firefox-esr-suite", look_alikes_here([]))
        suite.kill()
        suite.wait(timeout=PATIENCE)
        outside.kill()

    def test_status_signals_and_what_a_suite_leaves_running(self):
        token = f"left-{os.getpid()}-{self.folder.name}"
        cases = [  # (command, expected status)
            (["sh", "-c", "exit 3"], 3),
            (["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM),
            (["no-such-program-here"], 127),
            (["sh", "-c", f'"{self.look_alike("firefox-esr-left")}" 1000 {token} & exit 0'], 0),
        ]
        for command, status in cases:
            with self.subTest(command=command):
                self.assertEqual(subprocess.run([OWN] + command, timeout=PATIENCE,
                                                stderr=subprocess.DEVNULL).returncode, status)
        # The look-alike the last suite left running ended with it.
        self.assertEqual(host_processes_with(token), [])

    def test_the_signal_that_ends_a_run_reaches_the_suite(self):
        suite = self.start([OWN, "sh", "-c", "trap 'exit 7' TERM; echo ready; while :; do sleep 1; done"])
        self.assertEqual(suite.stdout.readline().strip(), "ready")
        suite.send_signal(signal.SIGTERM)
        # The namespace's first process forwards it; the suite's own trap decides its status.
        self.assertEqual(suite.wait(timeout=PATIENCE), 7)


if __name__ == "__main__":
    unittest.main()
