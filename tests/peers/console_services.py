"""The console's saved connections, external services, git push, password, code-generation and web log-in
endpoints, as a route group of the fake console (`peers.console`), written from their wire forms.

State lives in memory and is cleared with the console: saved connections by uuid, the region's external
services and their tokens, the pushes received, the reset codes handed out, the log-in page and the web
sessions opened. Tests replace what a case needs (`services.external`, `services.gpt_reply`,
`services.login_page`, `services.set_csrf_cookie`) or script a reply on the console itself.
"""

from __future__ import annotations

import html
import json
import secrets
import uuid
from http.cookies import SimpleCookie
from urllib.parse import unquote, urlsplit

import jwt

from peers.console import API, Reply

CONNECTIONS = API + "conn/connection/"
EXTERNAL = API + "externalservice/externalservices/"
EXTERNAL_AUTH = EXTERNAL + "auth/"
GIT_PUSH = API + "git/push/"
CHANGE = API + "auth/change/"
RESET = API + "auth/reset/"
GPT = "/services/api/ml/gpt/"
LOGIN = "/authx/accounts/login/"
PROFILE = "/authx/accounts/profile/"


def of(console) -> "ConsoleServices":
    """The group serving these endpoints on a fake console."""
    return next(g for g in console.groups if isinstance(g, ConsoleServices))


def default_external_services() -> list:
    return [
        {
            "key": "airflow-1",
            "name": "Workflows",
            "service_type": "AIRFLOW",
            "url": "https://airflow.example",
            "oauth_key": "oauth-a",
            "db_key": "db-a",
            "obj_key": "obj-a",
            "git_key": "git-a",
            "configuration": json.dumps({"dags_folder": "dags"}),
        },
        {
            "key": "mlflow-1",
            "name": "Experiments",
            "service_type": "MLFLOW",
            "url": "https://mlflow.example",
            "configuration": "",
        },
        {
            "key": "grafana-1",
            "name": "Dashboards",
            "service_type": "GRAFANA",
            "url": "https://grafana.example",
            "configuration": None,
        },
    ]


def login_page(token: str | None) -> str:
    field = (
        ""
        if token is None
        else (f'<input type="hidden" name="csrfmiddlewaretoken" value="{html.escape(token, quote=True)}">')
    )
    return (
        "<!DOCTYPE html><html><head><title>Log in</title></head><body>"
        '<form method="post" action=".">'
        + field
        + '<input type="text" name="username"><input type="password" name="password">'
        '<input type="submit" value="Log in"></form></body></html>'
    )


def _segments(path: str, prefix: str) -> list | None:
    """The path's segments after `prefix` (the path's leading slashes collapsed), each percent-decoded;
    None when the path is not under `prefix`."""
    path = "/" + path.lstrip("/")
    if not path.startswith(prefix):
        return None
    rest = path[len(prefix) :]
    return [unquote(s) for s in rest.split("/")] if rest else []


def _form(request) -> dict:
    return dict(request.form or [])


def _error(status: int, msg: str, details: str = "") -> Reply:
    return Reply(status, {"msg": msg, "details": details})


def _cookies(request) -> dict:
    jar = SimpleCookie()
    jar.load(request.header("Cookie") or "")
    return {name: morsel.value for name, morsel in jar.items()}


class ConsoleServices:
    def __init__(self, console):
        self.console = console
        self.reset()

    def reset(self):
        self.connections: dict = {}  # uuid -> the console's connection object
        self.external = default_external_services()
        self.service_tokens = {s["key"]: "svc-token-" + secrets.token_hex(8) for s in self.external}
        self.pushes: list = []  # (form fields, [(file name, bytes)]) per push received
        self.reset_codes: dict = {}  # e-mail -> temporary code handed out
        self.gpt_reply = b"print('hello')\n"
        self.csrf = secrets.token_urlsafe(24)
        self.login_page: str | None = None  # None: the standard page with the CSRF input
        self.set_csrf_cookie = True
        self.sessions: dict = {}  # session cookie -> e-mail

    # --- helpers -------------------------------------------------------------------------------
    def _email_of_bearer(self, request):
        token = (request.header("Authorization") or "")[len("Bearer ") :]
        username = jwt.decode(token, options={"verify_signature": False}).get("sub")
        with self.console._lock:
            for email, (_password, name, _refresh) in self.console._users.items():
                if name == username:
                    return email
        return None

    def _password_of(self, email):
        with self.console._lock:
            user = self.console._users.get(email)
        return None if user is None else user[0]

    def _set_password(self, email, password):
        with self.console._lock:
            _old, username, refresh = self.console._users[email]
            self.console._users[email] = (password, username, refresh)

    # --- routes --------------------------------------------------------------------------------
    def answer(self, request):
        path = "/" + request.path.lstrip("/")
        if path == LOGIN or path == PROFILE:
            return self._web(request, path)
        if path == GPT:
            return self._gpt(request)
        if path == EXTERNAL_AUTH:
            return self._external_token(request)
        if path == EXTERNAL:
            return Reply(200, self.external) if request.method == "GET" else None
        if path == GIT_PUSH and request.method == "POST":
            return self._push(request)
        if path == CHANGE and request.method == "POST":
            return self._change(request)
        if path == RESET and request.method == "POST":
            return self._reset(request)
        segments = _segments(request.path, CONNECTIONS)
        if segments is not None:
            return self._connections(request, segments)
        return None

    def _connections(self, request, segments):
        if segments == []:
            if request.method == "GET":
                return Reply(200, list(self.connections.values()))
            if request.method == "POST":
                return self._create(request)
            return None
        if len(segments) != 2 or segments[1] != "":
            return _error(404, "Not found", request.path)
        conn = self.connections.get(segments[0])
        if conn is None:
            return _error(404, "Not found", "No connection " + segments[0])
        if request.method == "GET":
            return Reply(200, conn)
        if request.method == "DELETE":
            del self.connections[segments[0]]
            return Reply(204, body=b"")
        if request.method == "PUT":
            return self._update(request, conn)
        return None

    def _fields(self, request, required):
        form = _form(request)
        missing = [name for name in required if name not in form]
        if missing:
            return None, _error(400, "Missing fields", ", ".join(missing))
        if form["can_write"] not in ("True", "False"):
            return None, _error(400, "can_write must be True or False", form["can_write"])
        try:
            conf = json.loads(form["connection_configuration"])
        except ValueError:
            return None, _error(400, "connection_configuration is not JSON", form["connection_configuration"])
        return (form, conf), None

    def _create(self, request):
        fields, error = self._fields(request, ("name", "connection_type", "connection_configuration", "can_write"))
        if error:
            return error
        form, conf = fields
        conn = {
            "uuid": str(uuid.uuid4()),
            "name": form["name"],
            "connection_type": form["connection_type"],
            "tree_path": form.get("tree_path"),
            "can_write": form["can_write"] == "True",
            "conn_conf": conf,
        }
        owner = self._email_of_bearer(request)
        if owner is not None:
            conn["owner_email"] = owner
        self.connections[conn["uuid"]] = conn
        return Reply(201, {"uuid": conn["uuid"]})

    def _update(self, request, conn):
        fields, error = self._fields(request, ("name", "connection_configuration", "can_write"))
        if error:
            return error
        form, conf = fields
        conn.update(name=form["name"], conn_conf=conf, can_write=form["can_write"] == "True")
        if "tree_path" in form:
            conn["tree_path"] = form["tree_path"]
        return Reply(200, conn)

    def _external_token(self, request):
        if request.method != "GET":
            return None
        key = _form(request).get("ext_svc_key")
        if key is None:
            return _error(400, "ext_svc_key is required", "a form body is expected")
        if key not in self.service_tokens:
            return _error(404, "External service not found", key)
        return Reply(200, {"token": self.service_tokens[key]})

    def _push(self, request):
        if request.parts is not None:
            fields = {p.name: p.data.decode() for p in request.parts if p.filename is None}
            files = [(p.filename, p.data) for p in request.parts if p.filename is not None]
        else:
            fields, files = _form(request), []
        if not any(s.get("git_key") == fields.get("git_key") for s in self.external):
            return _error(400, "Unknown git key", str(fields.get("git_key")))
        self.pushes.append((fields, files))
        return Reply(200, {"pushed": [name for name, _ in files]})

    def _change(self, request):
        form = _form(request)
        email = form.get("email")
        if self._password_of(email) is None or form.get("old_password") != self._password_of(email):
            return _error(400, "Old password is not correct", "password_mismatch")
        if not form.get("new_password"):
            return _error(400, "New password is required")
        self._set_password(email, form["new_password"])
        return Reply(200, body=b"Password changed", headers={"Content-Type": "text/plain"})

    def _reset(self, request):
        form = _form(request)
        email = form.get("email")
        if self._password_of(email) is None:
            return _error(404, "No such user", str(email))
        if "temp_code" not in form:
            self.reset_codes[email] = secrets.token_hex(3)
            return Reply(200, body=b"Reset code sent", headers={"Content-Type": "text/plain"})
        if form["temp_code"] != self.reset_codes.get(email) or not form.get("new_password"):
            return _error(400, "Invalid reset code", "code_mismatch")
        del self.reset_codes[email]
        self._set_password(email, form["new_password"])
        return Reply(200, body=b"Password reset", headers={"Content-Type": "text/plain"})

    def _gpt(self, request):
        if request.method != "POST":
            return None
        form = _form(request)
        if "user_query" not in form or "code_language" not in form:
            return _error(400, "user_query and code_language are required")
        return Reply(200, body=self.gpt_reply, headers={"Content-Type": "text/plain"})

    def _web(self, request, path):
        if path == PROFILE:
            email = self.sessions.get(_cookies(request).get("sessionid"))
            if request.method != "GET" or email is None:
                return Reply(302, body=b"", headers={"Location": LOGIN})
            return Reply(
                200,
                body=f"<html><body>{html.escape(email)}</body></html>".encode(),
                headers={"Content-Type": "text/html"},
            )
        if request.method == "GET":
            page = login_page(self.csrf) if self.login_page is None else self.login_page
            headers = {"Content-Type": "text/html; charset=utf-8"}
            if self.set_csrf_cookie:
                headers["Set-Cookie"] = f"csrftoken={self.csrf}; Path=/; SameSite=Lax"
            return Reply(200, body=page.encode(), headers=headers)
        if request.method != "POST":
            return None
        form = _form(request)
        cookie = _cookies(request).get("csrftoken")
        referer = request.header("Referer")
        if cookie is None or form.get("csrfmiddlewaretoken") != cookie:
            return Reply(403, body=b"<h1>CSRF verification failed.</h1>", headers={"Content-Type": "text/html"})
        if referer is None or urlsplit(referer).path != request.path:
            return Reply(403, body=b"<h1>Referer checking failed.</h1>", headers={"Content-Type": "text/html"})
        email = form.get("username")
        if self._password_of(email) is None or form.get("password") != self._password_of(email):
            return Reply(
                401, body=b"<h1>Please enter a correct e-mail and password.</h1>", headers={"Content-Type": "text/html"}
            )
        session = secrets.token_hex(16)
        self.sessions[session] = email
        return Reply(
            302, body=b"", headers={"Location": PROFILE, "Set-Cookie": f"sessionid={session}; Path=/; HttpOnly"}
        )
