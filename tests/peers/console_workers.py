"""The fake console's worker family: workers (list, launch, terminate), worker types and templates, the
worker counter and the cluster definition, under /console/api/. State lives in memory, so a launched worker
is listed and a terminated one is gone."""

from __future__ import annotations

import copy
import threading
import uuid
from urllib.parse import parse_qsl, unquote

from peers.console import API, Reply

WORKERS = API + "workernode/workernode/"
TYPES = API + "workernode/workernodetype/"
TEMPLATES = API + "workernode/workernodetemplate/"
COUNTER = API + "workernode/worker-counter/"
CLUSTER = API + "central/clusterdefinition/"

WORKER_TYPES = [
    {"name": "small", "cpu_cores": 2, "memory_gb": 8, "default": True, "distributed": False},
    {"name": "gpu-large", "cpu_cores": "16", "memory_gb": "64.5", "gpus": 1, "distributed": "True"},
]
WORKER_TEMPLATES = [
    {
        "url": "registry.example/worker:3.1",
        "name": "Worker 3.1",
        "description": "Standard image",
        "order": 1,
        "startup_script_b64": "ZWNobyBoZWxsbwo=",
        "version": "3.1",
        "min_app_version": "3.0",
        "rec_app_version": "3.1",
    },
    {"url": "registry.example/worker-gpu:3.1", "version": "3.1", "min_app_version": "3.0", "rec_app_version": "3.1"},
]
CLUSTER_DEFINITION = {"NAME": "fake-cluster", "REGION_NAME": "eu-fake-1"}


class Workers:
    """Worker records as the console keeps them: launched by a form POST with a new "instance_id" and state
    "PENDING", removed by DELETE <id>/?stop_reason=... (404 {msg, details} for an unknown id; a known one
    refused with `refuse_terminate`). A test can have a worker's state move on from one listing to the next
    (`play_states`). The worker types, templates and cluster definition served start as the module's constants
    on every reset; a test replaces them (`types`, `templates`, `cluster_definition`: lists of dicts, a dict)
    for its case, and a launch accepts only a type named in `types`. `Workers.of(console)` is the family of a
    fake console."""

    @staticmethod
    def of(console) -> "Workers":
        return next(g for g in console.groups if isinstance(g, Workers))

    def __init__(self, console):
        self.console = console
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self.workers: list[dict] = []
            self.terminated: list[tuple[str, str | None]] = []  # (instance id, stop reason) as received
            self.counter = 1000
            self.state_plays: dict[str, list] = {}  # instance id -> [states, listings served]
            self.launch_states: list[str] | None = None
            self.terminate_refusal: tuple | None = None  # (status, msg, details) for every DELETE of a known worker
            self.refused: list[tuple[str, str | None]] = []  # (instance id, stop reason) of refused DELETEs
            self.types: list[dict] = copy.deepcopy(WORKER_TYPES)
            self.templates: list[dict] = copy.deepcopy(WORKER_TEMPLATES)
            self.cluster_definition: dict = dict(CLUSTER_DEFINITION)

    def refuse_terminate(self, msg: str = "Worker cannot be terminated", details: str | None = None, status: int = 400):
        """Every later DELETE of a known worker is answered `status` with {msg, details}; the worker stays."""
        with self._lock:
            self.terminate_refusal = (status, msg, details)

    def play_states(self, *states: str, instance_id: str | None = None):
        """Each later listing shows the worker in the next of `states` ("PENDING", "RUNNING", "STOPPED", ...),
        the last one staying: the worker `instance_id`, or, without one, every worker launched from now on."""
        with self._lock:
            if instance_id is None:
                self.launch_states = list(states)
            else:
                self.state_plays[instance_id] = [list(states), 0]

    def _listing(self) -> list:
        for record in self.workers:
            play = self.state_plays.get(str(record.get("instance_id")))
            if play is not None:
                states, served = play
                record["state"] = states[min(served, len(states) - 1)]
                play[1] = served + 1
        return copy.deepcopy(self.workers)

    def add_worker(self, **record) -> dict:
        """A worker the console already runs (a copy of `record` is kept)."""
        with self._lock:
            self.workers.append(copy.deepcopy(record))
        return record

    def answer(self, request):

        path, method = request.path, request.method
        if path == TYPES and method == "GET":
            return Reply(200, copy.deepcopy(self.types))
        if path == TEMPLATES and method == "GET":
            return Reply(200, copy.deepcopy(self.templates))
        if path == CLUSTER and method == "GET":
            return Reply(200, copy.deepcopy(self.cluster_definition))
        if path == COUNTER and method == "GET":
            with self._lock:
                self.counter += 1
                return Reply(200, {"new_counter": self.counter})
        if path == WORKERS and method == "GET":
            with self._lock:
                return Reply(200, self._listing())
        if path == WORKERS and method == "POST":
            return self._launch(request)
        if path.startswith(WORKERS) and method == "DELETE":
            return self._terminate(request, path[len(WORKERS) :])
        return None

    def _launch(self, request):

        form = dict(request.form or [])
        kind = next((t for t in self.types if t["name"] == form.get("worker_node_type")), None)
        if kind is None or not form.get("container_image"):
            return Reply(400, {"msg": "Unknown worker type or image", "details": str(form.get("worker_node_type"))})
        record = {
            "instance_id": "wn-" + uuid.uuid4().hex[:12],
            "name": "pod-" + uuid.uuid4().hex[:8],
            "display_name": form.get("display_name"),
            "state": "PENDING",
            "container_image": form["container_image"],
            "wn_type": copy.deepcopy(kind),
        }
        if "auto_shut_down_minutes" in form:
            record["auto_shut_down_minutes"] = int(form["auto_shut_down_minutes"])
        with self._lock:
            self.workers.append(record)
            reply = copy.deepcopy(record)
            if self.launch_states is not None:
                self.state_plays[record["instance_id"]] = [list(self.launch_states), 0]
        return Reply(201, reply)

    def _terminate(self, request, rest: str):

        segment, slash, tail = rest.partition("/")
        if not slash or tail:
            return Reply(404, {"msg": "Not found", "details": request.path})
        instance_id = unquote(segment)
        reason = dict(parse_qsl(request.target.partition("?")[2], keep_blank_values=True)).get("stop_reason")
        with self._lock:
            for record in self.workers:
                if str(record.get("instance_id")) == instance_id:
                    if self.terminate_refusal is not None:
                        status, msg, details = self.terminate_refusal
                        self.refused.append((instance_id, reason))
                        return Reply(status, {"msg": msg, "details": details})
                    self.workers.remove(record)
                    self.terminated.append((instance_id, reason))
                    return Reply(200, {"instance_id": instance_id, "state": "TERMINATING"})
        return Reply(404, {"msg": "Worker not found", "details": f"No worker with id {instance_id}"})
