"""External services, their tokens and the git push; password change and reset, code generation, and the
browser session on the console's web log-in page, against the fake console."""

import enum
import html.parser
import json
import time
import types

import pytest
import requests

from norvanecore import k8s_console_gateway as gateway_module
from norvanecore.api_k8s import ExperimentService, ExternalServiceType, K8sConfig, ObservabilityService, WorkflowService
from norvanecore.cloud_spec import K8sRegion
from norvanecore.core_spec import CoreSpec
from norvanecore.k8s_console_gateway import K8sConsoleGateway, K8sResponseConverter
from norvanecore.util import UnauthorizedError

from peers import console_services

EMAIL = "ada@example.com"
PASSWORD = "pw-Secret-1"
API = "/console/api/"
EXTERNAL = API + "externalservice/externalservices/"
TOKEN_PATH = EXTERNAL + "auth/"
PUSH = API + "git/push/"
GPT = "/services/api/ml/gpt/"
LOGIN = "/authx/accounts/login/"
FORM = "application/x-www-form-urlencoded"


def make_gateway(console, password=PASSWORD, access=True, url=None):
    config = K8sConfig(
        host_url=url or console.url,
        email=EMAIL,
        password_in_plain_text=password,
        access_token=console.issue_access("ada") if access else None,
    )
    return K8sConsoleGateway(K8sRegion(k8s_config=config, name="east"))


@pytest.fixture
def gateway(console):
    console.add_user(EMAIL, PASSWORD, username="ada")
    return make_gateway(console)


@pytest.fixture
def tokenless(console, fresh_token_cache):
    """A gateway whose token manager can get no access token: none given, none cached, no password."""
    return make_gateway(console, password=None, access=False)


@pytest.fixture
def services(console):
    return console_services.of(console)


def service(service_type, key="k", name="n", **members):
    return {"service_type": service_type, "key": key, "name": name, **members}


class WithJupyter(str, enum.Enum):
    """The console's type enumeration with a member the gateway has no record kind for."""

    AIRFLOW = "AIRFLOW"
    MLFLOW = "MLFLOW"
    GRAFANA = "GRAFANA"
    JUPYTER = "JUPYTER"

    @classmethod
    def from_value(cls, value):
        return cls(value.upper())


@pytest.fixture
def with_jupyter(monkeypatch):
    monkeypatch.setattr(gateway_module, "ExternalServiceType", WithJupyter)


# --- external services ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "members, kind, fields",
    [
        (
            service("AIRFLOW", url="u", oauth_key="o", db_key="d", obj_key="b", git_key="g", configuration='{"a": 1}'),
            WorkflowService,
            {"url": "u", "oauth_key": "o", "db_key": "d", "obj_key": "b", "git_key": "g", "configuration": {"a": 1}},
        ),
        (service("mlflow", configuration="[1, 2]"), ExperimentService, {"configuration": [1, 2]}),
        (service("GRAFANA", configuration=""), ObservabilityService, {"configuration": None}),
        (service("GRAFANA", configuration=None, url=None), ObservabilityService, {"configuration": None, "url": None}),
        (service("AIRFLOW"), WorkflowService, {"url": None, "git_key": None, "configuration": None}),
        (service("AIRFLOW", key=12, name=7), WorkflowService, {"key": "12", "name": "7"}),
    ],
)
def test_converter_builds_the_record_of_the_kind(members, kind, fields):
    record = K8sResponseConverter().convert_ext_svc_dict_to_external_svc(members)
    assert type(record) is kind
    assert {name: getattr(record, name) for name in fields} == fields
    assert (
        record.service_type
        is {
            WorkflowService: ExternalServiceType.AIRFLOW,
            ExperimentService: ExternalServiceType.MLFLOW,
            ObservabilityService: ExternalServiceType.GRAFANA,
        }[kind]
    )


@pytest.mark.parametrize(
    "members, error",
    [
        ({"key": "k", "name": "n"}, KeyError),
        (service("AIRFLOW", configuration="{not json"), json.JSONDecodeError),
        ({"service_type": "AIRFLOW", "name": "n"}, KeyError),
        ({"service_type": "MLFLOW", "key": "k"}, KeyError),
        (service("NO_SUCH_SERVICE"), ValueError),
    ],
)
def test_converter_failures(members, error):
    with pytest.raises(error):
        K8sResponseConverter().convert_ext_svc_dict_to_external_svc(members)


def test_a_type_without_a_kind_is_left_out_with_a_warning(with_jupyter, core_logs):
    converter = K8sResponseConverter()
    assert converter.convert_ext_svc_dict_to_external_svc({"service_type": "jupyter"}) is None
    assert [(r.levelname, r.getMessage()) for r in core_logs.records] == [
        ("WARNING", "Service Type: JUPYTER is not supported yet.")
    ]
    # The configuration is read before the type is judged.
    with pytest.raises(json.JSONDecodeError):
        converter.convert_ext_svc_dict_to_external_svc({"service_type": "JUPYTER", "configuration": "{"})


class BrokenValue:
    @property
    def value(self):
        raise RuntimeError("value unreadable")


class NoValue:
    def __str__(self):
        return "NO_VALUE"


@pytest.mark.parametrize(
    "unsupported, raised, shown",
    [
        (NoValue(), None, "Service Type: NO_VALUE is not supported yet."),  # no value: the type itself is shown
        (BrokenValue(), RuntimeError, None),  # only a missing attribute means "no value", as hasattr has it
    ],
)
def test_an_unsupported_types_value_is_read_as_hasattr_reads_it(monkeypatch, core_logs, unsupported, raised, shown):
    kinds = types.SimpleNamespace(AIRFLOW="A", MLFLOW="M", GRAFANA="G", from_value=lambda v: unsupported)
    monkeypatch.setattr(gateway_module, "ExternalServiceType", kinds)
    convert = K8sResponseConverter().convert_ext_svc_dict_to_external_svc
    if raised:
        with pytest.raises(raised, match="value unreadable"):
            convert({"service_type": "x"})
    else:
        assert convert({"service_type": "x"}) is None
        assert [r.getMessage() for r in core_logs.records] == [shown]


def test_listing_keeps_the_consoles_order_and_skips_unsupported(gateway, console, services, with_jupyter):
    services.external.insert(1, service("JUPYTER", key="nb"))
    records, result = gateway.get_external_services()
    assert result.success
    assert [(type(r), r.key) for r in records] == [
        (WorkflowService, "airflow-1"),
        (ExperimentService, "mlflow-1"),
        (ObservabilityService, "grafana-1"),
    ]
    [sent] = console.requests
    assert (sent.method, sent.target, sent.body) == ("GET", EXTERNAL, b"")
    assert sent.header("Authorization").startswith("Bearer ")


@pytest.mark.parametrize(
    "operation, kind, keys",
    [
        ("get_workflow_services", WorkflowService, ["airflow-1", "airflow-2"]),
        ("get_experiment_services", ExperimentService, ["mlflow-1"]),
        ("get_observability_services", ObservabilityService, ["grafana-1"]),
    ],
)
def test_lists_by_kind(gateway, console, services, operation, kind, keys):
    services.external.append(service("AIRFLOW", key="airflow-2"))
    records, result = getattr(gateway, operation)()
    assert result.success and [r.key for r in records] == keys and all(type(r) is kind for r in records)
    assert len(console.requests) == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.get_external_services(),
        lambda g: g.get_workflow_services(),
        lambda g: g.get_observability_services(),
        lambda g: g.get_workflow_service_by_key("airflow-1"),
        lambda g: g.get_experiment_service(service_key="mlflow-1"),
    ],
)
def test_a_failed_listing_is_passed_on(gateway, console, call):
    console.reply("GET", EXTERNAL, status=500, json={"msg": "down", "details": "d"})
    value, result = call(gateway)
    assert value in ([], None) and result.error
    assert result.msg == "Could not get external services list.\ndown"


def test_workflow_service_by_key(gateway, services):
    services.external += [service("AIRFLOW", key="dup", name="first"), service("AIRFLOW", key="dup", name="second")]
    found, result = gateway.get_workflow_service_by_key("dup")
    assert found.name == "first" and result.success and result.msg is None
    missing, result = gateway.get_workflow_service_by_key("Dup")
    assert missing is None and result.error and result.msg == "Service with key : Dup not found"


@pytest.mark.parametrize(
    "key, name, found",
    [
        ("mlflow-late", "Early", "early"),
        ("mlflow-late", None, "mlflow-late"),
        (None, "Early", "early"),
        ("", "Early", "early"),
    ],
)
def test_experiment_service_earliest_match_wins(gateway, services, key, name, found):
    services.external += [service("MLFLOW", key="early", name="Early"), service("MLFLOW", key="mlflow-late")]
    record, result = gateway.get_experiment_service(key, name)
    assert record.key == found and result.success


@pytest.mark.parametrize(
    "key, name, message",
    [
        ("nope", None, "Service with key: nope name: None not found"),
        (None, "Nope", "Service with key: None name: Nope not found"),
        ("a", "b", "Service with key: a name: b not found"),
    ],
)
def test_experiment_service_not_found(gateway, key, name, message):
    record, result = gateway.get_experiment_service(service_key=key, service_name=name)
    assert record is None and result.error and result.msg == message


@pytest.mark.parametrize("key, name", [(None, None), ("", None), ("", "")])
def test_experiment_service_needs_a_key_or_a_name(gateway, console, key, name):
    with pytest.raises(AssertionError, match="^service_key or service_name must be provided$"):
        gateway.get_experiment_service(key, name)
    assert console.requests == []


def test_service_token_is_a_get_with_a_form_body(gateway, console, services):
    token, result = gateway.get_external_service_token("mlflow-1")
    assert result.success and token == services.service_tokens["mlflow-1"]
    [sent] = console.requests
    assert (sent.method, sent.target, sent.content_type) == ("GET", TOKEN_PATH, FORM)
    assert sent.form == [("ext_svc_key", "mlflow-1")] and "mlflow-1" not in sent.target


def test_service_token_failures(gateway, console):
    token, result = gateway.get_external_service_token("nope")
    assert token is None and result.error
    assert result.msg == "Could not get external service token\nExternal service not found"
    console.reply("GET", TOKEN_PATH, json={"access": "x"})
    with pytest.raises(KeyError):
        gateway.get_external_service_token("mlflow-1")


# --- git push ------------------------------------------------------------------------------------


def test_push_sends_fields_then_one_part_per_file(gateway, console, services, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    (tmp_path / "a" / "x.py").write_bytes(b"print(1)\n")
    (tmp_path / "b" / "x.py").write_bytes(b"\x00\xffraw")
    paths = [str(tmp_path / "a" / "x.py"), str(tmp_path / "b" / "x.py")]
    result = gateway.push_files_to_git("git-a", "dags/new", paths)
    assert result.success and result.msg is None
    [sent] = console.requests
    assert (sent.method, sent.target) == ("POST", PUSH)
    assert sent.content_type.startswith("multipart/form-data; boundary=")
    assert [(p.name, p.filename, p.data) for p in sent.parts] == [
        ("git_key", None, b"git-a"),
        ("push_folder", None, b"dags/new"),
        ("x.py", "x.py", b"print(1)\n"),
        ("x.py", "x.py", b"\x00\xffraw"),
    ]
    assert all(not any(k.lower() == "content-type" for k, _ in p.headers) for p in sent.parts)
    assert services.pushes == [
        ({"git_key": "git-a", "push_folder": "dags/new"}, [("x.py", b"print(1)\n"), ("x.py", b"\x00\xffraw")])
    ]


def test_push_without_paths_is_form_encoded(gateway, console):
    assert gateway.push_files_to_git("git-a", "dags", []).success
    [sent] = console.requests
    assert sent.content_type == FORM and sent.form == [("git_key", "git-a"), ("push_folder", "dags")]


def test_push_with_a_missing_file_sends_nothing(gateway, console, tmp_path):
    (tmp_path / "x.py").write_bytes(b"1")
    with pytest.raises(FileNotFoundError):
        gateway.push_files_to_git("git-a", "dags", [str(tmp_path / "x.py"), str(tmp_path / "missing.py")])
    assert console.requests == []


def test_push_refused(gateway):
    result = gateway.push_files_to_git("no-such-key", "dags", [])
    assert result.error and result.msg == "Could not push files to git\nUnknown git key"


# --- passwords -----------------------------------------------------------------------------------


def test_change_password(gateway, console):
    result = gateway.change_password(EMAIL, PASSWORD, "pw-New-2")
    assert result.success and result.msg == "Password changed"
    [sent] = console.requests
    assert (sent.method, sent.target, sent.content_type) == ("POST", API + "auth/change/", FORM)
    assert sent.form == [("email", EMAIL), ("old_password", PASSWORD), ("new_password", "pw-New-2")]
    assert sent.header("Authorization").startswith("Bearer ")
    wrong = gateway.change_password(EMAIL, PASSWORD, "pw-3")
    assert wrong.error and wrong.msg == "Could not change password\nOld password is not correct"


@pytest.mark.parametrize(
    "args, fields",
    [
        ((), ["email"]),
        (("123456",), ["email"]),
        (("", "pw-New-2"), ["email"]),
        ((None, "pw-New-2"), ["email"]),
        (("123456", "pw-New-2"), ["email", "temp_code", "new_password"]),
    ],
)
def test_reset_password_forms(gateway, console, args, fields):
    gateway.reset_password(EMAIL, *args)
    [sent] = console.requests
    assert (sent.method, sent.target) == ("POST", API + "auth/reset/")
    assert [name for name, _ in sent.form] == fields and sent.form[0] == ("email", EMAIL)


def test_reset_password_round_trip(gateway, services):
    asked = gateway.reset_password(EMAIL)
    assert asked.success and asked.msg == "Reset code sent"
    done = gateway.reset_password(EMAIL, services.reset_codes[EMAIL], "pw-New-2")
    assert done.success and done.msg == "Password reset"
    again = gateway.reset_password(EMAIL, "000000", "pw-New-3")
    assert again.error and again.msg == "Could not reset password\nInvalid reset code"


@pytest.mark.parametrize(
    "operation, message",
    [
        (lambda g: g.change_password(EMAIL, PASSWORD, "x"), "Could not change password"),
        (lambda g: g.reset_password(EMAIL), "Could not reset password"),
    ],
)
def test_password_operations_turn_failures_into_results(console, tokenless, core_logs, operation, message):
    result = operation(tokenless)
    assert console.requests == []
    assert result.error and result.msg == message
    assert result.details.startswith("UnauthorizedError occurred: There is no valid access token")
    assert [(r.levelname, r.getMessage(), r.exc_info is not None) for r in core_logs.records][-2:] == [
        ("ERROR", "Could not get access token", True),
        ("ERROR", message, True),
    ]


def test_password_operation_without_a_reply(gateway, console):
    console.reply("POST", API + "auth/change/", drop=True)
    result = gateway.change_password(EMAIL, PASSWORD, "x")
    assert result.error and result.msg == "Could not change password"
    assert "ConnectionError occurred: " in result.details


# --- code generation -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, form",
    [
        (("plot it",), [("user_query", "plot it"), ("code_language", "python")]),
        (("plot it", "sql", ""), [("user_query", "plot it"), ("code_language", "sql"), ("sample_data", "")]),
        (
            ("plot it", "r", "a,b\n1,2"),
            [("user_query", "plot it"), ("code_language", "r"), ("sample_data", "a,b\n1,2")],
        ),
    ],
)
def test_gpt_form(gateway, console, args, form):
    code, result = gateway.gpt_get_code(*args)
    assert code == "print('hello')\n" and result.success and result.msg is None
    [sent] = console.requests
    assert (sent.method, sent.target, sent.content_type, sent.form) == ("POST", GPT, FORM, form)
    assert sent.header("Authorization").startswith("Bearer ")


def test_gpt_hands_back_the_body_unparsed(gateway, services):
    services.gpt_reply = b'{"code": "x = 1"}'
    assert gateway.gpt_get_code("q")[0] == '{"code": "x = 1"}'


def test_gpt_refused_and_unauthorised(gateway, console, tokenless):
    console.reply("POST", GPT, status=429, json={"msg": "slow down"})
    code, result = gateway.gpt_get_code("q")
    assert code is None and result.error and result.msg.endswith("\nslow down")
    with pytest.raises(UnauthorizedError):
        tokenless.gpt_get_code("q")


def test_gpt_time_out_is_read_at_each_call(gateway, console, monkeypatch):
    monkeypatch.setattr(CoreSpec, "GPT_API_TIMEOUT_SEC", 1)
    console.reply("POST", GPT, body=b"late", delay=3)
    start = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout):
        gateway.gpt_get_code("q")
    assert time.monotonic() - start < 2.5


# --- the browser session -------------------------------------------------------------------------


def test_parser_is_nested_in_the_gateway():
    parser_class = K8sConsoleGateway.HiddenInputParser
    assert issubclass(parser_class, html.parser.HTMLParser)
    assert parser_class.__qualname__ == "K8sConsoleGateway.HiddenInputParser"
    assert parser_class.handle_starttag.__qualname__ == "K8sConsoleGateway.HiddenInputParser.handle_starttag"


@pytest.mark.parametrize(
    "page, hidden",
    [
        (
            '<input type="hidden" name="a" value="1"><input type="text" name="b">',
            [{"type": "hidden", "name": "a", "value": "1"}],
        ),
        (
            '<INPUT TYPE="hidden" NAME="a" disabled value="x&amp;y"/>',
            [{"type": "hidden", "name": "a", "disabled": None, "value": "x&y"}],
        ),
        ('<input type="HIDDEN" name="a"><input name="b"><div type="hidden"></div>', []),
        ('<input type="hidden" name="a" name="b">', [{"type": "hidden", "name": "b"}]),
        ('<p>x</p><input type="hidden" name="a"', []),
    ],
)
def test_parser_collects_hidden_inputs(page, hidden):
    parser = K8sConsoleGateway.HiddenInputParser()
    assert parser.hidden_inputs == []
    parser.feed(page)
    assert parser.hidden_inputs == hidden


def web(console, method=None):
    return [r for r in console.requests if r.path.startswith("/authx/") and (method is None or r.method == method)]


def test_browser_session_logs_in_like_a_browser(gateway, console, services, settings_proxy_at):
    settings_proxy_at(console.port)  # the settings' proxy is not the session's
    cookies = gateway.get_console_browser_session_cookies()
    assert cookies["csrftoken"] == services.csrf and cookies["sessionid"] in services.sessions
    get, post = web(console, "GET")[0], web(console, "POST")[0]
    assert (get.target, get.header("Authorization"), get.proxy) == (LOGIN, None, False)
    assert post.target == LOGIN and post.header("Referer") == console.url + LOGIN
    assert post.form == [("username", EMAIL), ("password", PASSWORD), ("csrfmiddlewaretoken", services.csrf)]
    assert "csrftoken=" + services.csrf in post.header("Cookie")
    assert [r.path for r in web(console)] == [LOGIN, LOGIN, "/authx/accounts/profile/"]


def page_with(*inputs):
    return "<html><body><form>" + "".join(inputs) + "</form></body></html>"


CSRF = '<input type="hidden" name="csrfmiddlewaretoken" value="{csrf}">'
PAGE_ERROR = "Could not find csrf token in admin console login page?"
COOKIE_ERROR = "Could not find csrf token in admin console cookies??"
BROKEN = "Could not generate session cookie for service"


@pytest.mark.parametrize(
    "inputs, cookie, logged_in, errors",
    [
        # the page's inputs ("{csrf}" stands for the console's token), whether the GET sets the cookie
        ([CSRF], True, True, []),
        (
            [
                '<input type="hidden" name="next" value="/">',
                '<input type="hidden" name="csrfmiddlewaretoken" value="{csrf}"/>',
            ],
            True,
            True,
            [],
        ),
        ([CSRF, CSRF.replace("{csrf}", "forged")], True, True, []),
        ([CSRF.replace("hidden", "HIDDEN").replace("{csrf}", "forged")], True, True, [PAGE_ERROR]),
        ([], True, True, [PAGE_ERROR]),
        ([], False, False, [PAGE_ERROR, COOKIE_ERROR]),
        (['<input type="hidden" value="x">', CSRF], True, False, [BROKEN]),
        (['<input type="hidden" name="csrfmiddlewaretoken">'], True, False, [BROKEN]),
        (['<input type="hidden" name="csrfmiddlewaretoken" value>'], True, True, [PAGE_ERROR]),
    ],
)
def test_login_page_cases(gateway, console, services, core_logs, inputs, cookie, logged_in, errors):
    services.login_page = page_with(*(i.format(csrf=services.csrf) for i in inputs))
    services.set_csrf_cookie = cookie
    cookies = gateway.get_console_browser_session_cookies()
    assert (cookies is not None and "sessionid" in cookies) is logged_in
    assert [r.getMessage() for r in core_logs.records if r.levelname == "ERROR"] == errors
    posted = web(console, "POST")
    assert len(posted) == (0 if errors and errors[-1] in (COOKIE_ERROR, BROKEN) else 1)
    if posted:
        assert dict(posted[0].form)["csrfmiddlewaretoken"] == services.csrf


@pytest.mark.parametrize("password, status", [("wrong", 401), (None, 401)])
def test_refused_login(console, services, core_logs, password, status):
    console.add_user(EMAIL, PASSWORD, username="ada")
    assert make_gateway(console, password=password).get_console_browser_session_cookies() is None
    [post] = web(console, "POST")
    assert ("password" in dict(post.form)) is (password is not None)
    messages = [(r.levelname, r.getMessage()) for r in core_logs.records]
    assert ("ERROR", f"Could not get session cookies for console admin page: Error {status}") in messages
    assert ("DEBUG", "Session cookies error response: <h1>Please enter a correct e-mail and password.</h1>") in messages


def test_forged_token_is_refused_by_the_console(gateway, console, services, core_logs):
    services.login_page = page_with(CSRF.format(csrf="forged"))
    assert gateway.get_console_browser_session_cookies() is None
    assert ("ERROR", "Could not get session cookies for console admin page: Error 403") in [
        (r.levelname, r.getMessage()) for r in core_logs.records
    ]


def test_unreachable_console_gives_none(core_logs):
    config = K8sConfig(host_url="http://127.0.0.1:9", email=EMAIL, password_in_plain_text=PASSWORD)
    gateway = K8sConsoleGateway(K8sRegion(k8s_config=config))
    assert gateway.get_console_browser_session_cookies() is None
    [record] = [r for r in core_logs.records if r.levelname == "ERROR"]
    assert record.getMessage() == BROKEN and record.exc_info[0] is requests.exceptions.ConnectionError


# --- nothing secret in the log -------------------------------------------------------------------


def test_no_log_record_carries_secrets(gateway, console, services, core_logs, tmp_path):
    gateway.change_password(EMAIL, PASSWORD, "pw-New-2")
    gateway.reset_password(EMAIL)
    code = services.reset_codes[EMAIL]
    gateway.reset_password(EMAIL, code, "pw-New-3")
    gateway.change_password(EMAIL, "pw-wrong", "pw-New-4")
    token, _ = gateway.get_external_service_token("airflow-1")
    gateway.gpt_get_code("q")
    cookies = make_gateway(console, password="pw-New-3").get_console_browser_session_cookies()
    services.login_page = page_with()
    make_gateway(console, password="pw-New-3").get_console_browser_session_cookies()
    secrets = [
        PASSWORD,
        "pw-New-2",
        "pw-New-3",
        "pw-New-4",
        "pw-wrong",
        code,
        token,
        *cookies.values(),
        gateway.k8s_token_manager.get_access_token(),
    ]
    assert core_logs.records
    for record in core_logs.records:
        text = record.getMessage() + (core_logs.handler.format(record) if record.exc_info else "")
        assert not any(s in text for s in secrets), text


# --- the console address as a browser shows it ---------------------------------------------------------------


@pytest.mark.parametrize("suffix", ["", "/", "//"])
@pytest.mark.parametrize(
    "call, method, target",
    [
        (lambda gw: gw.list_instance_types()[1].success, "GET", API + "workernode/workernodetype/"),
        (lambda gw: gw.gpt_get_code("q")[1].success, "POST", GPT),
        (lambda gw: gw.get_console_browser_session_cookies() is not None, "GET", LOGIN),
        (lambda gw: gw.k8s_token_manager.login_with_credentials().access_token is not None, "POST", API + "auth/"),
    ],
    ids=["console-api", "services-api", "console-page", "token-login"],
)
def test_every_address_builder_reaches_the_console_with_or_without_a_trailing_slash(
    console, services, suffix, call, method, target
):
    console.add_user(EMAIL, PASSWORD, username="ada")
    gateway = make_gateway(console, url=console.url + suffix)
    assert call(gateway)
    first = console.requests[0]
    assert (first.method, first.target) == (method, target)
    assert all("//" not in r.target for r in console.requests)
