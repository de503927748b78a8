"""A fake MLflow tracking server: a real HTTP server on 127.0.0.1, written from MLflow's documented REST API
(the experiment endpoints under /api/2.0/mlflow/).

It keeps experiments in memory (the "Default" experiment "0" as a new server has it, and those created), answers
`GET experiments/get-by-name`, `GET experiments/get`, `POST experiments/create` and `POST experiments/search`, and
records every request (method, path, query pairs, headers, body, JSON, the Authorization header), whatever its path,
so tests assert on the wire. Any other path answers 404 ENDPOINT_NOT_FOUND.
"""

from __future__ import annotations

import dataclasses
import json
import threading
import time
from urllib.parse import parse_qsl

from peers.http_peer import HeaderLookup, QuietHandler, split_target, start

API = "/api/2.0/mlflow/"
GET_BY_NAME = API + "experiments/get-by-name"
GET = API + "experiments/get"
CREATE = API + "experiments/create"
SEARCH = API + "experiments/search"


@dataclasses.dataclass
class Request(HeaderLookup):
    method: str
    path: str
    query: list  # (name, value) pairs in order
    headers: list  # (name, value) pairs in order
    body: bytes
    json: object  # the body read as JSON, None when it is not
    authorization: str | None


def _error(status: int, code: str, message: str):
    return status, {"error_code": code, "message": message}


class FakeTracking:
    """The server's state: `experiments` (id -> the experiment object as the API returns it), `requests`."""

    def __init__(self):
        self._lock = threading.Lock()
        self.url = None
        self.port = None
        self.reset()

    def reset(self):
        with self._lock:
            self.requests: list[Request] = []
            self._next_id = 1
            self.experiments: dict = {}
            self._add("Default", "mlflow-artifacts:/0", [], "0")

    # --- state -----------------------------------------------------------------------------------
    def _add(self, name, artifact_location, tags, experiment_id=None):
        if experiment_id is None:
            experiment_id = str(self._next_id)
            self._next_id += 1
        now = int(time.time() * 1000)
        self.experiments[experiment_id] = {
            "experiment_id": experiment_id,
            "name": name,
            "artifact_location": artifact_location,
            "lifecycle_stage": "active",
            "last_update_time": now,
            "creation_time": now,
            "tags": list(tags),
        }
        return experiment_id

    def add_experiment(self, name: str, tags: dict | None = None) -> str:
        """An experiment already on the server; returns its id."""
        with self._lock:
            return self._add(
                name,
                "mlflow-artifacts:/" + str(self._next_id),
                [{"key": k, "value": v} for k, v in (tags or {}).items()],
            )

    def by_name(self, name: str):
        with self._lock:
            return next((e for e in self.experiments.values() if e["name"] == name), None)

    def requests_to(self, path: str) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.path == path]

    # --- answers -----------------------------------------------------------------------------------
    def answer(self, request: Request):
        with self._lock:
            self.requests.append(request)
            route = {
                ("GET", GET_BY_NAME): self._get_by_name,
                ("GET", GET): self._get,
                ("POST", CREATE): self._create,
                ("POST", SEARCH): self._search,
            }.get((request.method, request.path))
            if route is None:
                return _error(404, "ENDPOINT_NOT_FOUND", f"No API endpoint for {request.method} {request.path}")
            return route(request)

    def _get_by_name(self, request):
        name = dict(request.query).get("experiment_name")
        if name is None:
            return _error(400, "INVALID_PARAMETER_VALUE", "Missing value for required parameter 'experiment_name'")
        for experiment in self.experiments.values():
            if experiment["name"] == name:
                return 200, {"experiment": experiment}
        return _error(404, "RESOURCE_DOES_NOT_EXIST", f"Could not find experiment with name '{name}'")

    def _get(self, request):
        experiment = self.experiments.get(dict(request.query).get("experiment_id"))
        if experiment is None:
            return _error(404, "RESOURCE_DOES_NOT_EXIST", "No experiment with that id")
        return 200, {"experiment": experiment}

    def _create(self, request):
        body = request.json if isinstance(request.json, dict) else None
        if body is None or not isinstance(body.get("name"), str) or body["name"] == "":
            return _error(400, "INVALID_PARAMETER_VALUE", "Missing value for required parameter 'name'")
        if any(e["name"] == body["name"] for e in self.experiments.values()):
            return _error(400, "RESOURCE_ALREADY_EXISTS", f"Experiment '{body['name']}' already exists.")
        artifact_location = body.get("artifact_location") or "mlflow-artifacts:/" + str(self._next_id)
        experiment_id = self._add(body["name"], artifact_location, body.get("tags") or [])
        return 200, {"experiment_id": experiment_id}

    def _search(self, request):
        return 200, {"experiments": list(self.experiments.values())}


class _Handler(QuietHandler):
    protocol_version = "HTTP/1.1"
    tracking: FakeTracking = None

    def _handle(self):
        _proxy, path, query = split_target(self.target())
        body = self.read_body()
        try:
            decoded = json.loads(body) if body else None
        except ValueError:
            decoded = None
        request = Request(
            self.command,
            path,
            parse_qsl(query, keep_blank_values=True),
            list(self.headers.items()),
            body,
            decoded,
            self.headers.get("Authorization"),
        )
        status, payload = self.tracking.answer(request)
        self.reply(status, {"Content-Type": "application/json"}, json.dumps(payload).encode())

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _handle


def serve(tracking: FakeTracking):
    """Starts a server for the state on 127.0.0.1 (a free port); returns the server."""
    server = start(type("TrackingHandler", (_Handler,), {"tracking": tracking}), "fake-mlflow-tracking")
    tracking.port = server.server_address[1]
    tracking.url = f"http://127.0.0.1:{tracking.port}"
    return server
