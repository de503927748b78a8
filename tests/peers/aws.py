"""AWS peers on 127.0.0.1: moto's standalone server, and a small fake SSO portal.

moto runs in a child process (`python -m moto.server -H 127.0.0.1 -p <port>`);
its request log (one line per request) is kept in a file, so tests can see what
it received. The SSO portal answers the one call botocore makes with a cached
token, GET /federation/credentials, with 401 and the error type of an expired
or revoked token, and records every request.
"""
from __future__ import annotations

import dataclasses
import os
import socket
import subprocess
import sys
import threading
import time
from urllib.parse import parse_qsl

from peers.http_peer import HeaderLookup, QuietHandler, split_target, start

START_TIMEOUT = 30.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MotoServer:
    def __init__(self, log_path):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)],
            stdout=self._log, stderr=subprocess.STDOUT)
        self._wait_ready()

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"moto server exited with {self.process.returncode}: {self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError("moto server did not start in time")

    def log(self) -> str:
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def request_lines(self) -> list[str]:
        """The request lines moto logged ("POST / HTTP/1.1" ...), oldest first."""
        return [line for line in self.log().splitlines() if '"' in line and "HTTP/" in line]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


@dataclasses.dataclass
class SSORequest(HeaderLookup):
    method: str
    path: str
    query: list
    headers: list


class FakeSSOPortal:
    """The SSO portal's role-credentials call, refusing every token as botocore sees an expired one."""

    CREDENTIALS_PATH = "/federation/credentials"

    def __init__(self):
        self.requests: list[SSORequest] = []
        self._lock = threading.Lock()
        portal = self

        class Handler(QuietHandler):
            def do_GET(self):
                _, path, query = split_target(self.target())
                with portal._lock:
                    portal.requests.append(SSORequest("GET", path, parse_qsl(query), list(self.headers.items())))
                if path == portal.CREDENTIALS_PATH:
                    status, body = 401, b'{"message":"Session token not found or invalid"}'
                    headers = {"x-amzn-ErrorType": "UnauthorizedException"}
                else:
                    status, body, headers = 404, b'{"message":"Not found"}', {}
                self.reply(status, {**headers, "Content-Type": "application/json"}, body)

        self.server = start(Handler, "fake-sso-portal")
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def reset(self):
        with self._lock:
            self.requests.clear()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# Variables through which botocore would find credentials, a profile or a region
# outside the files a test writes, or reach the instance metadata service.
AWS_VARIABLES = ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN",
                 "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_DEFAULT_REGION", "AWS_REGION",
                 "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_SSO",
                 "AWS_ENDPOINT_URL_STS", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                 "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
                 "AWS_CA_BUNDLE")


def sso_cache_name(start_url: str) -> str:
    """File name of a legacy SSO profile's token cache entry: the SHA-1 of its start URL."""
    import hashlib

    return hashlib.sha1(start_url.encode("utf-8")).hexdigest() + ".json"


def write_text(path, text: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
