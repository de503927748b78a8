"""ModelHostGateway.get_model_config against the fake model host: the GET it sends (the given API URL unchanged,
or the resolved metadata URL), the header record and configuration of an OK answer, a body that is no
configuration, error statuses through the converter, and what escapes (missing names, transport failures)."""

from types import SimpleNamespace

import pytest
import requests

import norvanecore.model_host_gateway as mhg
from norvanecore.api_k8s import ModelVersionInfo
from norvanecore.core_spec import OPResultErrorCode
from peers.hosting import Reply

MODEL_HEADERS = [
    ("X-NVX-Model-Id", "17"),
    ("x-nvx-model-version", "3"),
    ("x-nvx-deployment-key", "dk1"),
    ("x-nvx-pod-name", "pod-1"),
    ("x-nvx-model-prefix", "pre"),
    ("x-nvx-model-name", "m1"),
    ("X-Nvx-Model-Weight", "50"),
    ("x-nvx-auth-detail", "token"),
    ("x-nvx-extra-config", "{}"),
]


def read(host_url, **kwargs):
    return mhg.ModelHostGateway().get_model_config(host_url, "tok-secret", **kwargs)


def test_a_given_api_url_is_read_unchanged(hosting):
    hosting.script("GET", "/api/m1//predict", Reply(200, {"state": "Completed", "extra": [1]}, MODEL_HEADERS))
    meta, conf, op = read(
        "http://unused.example.com",
        model_api_url=hosting.url + "/api/m1//predict?x=1&y=%2F",
        prefix=None,
        model_name=None,
    )
    [request] = hosting.requests
    assert (request.method, request.target, request.body) == ("GET", "/api/m1//predict?x=1&y=%2F", b"")
    assert request.header("Authorization") == "Bearer tok-secret"
    assert op.success and type(conf) is mhg.ModelConfig and (conf.state, conf.extra) == ("Completed", [1])
    assert (meta.model_id, meta.model_version, meta.model_deployment_key, meta.traffic_weight) == (17, "3", "dk1", 50)


@pytest.mark.parametrize(
    "version, path",
    [
        ("3", "/pre/m1/v3/"),
        (None, "/pre/m1/"),
    ],
)
def test_without_an_api_url_the_metadata_url_is_resolved(hosting, version, path):
    hosting.script("GET", path, Reply(200, {}), query="get_meta=true")
    info = None if version is None else ModelVersionInfo.create_from_version(version)
    meta, conf, op = read(hosting.url, prefix="pre", model_name="m1", version_info=info)
    assert op.success and conf == mhg.ModelConfig() and meta.model_id is None
    assert [r.target for r in hosting.requests] == [path + "?get_meta=true"]


@pytest.mark.parametrize(
    "body, failure",
    [
        ("<html>busy</html>", "JSONDecodeError occurred: "),
        ([1, 2], "ValidationError occurred: "),
        (b"", "JSONDecodeError occurred: "),
    ],
)
def test_an_ok_answer_that_is_no_configuration(hosting, core_logs, body, failure):
    hosting.script("GET", "/m", Reply(200, body, [("x-nvx-model-id", "5")]))
    meta, conf, op = read(hosting.url, model_api_url=hosting.url + "/m")
    assert meta.model_id == 5 and conf is None and op.error
    assert op.msg.startswith("Couldn't convert model_conf data from json.\n\n" + failure)
    assert op.details.startswith(failure) and "Traceback (most recent call last):" in op.details
    assert not [r for r in core_logs.records if r.levelname == "ERROR"]


@pytest.mark.parametrize(
    "status, body, version_info, name, msg, details, code",
    [
        (
            401,
            {"msg": "denied", "details": "no token"},
            ModelVersionInfo.create_from_version("3"),
            "m1",
            "Could not read model metadata for m1 v3\ndenied",
            "no token",
            OPResultErrorCode.UNAUTHORIZED_OPERATION,
        ),
        (
            404,
            {"msg": "gone"},
            ModelVersionInfo.create_from_version(""),
            "m1",
            "Could not read model metadata for m1\ngone",
            '{"msg": "gone"}',
            OPResultErrorCode.UNKNOWN,
        ),
        (403, {}, None, "m1", "Could not read model metadata for m1", "{}", OPResultErrorCode.UNKNOWN),
        (
            502,
            "<html>bad gateway</html>",
            None,
            "m1",
            "Connection error 502",
            "<html>bad gateway</html>",
            OPResultErrorCode.UNKNOWN,
        ),
        (500, {}, None, None, "Could not read model metadata for None", "{}", OPResultErrorCode.UNKNOWN),
    ],
)
def test_error_statuses_go_through_the_converter(hosting, status, body, version_info, name, msg, details, code):
    hosting.script("GET", "/m", Reply(status, body, MODEL_HEADERS))
    meta, conf, op = read(hosting.url, model_api_url=hosting.url + "/m", model_name=name, version_info=version_info)
    assert meta.model_id == 17 and meta.pod_name == "pod-1"  # the headers of an error answer too
    assert conf is None and op.error and (op.msg, op.details, op.error_code) == (msg, details, code)
    assert [r.target for r in hosting.requests] == ["/m"]  # nothing is tried again


def test_the_converter_is_the_gateways_own(hosting):
    calls = []

    class Converter:
        def get_exception_op_result(self, response, msg="", details=""):
            calls.append((response.status_code, msg, details))
            return "converted"

    hosting.script("GET", "/m", Reply(418))
    gateway = mhg.ModelHostGateway()
    gateway.error_converter = Converter()
    assert (
        gateway.get_model_config(hosting.url, "t", model_api_url=hosting.url + "/m", model_name="m1")[2] == "converted"
    )
    assert calls == [(418, "Could not read model metadata for m1", "")]


def test_a_version_that_is_no_text_fails_on_the_error_path_only(hosting):
    hosting.script("GET", "/m", Reply(200, {}), Reply(404))
    odd = SimpleNamespace(version=3, version_tag="v3")
    assert read(hosting.url, model_api_url=hosting.url + "/m", model_name="m1", version_info=odd)[2].success
    with pytest.raises(TypeError, match="can only concatenate str"):
        read(hosting.url, model_api_url=hosting.url + "/m", model_name="m1", version_info=odd)


def test_the_settings_proxy_carries_the_read(hosting, settings_proxy_at):
    settings_proxy_at(hosting.proxy.port)
    hosting.script("GET", "/pre/m1/", Reply(200, {}))
    assert read(hosting.url, prefix="pre", model_name="m1")[2].success
    [request] = hosting.requests
    assert request.proxy and request.target == hosting.url + "/pre/m1/?get_meta=true"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(prefix=None, model_name="m1"), "no model prefix provided"),
        (dict(prefix="", model_name="m1"), "no model prefix provided"),
        (dict(prefix="pre", model_name=""), "no model_name provided"),
        (dict(model_api_url="", prefix="pre"), "no model_name provided"),
    ],
)
def test_missing_names_are_refused_before_any_request(hosting, kwargs, message):
    with pytest.raises(AssertionError, match=f"^{message}$"):
        read(hosting.url, **kwargs)
    assert hosting.requests == []


def test_a_missing_token_and_transport_failures_propagate(hosting):
    with pytest.raises(AssertionError):
        mhg.ModelHostGateway().get_model_config(hosting.url, None, model_api_url=hosting.url + "/m")
    assert hosting.requests == []
    with pytest.raises(requests.ConnectionError):
        read(hosting.url, model_api_url=hosting.refused.url + "/m")


def test_time_outs_are_fixed_and_the_settings_are_read_once_per_operation(hosting, tmp_path, monkeypatch, fake_clock):
    """Three upload attempts and a metadata read: (method, time-out, verify) of each request sent."""
    from norvanecore.core_scope import core_scope_glbl
    from norvanecore.core_settings import core_settings_glbl

    sent, reads = [], []
    send = requests.request

    def recording(method, url, **kwargs):
        sent.append((method, kwargs["timeout"], kwargs["verify"], kwargs.get("proxies")))
        return send(method, url, **kwargs)

    def settings():
        reads.append(1)
        return None, False

    monkeypatch.setattr(requests, "request", recording)
    monkeypatch.setattr(core_settings_glbl, "get_requests_proxy_settings", settings)
    monkeypatch.setattr(core_scope_glbl, "is_k8s", False)
    fake_clock(mhg)  # no pauses between the attempts
    hosting.script("POST", "/pre/m1/v3/", Reply(404))
    gateway = mhg.ModelHostGateway()
    gateway.upload_model_files(hosting.url, "dk", "t", "pre", 1, "m1", "3", str(tmp_path))
    assert sent == [("POST", (60.0, 60.0), False, None)] * 3 and len(reads) == 1
    gateway.get_model_config(hosting.url, "t", model_api_url=hosting.url + "/m")
    assert sent[3:] == [("GET", (5.0, 5.0), False, None)] and len(reads) == 2
