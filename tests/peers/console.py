"""A fake region console: a real HTTP server on 127.0.0.1, written from the console's wire forms.

Every request it receives is recorded (method, the raw target, path, query,
headers, body, form pairs, multipart parts, proxy form), so tests assert on
the wire. It answers the two token endpoints itself, checks Bearer tokens on
every other path but the web pages (/authx/) and plays replies a test scripts
per method and path. The console's other endpoints are route groups
(`route_groups`), each keeping its state in memory so that round trips mean
something; a scripted reply wins over a group's answer.
"""

from __future__ import annotations

import dataclasses
import email.parser
import email.policy
import json
import secrets
import threading
import time
import uuid
from urllib.parse import parse_qsl, quote, quote_plus

import jwt

from peers.http_peer import HeaderLookup, QuietHandler, split_target, start

API = "/console/api/"  # the console's REST API, under which its endpoint families live
AUTH_PATH = API + "auth/"
REFRESH_PATH = API + "auth/refresh/"
FORM_TYPE = "application/x-www-form-urlencoded"
MAX_DELAY = 10.0


@dataclasses.dataclass
class Part:
    name: str | None
    filename: str | None
    headers: list
    data: bytes


@dataclasses.dataclass
class Request(HeaderLookup):
    method: str
    target: str  # as written on the request line ("//" kept)
    path: str
    query: list  # (name, value) pairs in order
    headers: list  # (name, value) pairs in order
    body: bytes
    content_type: str | None
    form: list | None  # (name, value) pairs of a URL-encoded body, any method
    parts: list | None  # Part records of a multipart body
    proxy: bool  # sent in proxy form (absolute URL on the request line)
    proxy_authorization: str | None


def _escaped_json(escape):
    """JSON text whose strings have each character `escape` names written as "\\uXXXX" (`escape(c)` gives the
    hex digits), as encoders other than Python's write it."""

    def write(value):
        text = json.dumps(value, ensure_ascii=False)
        out, in_string, i = [], False, 0
        while i < len(text):
            c = text[i]
            if in_string and c == "\\":
                out.append(text[i : i + 2])
                i += 2
                continue
            if c == '"':
                in_string = not in_string
            elif in_string and escape(c):
                out.extend("\\u" + unit for unit in escape(c))
                i += 1
                continue
            out.append(c)
            i += 1
        return "".join(out)

    return write


def _utf16_units(c, case):
    data = c.encode("utf-16-be", "surrogatepass")
    units = [data[k : k + 2].hex() for k in range(0, len(data), 2)]
    return [u.upper() for u in units] if case == "upper" else units


def _lower_percent(text):
    import re

    return re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), text)


def _html_page(value, reference):
    import html

    text = json.dumps(value, ensure_ascii=False, indent=1)
    return "<html><body><pre>" + "".join(reference(c) for c in text) + "</pre></body></html>"


# How an echoing console (or a front end before it) writes what it got back: (content type, text) of the echo
# record {"msg", "details", "form", "headers"}. Each is a form some server writes.
ECHO_STYLES = {
    "json": lambda v: ("application/json", json.dumps(v)),
    "json unicode": lambda v: ("application/json", json.dumps(v, ensure_ascii=False)),
    "json escaped slashes": lambda v: ("application/json", json.dumps(v).replace("/", "\\/")),
    "json html-safe": lambda v: (
        "application/json",
        _escaped_json(lambda c: _utf16_units(c, "lower") if c in "<>&'" else None)(v),
    ),
    "json every character escaped": lambda v: (
        "application/json",
        _escaped_json(lambda c: _utf16_units(c, "upper") if not c.isalnum() or ord(c) > 127 else None)(v),
    ),
    "json astral escaped lower": lambda v: (
        "application/json",
        _escaped_json(lambda c: _utf16_units(c, "lower") if ord(c) > 127 or c in "/+%" else None)(v),
    ),
    "percent lower case": lambda v: ("application/json", _lower_percent(json.dumps(v))),
    "html named": lambda v: (
        "text/html",
        _html_page(
            v,
            lambda c: {
                "&": "&amp;",
                "<": "&lt;",
                ">": "&gt;",
                '"': "&quot;",
                "/": "&sol;",
                "+": "&plus;",
                "=": "&equals;",
            }.get(c, c),
        ),
    ),
    "html decimal": lambda v: ("text/html", _html_page(v, lambda c: c if c.isalnum() else f"&#{ord(c)};")),
    "html hex": lambda v: ("text/html", _html_page(v, lambda c: c if c.isalnum() else f"&#X{ord(c):x};")),
    "python repr": lambda v: ("text/plain", "You sent " + repr(v)),
    "python bytes repr": lambda v: ("text/plain", "You sent " + repr(json.dumps(v, ensure_ascii=False).encode())),
}


def echoed_forms(secret):
    """Every form the secret may take in an echo: as the request carried it (raw, URL-encoded either way, in
    JSON), then as each echo style writes that (read back from the style's own output between two markers), and
    each of those read back with the wrong charset."""
    sent = {
        secret,
        quote(secret, safe=""),
        quote_plus(secret),
        json.dumps(secret)[1:-1],
        json.dumps(secret, ensure_ascii=False)[1:-1],
    }
    forms = set(sent)
    for value in sent:
        for style in ECHO_STYLES.values():
            _, text = style({"x": "Qz9" + value + "Qz9"})
            forms.add(text.split("Qz9")[1])
    # A reply without a charset, read as Latin-1, shows UTF-8 bytes one character each.
    return forms | {form.encode("utf-8", "surrogatepass").decode("latin-1") for form in forms}


@dataclasses.dataclass
class Reply:
    status: int = 200
    json: object = None
    body: bytes | None = None
    headers: dict = dataclasses.field(default_factory=dict)
    delay: float = 0.0
    drop: bool = False
    echo: bool | str = False  # the body is what the request carried, as a debugging console echoes it
    # (True: as JSON; else the name of an ECHO_STYLES entry)


class FakeConsole:
    """The console's state, shared by its plain, TLS and proxy forms."""

    def __init__(self):
        self.secret = secrets.token_hex(32)
        self._lock = threading.Lock()
        self.url = None  # http://127.0.0.1:<port>
        self.port = None
        self.tls_url = None  # https://localhost:<port>, once the TLS form runs
        self.ca_file = None  # the CA certificate the TLS form's certificate verifies against
        self.groups = [group(self) for group in route_groups()]
        self.reset()

    def reset(self):
        with self._lock:
            self.requests: list[Request] = []
            self._users = {}  # email -> (password, username, refresh token)
            self._refresh = {}  # refresh token -> username
            self._scripts = {}
            self.access_lifetime = 3600
        for group in self.groups:
            group.reset()

    # --- configuration -------------------------------------------------------------------------
    def add_user(self, email, password, username=None) -> str:
        """A console user; returns the refresh token the console keeps for them."""
        refresh = "refresh-" + secrets.token_urlsafe(16)
        username = username or email.split("@")[0]
        with self._lock:
            self._users[email] = (password, username, refresh)
            self._refresh[refresh] = username
        return refresh

    def issue_access(self, username="user", lifetime=None) -> str:
        """An HS256 access token of this console, valid for `lifetime` seconds (negative: already expired)."""
        lifetime = self.access_lifetime if lifetime is None else lifetime
        claims = {"sub": username, "exp": int(time.time() + lifetime), "jti": uuid.uuid4().hex}
        return jwt.encode(claims, self.secret, algorithm="HS256")

    def reply(self, method, path, status=200, json=None, body=None, headers=None, delay=0.0, drop=False, echo=False):
        """Scripts the answer to every later request of this method and path (a redirect is a status and a
        "Location" header). With `echo`, the reply's body is the JSON object {"msg", "details": the raw request
        body, "form": its fields, "headers": its headers}, whatever `json` or `body` say; `echo` names the way
        it is written (an ECHO_STYLES key; True is "json")."""
        with self._lock:
            self._scripts[(method.upper(), path)] = Reply(
                status, json, body, dict(headers or {}), min(float(delay), MAX_DELAY), drop, echo
            )

    def requests_to(self, path, method=None) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.path == path and (method is None or r.method == method)]

    # --- answers -------------------------------------------------------------------------------
    def _record(self, request: Request):
        with self._lock:
            self.requests.append(request)
            return self._scripts.get((request.method, request.path))

    def _auth_reply(self, request: Request) -> Reply:
        if (request.content_type or "").split(";")[0].strip().lower() != FORM_TYPE:
            return Reply(415, {"msg": "Unsupported media type", "details": "a form body is expected"})
        form = dict(request.form or [])
        with self._lock:
            if request.path == AUTH_PATH:
                user = self._users.get(form.get("email"))
                if user and request.method == "POST" and form.get("password") == user[0]:
                    return Reply(200, {"refresh": user[2], "access": self.issue_access(user[1]), "username": user[1]})
                return Reply(
                    401,
                    {"msg": "No active account found with the given credentials", "details": "authentication failed"},
                )
            username = self._refresh.get(form.get("refresh"))
            if username is not None and request.method == "POST":
                return Reply(200, {"access": self.issue_access(username), "username": username})
            return Reply(401, {"msg": "Token is invalid or expired", "details": "token_not_valid"})

    def _bearer_ok(self, request: Request) -> bool:
        value = request.header("Authorization") or ""
        if not value.startswith("Bearer "):
            return False
        try:
            jwt.decode(value[len("Bearer ") :], self.secret, algorithms=["HS256"])
        except jwt.PyJWTError:
            return False
        return True

    def answer(self, request: Request) -> Reply:
        script = self._record(request)
        if request.path in (AUTH_PATH, REFRESH_PATH):
            return script or self._auth_reply(request)
        if _api_path(request.path) and not self._bearer_ok(request):
            return Reply(401, {"msg": "Authentication credentials were not provided.", "details": "not_authenticated"})
        if script is not None:
            return script
        for group in self.groups:
            reply = group.answer(request)
            if reply is not None:
                return reply
        return Reply(404, {"msg": "No route", "details": request.path})


def route_groups() -> list:
    """The console's built-in endpoint families beyond the token endpoints, one class per family, each in a
    module of its own: made with the console (`group(console)`), `reset()` clears its state, `answer(request)`
    gives a `Reply` for the requests it serves, else None."""
    from peers.console_registry import Registry
    from peers.console_services import ConsoleServices
    from peers.console_workers import Workers

    return [Workers, ConsoleServices, Registry]


def _api_path(path: str) -> bool:
    """The console's REST APIs want a Bearer token; its web pages (the log-in form) do not."""
    return not ("/" + path.lstrip("/")).startswith("/authx/")


def _parts(content_type: str, body: bytes):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body
    )
    return [
        Part(
            p.get_param("name", header="content-disposition"),
            p.get_filename(),
            list(p.items()),
            p.get_payload(decode=True) or b"",
        )
        for p in message.iter_parts()
    ]


class _Handler(QuietHandler):
    protocol_version = "HTTP/1.1"
    console: FakeConsole = None

    def _handle(self):
        target = self.target()
        proxy, path, query = split_target(target)
        body = self.read_body()
        content_type = self.headers.get("Content-Type")
        kind = (content_type or "").split(";")[0].strip().lower()
        form = parse_qsl(body.decode("latin-1"), keep_blank_values=True) if kind == FORM_TYPE else None
        parts = _parts(content_type, body) if kind == "multipart/form-data" else None
        request = Request(
            self.command,
            target,
            path,
            parse_qsl(query, keep_blank_values=True),
            list(self.headers.items()),
            body,
            content_type,
            form,
            parts,
            proxy,
            self.headers.get("Proxy-Authorization"),
        )
        reply = self.console.answer(request)
        if reply.delay:
            time.sleep(reply.delay)
        if reply.drop:
            self.close_connection = True
            return
        echo_type = None
        if reply.echo:
            echoed = {
                "msg": "You sent " + body.decode("latin-1"),
                "details": body.decode("latin-1"),
                "form": dict(form or []),
                "headers": dict(request.headers),
            }
            echo_type, text = ECHO_STYLES["json" if reply.echo is True else reply.echo](echoed)
            reply = dataclasses.replace(reply, body=text.encode("utf-8"))
        payload = reply.body if reply.body is not None else json.dumps(reply.json).encode()
        headers = {"Content-Type": echo_type or "application/json"} if reply.body is None or echo_type else {}
        headers.update(reply.headers)
        self.reply(reply.status, headers, payload)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle


def serve(console: FakeConsole, ssl_context=None):
    """Starts a server for the console on 127.0.0.1 (a free port); returns (server, port)."""
    server = start(type("ConsoleHandler", (_Handler,), {"console": console}), "fake-console", ssl_context)
    return server, server.server_address[1]
