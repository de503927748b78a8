"""The fake console's model and app registry under /console/api/: prefixes, models, apps, deployment settings,
versions, tokens and publishing. State lives in memory, so a registered model is listed and found by id, a new
version is a draft until it is published, and a token names the model or app it was asked for; app session tokens
are RS256 JWTs once a test gives the console its signing key (`sign_app_tokens`)."""

from __future__ import annotations

import copy
import secrets
import threading
import time

import jwt

from peers.console import API, Reply

MODEL_PREFIXES = API + "modelhost/model-prefixes/"
APP_PREFIXES = API + "apphost/app-prefixes/"
MODELS = API + "modelhost/models/"
APPS = API + "apphost/apps/"
MODEL_DEPLOYMENTS = API + "modelhost/model-deployments/"
APP_DEPLOYMENTS = API + "apphost/app-deployments/"
MODEL_VERSIONS = API + "modelhost/model-versions/"
APP_VERSIONS = API + "apphost/app-versions/"
MODEL_AUTH = API + "modelhost/model-auth/"
APP_AUTH = API + "apphost/app-auth/"


# Each list's query keys and where the value compared with them lives; another key is refused, so a wrong
# filter name shows as a failure instead of an unfiltered list.
FILTERS = {
    MODEL_PREFIXES: {
        "with_write_access": lambda i: str(i.get("write_access", False)),
        "prefix_key": lambda i: i["key"],
        "prefix": lambda i: i["prefix"],
    },
    APP_PREFIXES: {
        "with_write_access": lambda i: str(i.get("write_access", False)),
        "prefix_key": lambda i: i["key"],
        "prefix": lambda i: i["prefix"],
    },
    MODELS: {
        "prefix_key": lambda i: i["model_prefix"]["key"],
        "prefix": lambda i: i["model_prefix"]["prefix"],
        "model_name": lambda i: i["name"],
    },
    APPS: {
        "prefix_key": lambda i: i["app_prefix"]["key"],
        "prefix": lambda i: i["app_prefix"]["prefix"],
        "app_name": lambda i: i["name"],
    },
    MODEL_DEPLOYMENTS: {},
    APP_DEPLOYMENTS: {},
}


class Registry:
    """The six lists, registration by form POST with new ids (an app of the same prefix key and name answers
    with its existing id), versions created as drafts and published by PATCH <id>/publish/ (204), tokens for
    model-auth/ and app-auth/ read from the GET's form body, and models/<id>/ as the object or 404."""

    def __init__(self, console):
        self.console = console
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self.lists = {path: [] for path in FILTERS}
            self.tokens: list[tuple[str, str, str, str]] = []  # (path, id, upload, token) as received and given
            self.published: list[tuple[str, int]] = []  # (versions path, version id)
            self._next_id = 100
            self._app_signing = None  # (private key PEM, issuer, lifetime, claims)

    def sign_app_tokens(self, private_key_pem, issuer, lifetime=600, **claims):
        """From now on (until reset) app-auth/ answers with an app session token as the console issues it: a JWT
        signed RS256 with `private_key_pem`, claims "iss" (issuer), "exp" (now + lifetime seconds, an integer)
        and "app_id" (the id asked for, a number), then `claims` (e.g. admin=True); a claim given as None is left
        out, so a test can drop any of the three."""
        with self._lock:
            self._app_signing = (private_key_pem, issuer, lifetime, dict(claims))

    # --- seeding ---------------------------------------------------------------------------------------------
    def add(self, path, **record) -> dict:
        """An object the console already lists under `path` (a copy is kept)."""
        with self._lock:
            self.lists[path].append(copy.deepcopy(record))
        return record

    def _new_id(self) -> int:
        self._next_id += 1
        return self._next_id

    # --- answers ---------------------------------------------------------------------------------------------
    def answer(self, request):
        path, method = request.path, request.method
        if path in FILTERS and method == "GET":
            return self._list(request)
        if path == MODELS and method == "POST":
            return self._create_model(request)
        if path == APPS and method == "POST":
            return self._create_app(request)
        if path == MODEL_VERSIONS and method == "POST":
            return self._create_version(request, MODELS, "model", MODEL_DEPLOYMENTS, "deployment_key")
        if path == APP_VERSIONS and method == "POST":
            return self._create_version(request, APPS, "app", APP_DEPLOYMENTS, "deployment_setting_key")
        if path in (MODEL_AUTH, APP_AUTH) and method == "GET":
            return self._token(request)
        for versions, owners, family in ((MODEL_VERSIONS, MODELS, "model"), (APP_VERSIONS, APPS, "app")):
            if path.startswith(versions) and path.endswith("/publish/") and method == "PATCH":
                return self._publish(request, path[len(versions) : -len("/publish/")], versions, owners, family)
        if path.startswith(MODELS) and method == "GET":
            return self._model(path[len(MODELS) :])
        return None

    def _list(self, request):

        filters = FILTERS[request.path]
        unknown = [k for k, _ in request.query if k not in filters]
        if unknown:
            return Reply(400, {"msg": "Unknown filter", "details": ", ".join(unknown)})
        with self._lock:
            items = [i for i in self.lists[request.path] if all(str(filters[k](i)) == v for k, v in request.query)]
            return Reply(200, copy.deepcopy(items))

    def _create_model(self, request):

        form = dict(request.form or [])
        with self._lock:
            prefix = next((p for p in self.lists[MODEL_PREFIXES] if p["key"] == form.get("prefix_key")), None)
            if prefix is None or not form.get("name"):
                return Reply(400, {"msg": "Unknown model prefix", "details": str(form.get("prefix_key"))})
            model = {
                "id": self._new_id(),
                "name": form["name"],
                "model_prefix": copy.deepcopy(prefix),
                "model_versions": [],
            }
            self.lists[MODELS].append(model)
            return Reply(201, {"id": model["id"], "name": model["name"]})

    def _create_app(self, request):

        form = dict(request.form or [])
        with self._lock:
            prefix = next((p for p in self.lists[APP_PREFIXES] if p["key"] == form.get("prefix_key")), None)
            known = any(d["key"] == form.get("deployment_setting_key") for d in self.lists[APP_DEPLOYMENTS])
            if prefix is None or not known or not form.get("name"):
                return Reply(
                    400,
                    {
                        "msg": "Unknown app prefix or deployment setting",
                        "details": f"{form.get('prefix_key')} {form.get('deployment_setting_key')}",
                    },
                )
            for app in self.lists[APPS]:
                if app["app_prefix"]["key"] == prefix["key"] and app["name"] == form["name"]:
                    return Reply(200, {"id": app["id"], "name": app["name"]})
            app = {
                "id": self._new_id(),
                "name": form["name"],
                "app_prefix": copy.deepcopy(prefix),
                "app_versions": [],
                **{k: form[k] for k in ("visible_name", "description", "icon") if k in form},
            }
            self.lists[APPS].append(app)
            return Reply(201, {"id": app["id"], "name": app["name"]})

    def _create_version(self, request, owners, family, deployments, key_field):

        form = dict(request.form or [])
        deployment_key = "model_deployment" if family == "model" else "app_deployment_setting"
        with self._lock:
            owner = next((o for o in self.lists[owners] if str(o["id"]) == form.get(family + "_meta_id")), None)
            deployment = next((d for d in self.lists[deployments] if d["key"] == form.get(key_field)), None)
            if owner is None or deployment is None:
                return Reply(400, {"msg": f"Unknown {family} or deployment", "details": str(form)})
            versions = owner[family + "_versions"]
            # The console chooses the version text when none is sent.
            version = {
                "id": self._new_id(),
                "version": form.get("version", str(len(versions) + 1)),
                deployment_key: copy.deepcopy(deployment),
                "stage": None,
                "draft": True,
            }
            versions.append(version)
            return Reply(201, copy.deepcopy(version))

    def _token(self, request):

        form = dict(request.form or [])
        family, owners = ("model", MODELS) if request.path == MODEL_AUTH else ("app", APPS)
        owner_id = form.get(family + "_id")
        with self._lock:
            if not any(str(o["id"]) == owner_id for o in self.lists[owners]):
                return Reply(404, {"msg": f"Unknown {family}", "details": str(owner_id)})
            if family == "app" and self._app_signing is not None:
                token = self._signed_app_token(owner_id)
            else:
                token = f"{family}-token-" + secrets.token_urlsafe(12)
            self.tokens.append((request.path, owner_id, form.get("upload"), token))
            return Reply(200, {"token": token})

    def _signed_app_token(self, app_id):
        key, issuer, lifetime, extra = self._app_signing
        claims = {"iss": issuer, "exp": int(time.time() + lifetime), "app_id": int(app_id), **extra}
        return jwt.encode({k: v for k, v in claims.items() if v is not None}, key, algorithm="RS256")

    def _publish(self, request, version_id, versions_path, owners, family):

        with self._lock:
            for owner in self.lists[owners]:
                for version in owner[family + "_versions"]:
                    if str(version["id"]) == version_id:
                        version["draft"], version["stage"] = False, "production"
                        self.published.append((versions_path, version["id"]))
                        return Reply(204, body=b"")
        return Reply(404, {"msg": "Version not found", "details": version_id})

    def _model(self, rest):

        with self._lock:
            for model in self.lists[MODELS]:
                if rest == f"{model['id']}/":
                    return Reply(200, copy.deepcopy(model))
        return Reply(404, {"msg": "Not found.", "details": rest})
