"""AWS peers on 127.0.0.1: moto's standalone server, a front for EC2 before it, and a small fake SSO portal.

moto runs in a child process (`python -m moto.server -H 127.0.0.1 -p <port>`, with IAM's AWS managed
policies loaded);
its request log (one line per request) is kept in a file, so tests can see what
it received. The EC2 front forwards every request to moto and records each EC2
action with its parameters; on request it answers an action with an EC2 error
reply (what moto never refuses) or blanks the public DNS names of
DescribeInstances. A fake STS refuses every call with the error a test scripts.
The SSO portal answers the one call botocore makes with a cached token,
GET /federation/credentials, with 401 and the error type of an expired or
revoked token, and records every request.
"""

from __future__ import annotations

import dataclasses
import http.client
import os
import re
import socket
import subprocess
import sys
import threading
import time
import uuid
from urllib.parse import parse_qsl, urlsplit

from peers.http_peer import HeaderLookup, QuietHandler, split_target, start
import child_processes

START_TIMEOUT = 30.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MotoServer:
    def __init__(self, log_path, environment=None):
        """`environment`: variables of moto's own on top of ours (MOTO_IAM_LOAD_MANAGED_POLICIES ...)."""
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log_path = log_path
        self._log = open(log_path, "wb")
        environment = {**os.environ, **(environment or {})}
        self.process = child_processes.popen(
            [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)],
            stdout=self._log,
            stderr=subprocess.STDOUT,
            env=environment,
        )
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

    def reset(self):
        """Forgets every resource moto holds (its own reset endpoint)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("POST", "/moto-api/reset", body=b"")
            reply = connection.getresponse()
            reply.read()
            if reply.status != 200:
                raise RuntimeError(f"moto reset answered {reply.status}")
        finally:
            connection.close()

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
class EC2Call:
    """One EC2 request as sent: its action and its form fields in order (Action and Version left out),
    values as on the wire (UserData still Base64, Filter.1.Name ..., flags as "true"/"false")."""

    action: str
    params: dict


# The service a signed request is for: the third part of its credential scope
# ("Credential=AKID/20261219/us-east-1/ec2/aws4_request").
_SCOPE_SERVICE = re.compile(r"Credential=[^/,]*/[^/,]*/[^/,]*/([^/,]*)/")
_PUBLIC_DNS_NAME = re.compile(rb"<dnsName>[^<]*</dnsName>")
# Hop-by-hop and length headers: the front sets its own.
_NOT_FORWARDED = {"host", "content-length", "transfer-encoding", "connection", "keep-alive"}


def ec2_error_reply(code: str, message: str) -> bytes:
    """The body of an EC2 error reply, as the EC2 query protocol sends it with status 400."""
    from xml.sax.saxutils import escape

    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f"<Response><Errors><Error><Code>{escape(code)}</Code><Message>{escape(message)}</Message>"
        f"</Error></Errors><RequestID>{uuid.uuid4()}</RequestID></Response>"
    ).encode("utf-8")


def with_every_dns_name(payload: bytes) -> bytes:
    """A DescribeInstances reply in which every instance has its dnsName: EC2 sends it empty for an
    instance without a public address (a stopped or terminated one), where moto leaves it out."""
    import xml.etree.ElementTree as ET

    root = ET.fromstring(payload)
    namespace = root.tag[1:].partition("}")[0] if root.tag.startswith("{") else ""

    def tag(name):
        return f"{{{namespace}}}{name}" if namespace else name

    missing = [
        item
        for instances in root.iter(tag("instancesSet"))
        for item in instances.findall(tag("item"))
        if item.find(tag("dnsName")) is None
    ]
    if not missing:
        return payload
    for item in missing:
        ET.SubElement(item, tag("dnsName"))
    ET.register_namespace("", namespace)
    return ET.tostring(root, encoding="utf-8", xml_declaration=True)


class EC2Front:
    """A front on 127.0.0.1 for moto's server: every request is forwarded as received; EC2 requests
    (the query protocol's form body, signed for "ec2") are recorded in `calls`.

    `fail(action, code, message)` answers every later request for `action` with an EC2 error reply
    (status 400, not forwarded, still recorded) until `reset()`; `blank_public_dns_names()` empties
    PublicDnsName in every later DescribeInstances reply. DescribeInstances replies always carry
    PublicDnsName, empty where moto leaves it out, as EC2 sends them."""

    def __init__(self, moto: MotoServer):
        self.moto = moto
        self._lock = threading.Lock()
        self._calls: list[EC2Call] = []
        self._failures: dict[str, tuple[str, str]] = {}
        self._blank_dns = False
        front = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def _forward(self):
                body = self.read_body()
                call = front._record(self.headers, body)
                failure = front._failure_for(call)
                if failure is not None:
                    code, message = failure
                    self.reply(400, {"Content-Type": "text/xml;charset=UTF-8"}, ec2_error_reply(code, message))
                    return
                status, headers, payload = front._send_to_moto(self.command, self.target(), self.headers, body)
                if call is not None and call.action == "DescribeInstances" and status == 200:
                    payload = with_every_dns_name(payload)
                    if front._blanking():
                        payload = _PUBLIC_DNS_NAME.sub(b"<dnsName></dnsName>", payload)
                self.reply(status, headers, payload)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _forward

        self.server = start(Handler, "ec2-front")
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"

    # -- what tests use ---------------------------------------------------------------------------
    @property
    def calls(self) -> list[EC2Call]:
        """The EC2 requests received since the last reset, oldest first."""
        with self._lock:
            return list(self._calls)

    def actions(self) -> list[str]:
        return [call.action for call in self.calls]

    def params(self, action: str) -> list[dict]:
        """The parameters of every request for `action`, oldest first."""
        return [call.params for call in self.calls if call.action == action]

    def fail(self, action: str, code: str, message: str = "Refused by the test") -> None:
        with self._lock:
            self._failures[action] = (code, message)

    def blank_public_dns_names(self) -> None:
        with self._lock:
            self._blank_dns = True

    def reset(self) -> None:
        """Forgets the front's records, failures and blanking, and every resource moto holds."""
        with self._lock:
            self._calls.clear()
            self._failures.clear()
            self._blank_dns = False
        self.moto.reset()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    # -- the handler's side ---------------------------------------------------------------------
    def _record(self, headers, body: bytes) -> EC2Call | None:
        scope = _SCOPE_SERVICE.search(headers.get("Authorization") or "")
        if scope is None or scope.group(1) != "ec2":
            return None
        if "x-www-form-urlencoded" not in (headers.get("Content-Type") or ""):
            return None
        fields = parse_qsl(body.decode("utf-8"), keep_blank_values=True)
        action = next((value for key, value in fields if key == "Action"), "")
        call = EC2Call(action, {key: value for key, value in fields if key not in ("Action", "Version")})
        with self._lock:
            self._calls.append(call)
        return call

    def _failure_for(self, call: EC2Call | None):
        if call is None:
            return None
        with self._lock:
            return self._failures.get(call.action)

    def _blanking(self) -> bool:
        with self._lock:
            return self._blank_dns

    def _send_to_moto(self, method: str, target: str, headers, body: bytes):
        _, path, query = split_target(target)
        connection = http.client.HTTPConnection("127.0.0.1", self.moto.port, timeout=60)
        try:
            forwarded = {key: value for key, value in headers.items() if key.lower() not in _NOT_FORWARDED}
            forwarded["Host"] = urlsplit(self.moto.url).netloc
            connection.request(method, path + ("?" + query if query else ""), body=body, headers=forwarded)
            reply = connection.getresponse()
            payload = reply.read()
            kept = {key: value for key, value in reply.getheaders() if key.lower() not in _NOT_FORWARDED}
            return reply.status, kept, payload
        finally:
            connection.close()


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


@dataclasses.dataclass
class STSRequest(HeaderLookup):
    action: str
    headers: list


class FakeSTS:
    """An STS endpoint that refuses every call as STS refuses one (status 403 and an ErrorResponse with the
    code and message of `refuse(code, message)`, AccessDenied until told otherwise), recording each
    request's Action and headers in `requests`."""

    def __init__(self):
        self.requests: list[STSRequest] = []
        self._lock = threading.Lock()
        self.reset()
        fake = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                fields = parse_qsl(self.read_body().decode("utf-8"), keep_blank_values=True)
                action = next((value for key, value in fields if key == "Action"), "")
                with fake._lock:
                    fake.requests.append(STSRequest(action, list(self.headers.items())))
                    code, message = fake._refusal
                self.reply(403, {"Content-Type": "text/xml"}, sts_error_reply(code, message))

        self.server = start(Handler, "fake-sts")
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def refuse(self, code: str, message: str) -> None:
        with self._lock:
            self._refusal = (code, message)

    def reset(self):
        with self._lock:
            self.requests.clear()
            self._refusal = ("AccessDenied", "User is not authorized to perform: sts:GetCallerIdentity")

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def sts_error_reply(code: str, message: str) -> bytes:
    """The body of an STS error reply (the query protocol's ErrorResponse)."""
    from xml.sax.saxutils import escape

    return (
        '<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
        f"<Error><Type>Sender</Type><Code>{escape(code)}</Code><Message>{escape(message)}</Message></Error>"
        f"<RequestId>{uuid.uuid4()}</RequestId></ErrorResponse>"
    ).encode("utf-8")


# Variables through which botocore would find credentials, a profile or a region
# outside the files a test writes, or reach the instance metadata service.
AWS_VARIABLES = (
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_SECURITY_TOKEN",
    "AWS_PROFILE",
    "AWS_DEFAULT_PROFILE",
    "AWS_DEFAULT_REGION",
    "AWS_REGION",
    "AWS_CONFIG_FILE",
    "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_ENDPOINT_URL",
    "AWS_ENDPOINT_URL_SSO",
    "AWS_ENDPOINT_URL_STS",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_ROLE_ARN",
    "AWS_CA_BUNDLE",
)


def sso_cache_name(start_url: str) -> str:
    """File name of a legacy SSO profile's token cache entry: the SHA-1 of its start URL."""
    import hashlib

    return hashlib.sha1(start_url.encode("utf-8")).hexdigest() + ".json"


def write_text(path, text: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
