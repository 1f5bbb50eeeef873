"""A page of the program in browser mode, as the page's own code speaks to it: the event stream
first (the program answers only the commands of a page whose stream is up), then commands through
the bridge with the session's token. Used by scripts/lib/release-start.py and the benchmarks that
drive the built program."""
import http.client
import json
import os
import re
import threading
import urllib.request


class ProgramPage:
    def __init__(self, ready_url: str, limit: float):
        match = re.match(r"http://127\.0\.0\.1:(\d+)/.*#token=([0-9a-f]+)", ready_url)
        if not match:
            raise RuntimeError(f"the ready line names no page address and token: {ready_url}")
        self.port, self.token = match.group(1), match.group(2)
        self.page = os.urandom(16).hex()
        self.limit = limit

    def open(self) -> None:
        opened = threading.Event()

        def stream() -> None:
            request = urllib.request.Request(
                f"http://127.0.0.1:{self.port}/events?token={self.token}&page={self.page}")
            try:
                with urllib.request.urlopen(request, timeout=self.limit) as events:
                    opened.set()
                    while events.read(4096):
                        pass
            except (OSError, ValueError, http.client.HTTPException):
                pass  # the program ended

        threading.Thread(target=stream, daemon=True).start()
        if not opened.wait(self.limit):
            raise RuntimeError("the program did not open the page's event stream")

    def invoke_text(self, command: str, args: dict) -> bytes:
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/ipc/{command}", data=json.dumps(args).encode(),
            headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json",
                     "X-Quillmere-Page": self.page})
        with urllib.request.urlopen(request, timeout=self.limit) as answer:
            return answer.read()
