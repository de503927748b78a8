"""ModelHostGateway.upload_model_files and get_model_config: the requests a model host receives (multipart
parts in order, bearer or in-cluster headers, the metadata GET), the 404 attempts and their pauses, the results
of every failure (uploads never raise; exit requests pass), the header record and configuration of a metadata
answer and the converter's results for error statuses."""
import socket

import pytest

import norvanecore.model_host_gateway as mhg
from norvanecore.api_k8s import ModelVersionInfo
from norvanecore.core_scope import core_scope_glbl
from norvanecore.core_settings import core_settings_glbl

CATCH_ALL = "Error happened while trying to upload model files."


class FakeTime:
    """The module's `time`: sleeps are recorded, never taken; `fail` makes the next sleep raise it."""

    def __init__(self):
        self.sleeps = []
        self.fail = None

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.fail is not None:
            raise self.fail


@pytest.fixture
def clock(monkeypatch):
    fake = FakeTime()
    monkeypatch.setattr(mhg, "time", fake)
    return fake


@pytest.fixture
def outside(monkeypatch):
    monkeypatch.setattr(core_scope_glbl, "is_k8s", False)


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "model.json").write_text('{"name": "m1"}')
    (tmp_path / "model.pkl").write_bytes(b"\x80\x04pickle\x00\xff")
    return tmp_path


def upload(host_url, model_dir, **changes):
    args = dict(host_url=host_url, deployment_key="dk1", token="tok-secret", prefix="pre", model_id=17,
                model_name="m1", version="3", model_dir=str(model_dir))
    args.update(changes)
    return mhg.ModelHostGateway().upload_model_files(**args)


def refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def assert_catch_all(result, failure_line):
    url, op = result
    assert url is None and op.error
    assert op.msg == CATCH_ALL + "\n\n" + failure_line
    # then the formatted failure (frames only where Python code ran: C++ adds none)
    assert op.details.startswith(failure_line + "\n\n") and op.details.endswith("\n")
    assert op.details.splitlines()[-1].startswith(failure_line.split(" occurred")[0])


# --- failures before any request ---------------------------------------------------------------------------------

def test_failures_before_the_request_become_the_catch_all_result(tmp_path, outside, core_logs, clock):
    (tmp_path / "zip" / "model.zip").mkdir(parents=True)             # exists, cannot be opened
    host = f"http://127.0.0.1:{refused_port()}"
    assert_catch_all(upload(host, tmp_path / "zip"), "IsADirectoryError occurred: [Errno 21] Is a directory: '"
                     + str(tmp_path / "zip" / "model.zip") + "'")
    assert_catch_all(upload(host, ""), "AssertionError occurred: model_dir must be provided")
    assert_catch_all(upload(host, tmp_path, token=None), "AssertionError occurred: ")
    result = upload(host, tmp_path, version=3)                       # the version record refuses a number
    assert result[0] is None and result[1].msg.startswith(CATCH_ALL + "\n\nTypeError occurred: ")
    errors = [r for r in core_logs.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == [CATCH_ALL] * 4 and all(r.exc_info for r in errors)
    assert clock.sleeps == []


def test_a_model_id_is_needed_only_inside_the_cluster(tmp_path, monkeypatch, clock):
    monkeypatch.setattr(core_scope_glbl, "is_k8s", True)
    monkeypatch.setattr(core_scope_glbl, "k8s_host_list", ["models.example.com"])
    assert_catch_all(upload("https://models.example.com", tmp_path, model_id=None), "AssertionError occurred: ")


@pytest.mark.parametrize("raised, caught", [
    (KeyboardInterrupt(), True),                  # a user interruption ends the upload with the result
    (RuntimeError("settings broken"), True),
    (SystemExit(3), False),                       # exit requests pass
    (GeneratorExit(), False),
])
def test_what_the_catch_all_takes(tmp_path, outside, monkeypatch, raised, caught):
    def settings():
        raise raised

    monkeypatch.setattr(core_settings_glbl, "get_requests_proxy_settings", settings)
    if caught:
        url, op = upload("http://127.0.0.1:1", tmp_path)
        assert url is None and op.msg.startswith(CATCH_ALL + "\n\n" + type(raised).__name__ + " occurred")
    else:
        with pytest.raises(type(raised)):
            upload("http://127.0.0.1:1", tmp_path)


def test_a_refused_connection_ends_the_upload_at_once(folder, outside, clock, core_logs):
    url, op = upload(f"http://127.0.0.1:{refused_port()}", folder)
    assert url is None and op.msg.startswith(CATCH_ALL + "\n\nConnectionError occurred: ")
    assert "Traceback (most recent call last):" in op.details and clock.sleeps == []
    attempts = [r.getMessage() for r in core_logs.records if r.getMessage().startswith("Model upload attempt")]
    assert attempts == ["Model upload attempt : 1"]
    assert not any("tok-secret" in r.getMessage() for r in core_logs.records)


def test_no_attempt_at_all_gives_upload_failed(folder, outside, monkeypatch, clock):
    monkeypatch.setattr(mhg.CoreSpec, "MODEL_UPLOAD_RETRY_COUNT", 0)
    url, op = upload(f"http://127.0.0.1:{refused_port()}", folder)
    assert url is None and op.error and op.msg == "Upload failed" and op.details is None


# --- metadata reads that send nothing ----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    (dict(prefix=None, model_name="m1"), "no model prefix provided"),
    (dict(prefix="", model_name="m1"), "no model prefix provided"),
    (dict(prefix="pre", model_name=""), "no model_name provided"),
    (dict(model_api_url="", prefix="pre"), "no model_name provided"),
])
def test_metadata_read_refuses_missing_names(kwargs, message):
    with pytest.raises(AssertionError, match=f"^{message}$"):
        mhg.ModelHostGateway().get_model_config(f"http://127.0.0.1:{refused_port()}", "tok", **kwargs)


def test_metadata_read_failures_propagate():
    with pytest.raises(AssertionError):
        mhg.ModelHostGateway().get_model_config("http://x", None, model_api_url="http://127.0.0.1:1/m")
    import requests

    with pytest.raises(requests.ConnectionError):
        mhg.ModelHostGateway().get_model_config("http://x", "tok",
                                                model_api_url=f"http://127.0.0.1:{refused_port()}/m")
