"""The registry operations on the fake console: what the console receives (targets, form bodies, methods),
what each status gives per kind of call, the lookups, the identifiers written into paths, and a model's and an
app's deployment road through the registry."""

import sys
import textwrap
import time

import pytest
import requests

from norvanecore.api_k8s import K8sConfig, ModelMeta
from norvanecore.cloud_spec import K8sRegion
from norvanecore.core_spec import OPResult, OPResultErrorCode
from norvanecore.k8s_console_gateway import K8sConsoleGateway
from peers.console import FORM_TYPE
from peers.console_registry import (
    APP_AUTH,
    APP_DEPLOYMENTS,
    APP_PREFIXES,
    APP_VERSIONS,
    APPS,
    MODEL_AUTH,
    MODEL_DEPLOYMENTS,
    MODEL_PREFIXES,
    MODEL_VERSIONS,
    MODELS,
    Registry,
)
import child_processes

pytestmark = pytest.mark.usefixtures("fresh_token_cache")
UNKNOWN, UNAUTHORIZED = OPResultErrorCode.UNKNOWN, OPResultErrorCode.UNAUTHORIZED_OPERATION


def gateway_for(console):
    token = console.issue_access("ada", lifetime=10**6)
    return K8sConsoleGateway(K8sRegion(k8s_config=K8sConfig(host_url=console.url, access_token=token)))


def registry_of(console) -> Registry:
    return next(g for g in console.groups if isinstance(g, Registry))


def only_request(console):
    [sent] = console.requests
    return sent


# --- list operations: the query ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "operation, args, kwargs, target",
    [
        ("get_model_prefixes", (), {}, MODEL_PREFIXES),
        ("get_app_prefixes", (), {"with_write_access": True}, APP_PREFIXES + "?with_write_access=True"),
        ("get_app_prefixes", (False, ""), {}, APP_PREFIXES),
        ("get_app_prefixes", (1, None, ""), {}, APP_PREFIXES + "?with_write_access=True"),
        (
            "get_model_prefixes",
            (True, "a b", "k&x=1"),
            {},
            MODEL_PREFIXES + "?with_write_access=True&prefix_key=k%26x%3D1&prefix=a+b",
        ),
        ("get_model_prefixes", (), {"prefix": "é/?#"}, MODEL_PREFIXES + "?prefix=%C3%A9%2F%3F%23"),
        ("get_models", (), {}, MODELS),
        ("get_models", ("", "", ""), {}, MODELS),
        ("get_models", (), {"prefix_key": "k", "model_name": "m"}, MODELS + "?prefix_key=k&model_name=m"),
        ("get_models", ("k", "p", "m+1"), {}, MODELS + "?prefix_key=k&prefix=p&model_name=m%2B1"),
        ("get_apps", (), {"app_name": "a b", "prefix": "p"}, APPS + "?prefix=p&app_name=a+b"),
        ("get_apps", (None, None, None), {}, APPS),
        ("get_model_deployments", (), {}, MODEL_DEPLOYMENTS),
        ("get_app_deployment_settings", (), {}, APP_DEPLOYMENTS),
    ],
)
def test_list_operations_send_the_non_empty_filters_in_order(console, operation, args, kwargs, target):
    records, result = getattr(gateway_for(console), operation)(*args, **kwargs)
    sent = only_request(console)
    assert (sent.method, sent.target, sent.body) == ("GET", target, b"")
    assert records == [] and result.success


def test_list_operations_convert_every_element_in_order(console):
    registry = registry_of(console)
    for key in ("d3", "d1", "d2"):
        registry.add(MODEL_DEPLOYMENTS, key=key, name="n-" + key)
    records, result = gateway_for(console).get_model_deployments()
    assert [r.key for r in records] == ["d3", "d1", "d2"] and result.success


def test_one_bad_element_fails_the_whole_list(console):
    console.reply("GET", APP_DEPLOYMENTS, json=[{"key": "a", "name": "n"}, {"key": "b"}])
    with pytest.raises(KeyError):
        gateway_for(console).get_app_deployment_settings()


# --- form operations: the body -------------------------------------------------------------------------------------

VERSION = {
    "id": 9,
    "version": "3",
    "model_deployment": {"key": "d", "name": "n"},
    "app_deployment_setting": {"key": "d", "name": "n"},
    "stage": None,
}


@pytest.mark.parametrize(
    "operation, args, method, path, answer, body",
    [
        ("create_model", ("m 1", "k/1"), "POST", MODELS, {"id": 1}, b"name=m+1&prefix_key=k%2F1"),
        (
            "get_or_create_app",
            ("a", "k", "d", "", None, "ic"),
            "POST",
            APPS,
            {"id": 1},
            b"name=a&prefix_key=k&deployment_setting_key=d&icon=ic",
        ),
        (
            "get_or_create_app",
            ("a", "k", "d", "V&", "D", "I"),
            "POST",
            APPS,
            {"id": 1},
            b"name=a&prefix_key=k&deployment_setting_key=d&visible_name=V%26&description=D&icon=I",
        ),
        ("create_model_meta_version", (5, "dk"), "POST", MODEL_VERSIONS, VERSION, b"model_meta_id=5&deployment_key=dk"),
        (
            "create_model_meta_version",
            (5, "dk", ""),
            "POST",
            MODEL_VERSIONS,
            VERSION,
            b"model_meta_id=5&deployment_key=dk&version=",
        ),
        (
            "create_app_meta_version",
            (6, "ds", "2.0"),
            "POST",
            APP_VERSIONS,
            VERSION,
            b"app_meta_id=6&deployment_setting_key=ds&version=2.0",
        ),
        ("get_model_token", (5, False), "GET", MODEL_AUTH, {"token": "t"}, b"model_id=5&upload=False"),
        ("get_app_token", (6, True), "GET", APP_AUTH, {"token": "t"}, b"app_id=6&upload=True"),
    ],
)
def test_form_operations_send_their_fields_in_order(console, operation, args, method, path, answer, body):
    console.reply(method, path, json=answer)
    value, result = getattr(gateway_for(console), operation)(*args)
    sent = only_request(console)
    assert (sent.method, sent.target, sent.content_type, sent.body) == (method, path, FORM_TYPE, body)
    assert value is not None and result.success


@pytest.mark.parametrize(
    "answer, model_id",
    [
        ({"id": "42"}, 42),
        ({"id": 42, "name": "x"}, 42),
        ({"id": 4.9}, 4),
        ({}, None),
    ],
)
def test_created_id(console, answer, model_id):
    console.reply("POST", MODELS, status=201, json=answer)
    value, result = gateway_for(console).create_model("m", "k")
    assert value == model_id and type(value) is type(model_id) and result.success


@pytest.mark.parametrize(
    "answer, error", [({"id": "x"}, ValueError), ({"id": None}, TypeError), ([{"id": 1}], TypeError)]
)
def test_created_id_that_cannot_be_read_fails(console, answer, error):
    console.reply("POST", APPS, json=answer)
    with pytest.raises(error):
        gateway_for(console).get_or_create_app("a", "k", "d")


def test_tokens_come_back_as_sent_and_are_never_logged(console, core_logs):
    sent_token = "tok/+= é\\n"
    console.reply("GET", MODEL_AUTH, json={"token": sent_token, "other": 1})
    assert gateway_for(console).get_model_token(model_id=1, upload=True)[0] == sent_token
    console.reply("GET", APP_AUTH, json={"other": 1})
    with pytest.raises(KeyError):
        gateway_for(console).get_app_token(app_id=1, upload=False)
    assert not [r for r in core_logs.records if sent_token in r.getMessage()]


# --- status per kind of call -----------------------------------------------------------------------------------------

# kind: one operation of each kind, its method and path (as scripted) and how it is called
KINDS = {
    "list": ("GET", MODELS, lambda gw: gw.get_models()),
    "item": ("GET", MODELS + "3/", lambda gw: gw.get_model_by_id(3)),
    "form": ("POST", MODEL_VERSIONS, lambda gw: gw.create_model_meta_version(3, "d")),
    "action": ("PATCH", APP_VERSIONS + "3/publish/", lambda gw: gw.publish_app_meta_version(3)),
}
FAILED_VALUE = {"list": [], "item": None, "form": None}

# status and body -> per kind: "success", an error code, or the exception raised
STATUS_CASES = [
    (200, b"[]", {"list": "success", "item": TypeError, "form": TypeError, "action": "success"}),
    (202, b"", {"list": ValueError, "item": ValueError, "form": ValueError, "action": "success"}),
    (204, b"", {"list": ValueError, "item": ValueError, "form": ValueError, "action": "success"}),
    # JSON of the wrong shape: a list call wants an array, the others an object.
    (200, b"{}", {"list": TypeError, "item": KeyError, "form": KeyError, "action": "success"}),
    (200, b'""', {"list": TypeError, "item": TypeError, "form": TypeError, "action": "success"}),
    (401, b'{"msg": "Unauthorized", "details": "expired"}', dict.fromkeys(KINDS, UNAUTHORIZED)),
    (404, b'{"msg": "Not found"}', dict.fromkeys(KINDS, UNKNOWN)),
    (500, b"<html>oops</html>", dict.fromkeys(KINDS, UNKNOWN)),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("status, body, outcomes", STATUS_CASES, ids=lambda v: str(v) if isinstance(v, int) else "")
def test_status_by_kind_of_call(console, kind, status, body, outcomes):
    method, path, call = KINDS[kind]
    console.reply(method, path, status=status, body=body, headers={"Content-Type": "application/json"})
    outcome = outcomes[kind]
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            call(gateway_for(console))
        return
    answer = call(gateway_for(console))
    if kind == "action":
        result = answer
    else:
        value, result = answer
        if outcome != "success":
            assert value == FAILED_VALUE[kind] and type(value) is type(FAILED_VALUE[kind])
    assert type(result) is OPResult
    if outcome == "success":
        assert result.success and result.msg is None
    else:
        assert not result.success and result.error_code == outcome


# every operation, how it is called, its method and path -> the message of its error result
MESSAGES = [
    (lambda gw: gw.get_model_prefixes(), "GET", MODEL_PREFIXES, "Could not get model prefix list."),
    (lambda gw: gw.get_app_prefixes(), "GET", APP_PREFIXES, "Could not get app prefix list."),
    (lambda gw: gw.get_models(), "GET", MODELS, "Could not get model list."),
    (lambda gw: gw.get_apps(), "GET", APPS, "Could not get app list."),
    (lambda gw: gw.get_model_by_prefix_and_name("p", "m"), "GET", MODELS, "Could not get model list."),
    (lambda gw: gw.get_app_by_prefix_and_name("p", "a"), "GET", APPS, "Could not get app list."),
    (lambda gw: gw.create_model("m", "k"), "POST", MODELS, "Could not create model"),
    (lambda gw: gw.get_or_create_app("a", "k", "d"), "POST", APPS, "Could not create app"),
    (lambda gw: gw.create_model_meta_version(1, "d"), "POST", MODEL_VERSIONS, "Could not create model version"),
    (lambda gw: gw.create_app_meta_version(1, "d"), "POST", APP_VERSIONS, "Could not create app version"),
    (lambda gw: gw.get_model_deployments(), "GET", MODEL_DEPLOYMENTS, "Could not get model deployment list."),
    (lambda gw: gw.get_app_deployment_settings(), "GET", APP_DEPLOYMENTS, "Could not get app deployment setting list."),
    (lambda gw: gw.get_model_token(1, True), "GET", MODEL_AUTH, "Could not get model auth token"),
    (lambda gw: gw.get_app_token(1, True), "GET", APP_AUTH, "Could not get app auth token."),
    (
        lambda gw: gw.publish_model_meta_version(12),
        "PATCH",
        MODEL_VERSIONS + "12/publish/",
        "Could not publish model meta version",
    ),
    (
        lambda gw: gw.publish_app_meta_version("12"),
        "PATCH",
        APP_VERSIONS + "12/publish/",
        "Could not publish app meta version",
    ),
    (lambda gw: gw.get_model_by_id(77), "GET", MODELS + "77/", "Could not get model. model_id 77"),
]


@pytest.mark.parametrize("call, method, path, message", MESSAGES, ids=[m[3] for m in MESSAGES])
def test_error_results_carry_the_operations_message(console, call, method, path, message):
    console.reply(method, path, status=409, json={"msg": "taken", "details": "d"})
    answer = call(gateway_for(console))
    result = answer if isinstance(answer, OPResult) else answer[1]
    assert (result.success, result.msg, result.details) == (False, message + "\ntaken", "d")


def test_a_slow_console_raises_after_five_seconds(console):
    console.reply("GET", MODEL_PREFIXES, json=[], delay=6)
    started = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout):
        gateway_for(console).get_model_prefixes()
    assert time.monotonic() - started < 5.9


# --- lookups -----------------------------------------------------------------------------------------------------


def test_prefix_lookups_take_the_first_listed_prefix(console):
    registry = registry_of(console)
    registry.add(MODEL_PREFIXES, key="k1", prefix="team")
    registry.add(MODEL_PREFIXES, key="k2", prefix="other")
    gw = gateway_for(console)
    assert gw.get_model_prefix(prefix="other").key == "k2"
    assert gw.get_model_prefix("team", "k1").key == "k1"
    # An empty prefix passes the check and sends no filter: the whole list answers.
    assert gw.get_model_prefix(prefix="").key == "k1"
    assert gw.get_model_prefix(prefix="none such") is None
    assert [r.target for r in console.requests] == [
        MODEL_PREFIXES + "?prefix=other",
        MODEL_PREFIXES + "?prefix_key=k1&prefix=team",
        MODEL_PREFIXES,
        MODEL_PREFIXES + "?prefix=none+such",
    ]


def test_a_failed_prefix_lookup_gives_none(console):
    console.reply("GET", APP_PREFIXES, status=401, json={"msg": "Unauthorized"})
    gw = gateway_for(console)
    records, result = gw.get_app_prefixes()
    assert records == [] and result.error_code == UNAUTHORIZED
    assert gw.get_app_prefix(prefix="p") is None


def test_name_lookups_take_the_first_listed_model_or_app(console):
    console.reply(
        "GET",
        MODELS,
        json=[
            {"id": 1, "name": "a", "model_prefix": {"key": "k", "prefix": "p"}},
            {"id": 2, "name": "b", "model_prefix": {"key": "k", "prefix": "p"}},
        ],
    )
    gw = gateway_for(console)
    model, result = gw.get_model_by_prefix_and_name("p", "a")
    assert type(model) is ModelMeta and model.model_id == 1 and result.success
    assert only_request(console).target == MODELS + "?prefix=p&model_name=a"
    app, result = gw.get_app_by_prefix_and_name(prefix="p", app_name="none")
    assert app is None and result.success


# operation, arguments -> the precondition's message; nothing is sent
PRECONDITIONS = [
    ("get_model_prefix", (), "You must either provide prefix or prefix_key. prefix: None , prefix_key :None"),
    ("get_app_prefix", (None, None), "You must either provide prefix or prefix_key. prefix: None , prefix_key :None"),
    ("get_model_by_prefix_and_name", ("", "m"), "prefix must not be None"),
    ("get_model_by_prefix_and_name", (None, None), "prefix must not be None"),
    ("get_model_by_prefix_and_name", ("p", ""), "model_name must not be None"),
    ("get_app_by_prefix_and_name", (None, "a"), "prefix must not be None"),
    ("get_app_by_prefix_and_name", ("p", None), "app_name must not be None"),
]


@pytest.mark.parametrize("operation, args, message", PRECONDITIONS)
def test_lookup_preconditions(console, operation, args, message):
    with pytest.raises(AssertionError) as raised:
        getattr(gateway_for(console), operation)(*args)
    assert str(raised.value) == message
    assert console.requests == []


def test_lookup_preconditions_hold_under_optimisation(console):
    # Without them an unfiltered list's first element would be taken as the match.
    registry_of(console).add(MODEL_PREFIXES, key="k1", prefix="team")
    script = textwrap.dedent(f"""
        from norvanecore.api_k8s import K8sConfig
        from norvanecore.cloud_spec import K8sRegion
        from norvanecore.k8s_console_gateway import K8sConsoleGateway
        gw = K8sConsoleGateway(K8sRegion(k8s_config=K8sConfig(host_url={console.url!r},
                                                              access_token={console.issue_access("ada")!r})))
        for operation, args, message in {[(o, a, m) for o, a, m in PRECONDITIONS]!r}:
            try:
                getattr(gw, operation)(*args)
            except AssertionError as e:
                assert str(e) == message, (operation, str(e))
            else:
                raise SystemExit("no precondition: " + operation)
        print("ok")
    """)
    done = child_processes.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr
    assert console.requests == []


# --- identifiers written into paths ----------------------------------------------------------------------------------


class LyingText(str):
    """A text that claims to be digits and, once added to a URL, rewrites it."""

    def isdigit(self):
        return True

    def isascii(self):
        return True

    def __radd__(self, other):
        return str(other) + "1/../../auth/change"


PATH_OPERATIONS = [
    ("get_model_by_id", "GET", MODELS, "/"),
    ("publish_model_meta_version", "PATCH", MODEL_VERSIONS, "/publish/"),
    ("publish_app_meta_version", "PATCH", APP_VERSIONS, "/publish/"),
]


@pytest.mark.parametrize("operation, method, base, tail", PATH_OPERATIONS)
@pytest.mark.parametrize(
    "identifier",
    [
        "1/../auth/change",
        "1?x=2",
        "",
        " 1",
        "١٢",
        "1.0",
        True,
        False,
        1.0,
        None,
        b"1",
        [1],
        LyingText("1/../auth/change"),
    ],
)
def test_identifiers_other_than_integers_are_refused_before_any_request(
    console, operation, method, base, tail, identifier
):
    with pytest.raises(ValueError):
        getattr(gateway_for(console), operation)(identifier)
    assert console.requests == []


@pytest.mark.parametrize("operation, method, base, tail", PATH_OPERATIONS)
@pytest.mark.parametrize(
    "identifier, written", [(7, "7"), ("0012", "0012"), (-3, "-3"), (10**20, str(10**20)), (LyingText("12"), "12")]
)
def test_integer_identifiers_are_written_in_decimal(console, operation, method, base, tail, identifier, written):
    target = base + written + tail
    # A publish answer's body is not read; the model by id reads this one.
    console.reply(method, target, json={"id": 1, "name": "n", "model_prefix": {"key": "k", "prefix": "p"}})
    answer = getattr(gateway_for(console), operation)(identifier)
    assert (answer if isinstance(answer, OPResult) else answer[1]).success
    sent = only_request(console)
    assert (sent.method, sent.target, sent.body) == (method, target, b"")


def test_a_missing_model_names_its_id(console):
    model, result = gateway_for(console).get_model_by_id(model_id=404)
    assert model is None and result.msg == "Could not get model. model_id 404\nNot found."


# --- the registry road of a deployment -------------------------------------------------------------------------


def test_a_model_deployment_road(console, core_logs):
    registry = registry_of(console)
    registry.add(MODEL_PREFIXES, key="mp-1", prefix="team")
    registry.add(MODEL_DEPLOYMENTS, key="dep-1", name="small", worker_type="cpu")
    gw = gateway_for(console)

    found, result = gw.get_model_by_prefix_and_name("team", "churn")
    assert found is None and result.success
    prefix = gw.get_model_prefix(prefix="team")
    model_id, result = gw.create_model(name="churn", prefix_key=prefix.key)
    assert result.success and type(model_id) is int
    version, result = gw.create_model_meta_version(model_id=model_id, deployment_key="dep-1")
    assert result.success and version.version == "1" and version.model_deployment.worker_type == "cpu"
    # The new version is a draft until it is published, so the model lists none yet.
    assert gw.get_model_by_id(model_id)[0].model_versions == []
    token, result = gw.get_model_token(model_id=model_id, upload=True)
    assert result.success and registry.tokens == [(MODEL_AUTH, str(model_id), "True", token)]
    assert gw.publish_model_meta_version(version.id).success
    assert registry.published == [(MODEL_VERSIONS, version.id)]

    found, result = gw.get_model_by_prefix_and_name("team", "churn")
    assert found.model_id == model_id and result.success
    assert [(v.id, v.version, v.stage) for v in found.model_versions] == [(version.id, "1", "production")]
    assert gw.get_model_by_id(model_id)[0] == found
    assert not [r for r in core_logs.records if token in r.getMessage()]


def test_an_app_deployment_road_registers_the_app_once(console):
    registry = registry_of(console)
    registry.add(APP_PREFIXES, key="ap-1", prefix="boards", sort_order="2")
    registry.add(APP_DEPLOYMENTS, key="set-1", name="web")
    gw = gateway_for(console)

    prefix = gw.get_app_prefix(prefix="boards")
    assert prefix.sort_order == 2
    ids = [
        gw.get_or_create_app(
            name="sales",
            prefix_key=prefix.key,
            deployment_setting_key="set-1",
            visible_name="Sales",
            description=None,
            icon="",
        )[0]
        for _ in range(2)
    ]
    assert ids[0] == ids[1] and type(ids[0]) is int
    versions = [gw.create_app_meta_version(app_id=ids[0], deployment_setting_key="set-1")[0] for _ in range(2)]
    assert [v.version for v in versions] == ["1", "2"]
    token, result = gw.get_app_token(app_id=ids[0], upload=True)
    assert result.success and token.startswith("app-token-")
    assert gw.publish_app_meta_version(versions[1].id).success
    [app], result = gw.get_apps(prefix="boards", app_name="sales")
    assert (app.app_id, app.visible_name, app.description) == (ids[0], "Sales", "")
    assert [v.id for v in app.app_versions] == [versions[1].id]
