"""ModelHostGateway.upload_model_files: the requests a model host receives (multipart parts in order, bearer or
in-cluster headers), the 404 attempts and their pauses, and the results of every failure (uploads never raise;
exit requests pass)."""

import pytest
from fake_clock import raise_at

import norvanecore.model_host_gateway as mhg
from norvanecore.api_k8s import ModelVersionInfo
from norvanecore.core_scope import core_scope_glbl
from norvanecore.core_settings import core_settings_glbl

CATCH_ALL = "Error happened while trying to upload model files."


@pytest.fixture
def clock(fake_clock):
    """The module's `time`: pauses are recorded, never taken."""
    return fake_clock(mhg)


@pytest.fixture
def outside(monkeypatch):
    monkeypatch.setattr(core_scope_glbl, "is_k8s", False)


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "model.json").write_text('{"name": "m1"}')
    (tmp_path / "model.pkl").write_bytes(b"\x80\x04pickle\x00\xff")
    return tmp_path


def upload(host_url, model_dir, **changes):
    args = dict(
        host_url=host_url,
        deployment_key="dk1",
        token="tok-secret",
        prefix="pre",
        model_id=17,
        model_name="m1",
        version="3",
        model_dir=str(model_dir),
    )
    args.update(changes)
    return mhg.ModelHostGateway().upload_model_files(**args)


def assert_catch_all(result, failure_line):
    url, op = result
    assert url is None and op.error
    assert op.msg == CATCH_ALL + "\n\n" + failure_line
    # then the formatted failure (frames only where Python code ran: C++ adds none)
    assert op.details.startswith(failure_line + "\n\n") and op.details.endswith("\n")
    assert op.details.splitlines()[-1].startswith(failure_line.split(" occurred")[0])


# --- failures before any request ---------------------------------------------------------------------------------


def test_failures_before_the_request_become_the_catch_all_result(hosting, tmp_path, outside, core_logs, clock):
    (tmp_path / "zip" / "model.zip").mkdir(parents=True)  # exists, cannot be opened
    host = hosting.refused.url
    assert_catch_all(
        upload(host, tmp_path / "zip"),
        "IsADirectoryError occurred: [Errno 21] Is a directory: '" + str(tmp_path / "zip" / "model.zip") + "'",
    )
    assert_catch_all(upload(host, ""), "AssertionError occurred: model_dir must be provided")
    assert_catch_all(upload(host, tmp_path, token=None), "AssertionError occurred: ")
    result = upload(host, tmp_path, version=3)  # the version record refuses a number
    assert result[0] is None and result[1].msg.startswith(CATCH_ALL + "\n\nTypeError occurred: ")
    errors = [r for r in core_logs.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == [CATCH_ALL] * 4 and all(r.exc_info for r in errors)
    assert clock.sleeps == []


def test_a_model_id_is_needed_only_inside_the_cluster(tmp_path, monkeypatch, clock):
    monkeypatch.setattr(core_scope_glbl, "is_k8s", True)
    monkeypatch.setattr(core_scope_glbl, "k8s_host_list", ["models.example.com"])
    assert_catch_all(upload("https://models.example.com", tmp_path, model_id=None), "AssertionError occurred: ")


@pytest.mark.parametrize(
    "raised, caught",
    [
        (KeyboardInterrupt(), True),  # a user interruption ends the upload with the result
        (RuntimeError("settings broken"), True),
        (SystemExit(3), False),  # exit requests pass
        (GeneratorExit(), False),
    ],
)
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


def test_a_refused_connection_ends_the_upload_at_once(hosting, folder, outside, clock, core_logs):
    url, op = upload(hosting.refused.url, folder)
    assert url is None and op.msg.startswith(CATCH_ALL + "\n\nConnectionError occurred: ")
    assert "Traceback (most recent call last):" in op.details and clock.sleeps == []
    attempts = [r.getMessage() for r in core_logs.records if r.getMessage().startswith("Model upload attempt")]
    assert attempts == ["Model upload attempt : 1"]
    assert not any("tok-secret" in r.getMessage() for r in core_logs.records)


def test_no_attempt_at_all_gives_upload_failed(hosting, folder, outside, monkeypatch, clock):
    monkeypatch.setattr(mhg.CoreSpec, "MODEL_UPLOAD_RETRY_COUNT", 0)
    url, op = upload(hosting.refused.url, folder)
    assert url is None and op.error and op.msg == "Upload failed" and op.details is None


# --- uploads against the model host ------------------------------------------------------------------------------

from peers.hosting import Reply  # noqa: E402

UPLOAD_PATH = "/pre/m1/v3/"


def parts(request):
    return [(p.name, p.filename, p.data) for p in request.parts]


def test_the_upload_as_the_host_receives_it(hosting, folder, outside, clock, core_logs):
    hosting.script("POST", UPLOAD_PATH, Reply(200, "stored"), query="upload_model=true")
    url, op = upload(hosting.url, folder)
    assert url == hosting.url + "/pre/m1/v3/?get_meta=true" and op.success
    [request] = hosting.requests
    assert (request.method, request.target, request.proxy) == ("POST", "/pre/m1/v3/?upload_model=true", False)
    assert request.header("Authorization") == "Bearer tok-secret"
    assert not [name for name, _ in request.headers if name.lower().startswith("x-nvx")]
    assert request.header("Content-Type").startswith("multipart/form-data; boundary=")
    assert parts(request) == [
        ("model.json", "model.json", b'{"name": "m1"}'),
        ("model.pkl", "model.pkl", b"\x80\x04pickle\x00\xff"),
    ]
    assert [
        (r.levelname, r.getMessage()) for r in core_logs.records if r.levelname != "DEBUG" or "URL" in r.getMessage()
    ] == [
        ("DEBUG", "Uploading model files. URL: " + hosting.url + "/pre/m1/v3/?upload_model=true"),
        ("INFO", "Completed uploading model files"),
    ]
    assert "Model upload attempt : 1" in [r.getMessage() for r in core_logs.records]
    assert not any("tok-secret" in r.getMessage() for r in core_logs.records)
    assert clock.sleeps == []


@pytest.mark.parametrize(
    "present, sent",
    [
        (["model.pkl", "model.py"], [("model.pkl", b"model.pkl"), ("model.py", b"model.py"), ("model.json", b"{}")]),
        ([], [("model.json", b"{}")]),  # nothing found: still uploaded
        (["model.zip", "model.py", "notes.txt"], [("model.zip", b"model.zip"), ("model.json", b"{}")]),
    ],
)
def test_the_placeholder_configuration_comes_last(hosting, tmp_path, outside, clock, present, sent):
    for name in present:
        (tmp_path / name).write_bytes(name.encode())
    hosting.script("POST", UPLOAD_PATH, Reply(200))
    assert upload(hosting.url, tmp_path)[1].success
    assert parts(hosting.requests[0]) == [(name, name, data) for name, data in sent]


A404, B404, C404 = Reply(404, "first"), Reply(404, "second"), Reply(404, "third")


@pytest.mark.parametrize(
    "replies, posts, pauses, details",
    [
        ([Reply(200)], 1, 0, None),
        ([A404, Reply(200)], 2, 1, None),
        ([A404, B404, Reply(204)], 3, 2, None),
        ([A404, B404, C404], 3, 3, "Status : 404 Response : third"),  # a pause after the last attempt too
        ([Reply(500, "boom")], 1, 0, "Status : 500 Response : boom"),  # only 404 is tried again
        ([A404, Reply(401, "who?")], 2, 1, "Status : 401 Response : who?"),
        ([Reply(399)], 1, 0, None),  # OK unless 400 to 599
        ([Reply(600)], 1, 0, None),
    ],
)
def test_upload_attempts(hosting, folder, outside, clock, core_logs, replies, posts, pauses, details):
    hosting.script("POST", UPLOAD_PATH, *replies)
    url, op = upload(hosting.url, folder)
    assert len(hosting.requests_to(UPLOAD_PATH)) == posts and clock.sleeps == [2] * pauses
    # Every attempt sends the same bytes.
    assert all(parts(r) == parts(hosting.requests[0]) for r in hosting.requests)
    messages = [r.getMessage() for r in core_logs.records]
    assert [m for m in messages if m.startswith("Model upload attempt")] == [
        f"Model upload attempt : {n}" for n in range(1, posts + 1)
    ]
    assert [m for m in messages if m.startswith("Model Upload status")] == [
        "Model Upload status got status: 404. Sleeping 2 secs before retry"
    ] * pauses
    errors = [m for m in messages if m.startswith(" msg")]
    if details is None:
        assert url == hosting.url + "/pre/m1/v3/?get_meta=true" and op.success and not errors
        return
    assert url is None and op.error and (op.msg, op.details) == ("Error occurred while uploading model files.", details)
    refused_at_once = details.split()[2] != "404"
    assert errors == (
        [" msg: Error occurred while uploading model files., details : " + details] if refused_at_once else []
    )


def test_the_pause_and_the_attempts_follow_the_constants(hosting, folder, outside, clock, monkeypatch):
    monkeypatch.setattr(mhg.CoreSpec, "MODEL_UPLOAD_RETRY_COUNT", 2)
    monkeypatch.setattr(mhg.CoreSpec, "MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", 0.25)
    hosting.script("POST", UPLOAD_PATH, Reply(404))
    assert upload(hosting.url, folder)[1].details == "Status : 404 Response : "
    assert len(hosting.requests) == 2 and clock.sleeps == [0.25, 0.25]


def test_an_interruption_during_a_pause_ends_the_upload_with_the_result(hosting, folder, outside, clock):
    hosting.script("POST", UPLOAD_PATH, Reply(404))
    clock.on_sleep = raise_at(1, KeyboardInterrupt())
    url, op = upload(hosting.url, folder)
    assert url is None and op.msg == CATCH_ALL + "\n\nKeyboardInterrupt occurred: "
    assert len(hosting.requests) == 1 and clock.sleeps == [2]


def test_ctrl_c_while_waiting_for_the_host_ends_the_upload_with_the_result(
    hosting, folder, outside, clock, monkeypatch
):
    import signal
    import threading

    # Background shells start us with SIGINT ignored: take it as an interactive session does.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    hosting.script("POST", UPLOAD_PATH, Reply(200, delay=30))
    sent = threading.Event()
    original = hosting.answer

    def answer(request):
        sent.set()
        return original(request)

    monkeypatch.setattr(hosting, "answer", answer)
    main = threading.main_thread().ident  # the signal must interrupt the waiting thread itself
    ctrl_c = threading.Thread(target=lambda: sent.wait(10) and signal.pthread_kill(main, signal.SIGINT))
    ctrl_c.start()
    try:
        url, op = upload(hosting.url, folder)
    finally:
        ctrl_c.join()
        signal.signal(signal.SIGINT, previous)
    assert url is None and op.msg == CATCH_ALL + "\n\nKeyboardInterrupt occurred: "
    assert len(hosting.requests) == 1 and clock.sleeps == []


def test_the_settings_proxy_carries_the_upload(hosting, folder, outside, clock, settings_proxy_at):
    settings_proxy_at(hosting.proxy.port)
    hosting.script("POST", UPLOAD_PATH, Reply(200))
    assert upload(hosting.url, folder)[1].success
    [request] = hosting.requests
    assert request.proxy and request.target == hosting.url + "/pre/m1/v3/?upload_model=true"
    assert len(parts(request)) == 2


def test_an_in_cluster_upload_goes_to_the_deployment_service(hosting, folder, clock, monkeypatch, settings_proxy_at):
    monkeypatch.setattr(core_scope_glbl, "is_k8s", True)
    monkeypatch.setattr(core_scope_glbl, "k8s_host_list", ["models.example.com"])
    monkeypatch.setenv("NVX_NAMESPACE", "team-ns")
    settings_proxy_at(hosting.proxy.port)
    hosting.script("POST", UPLOAD_PATH, Reply(200))
    url, op = upload("https://models.example.com", folder)
    # Users are shown the external address.
    assert url == "https://models.example.com/pre/m1/v3/?get_meta=true" and op.success
    [request] = hosting.requests
    assert request.proxy
    assert request.target == "http://nvx-svc-modelhost-dk1.team-ns.svc.cluster.local:8000/pre/m1/v3/?upload_model=true"
    assert [(n, v) for n, v in request.headers if n.lower() in ("authorization",) or n.startswith("x-nvx")] == [
        ("Authorization", "Bearer tok-secret"),
        ("x-nvx-model-id", "17"),
        ("x-nvx-model-version", "3"),
        ("x-nvx-model-prefix", "pre"),
    ]


def test_an_in_cluster_run_of_a_process_started_in_kubernetes(hosting, folder, run_python):
    """The context as a pod's process makes it at start-up (an empty KUBERNETES_SERVICE_HOST counts, the host list
    lower-cased and stripped, the default namespace); the settings' proxy reaches the deployment service's name."""
    from cluster_child import cluster_run, reported

    hosting.script("POST", UPLOAD_PATH, Reply(200))
    run = cluster_run(
        run_python,
        hosting.proxy.port,
        f"""
        from norvanecore.model_host_gateway import ModelHostGateway
        url, op = ModelHostGateway().upload_model_files(
            host_url="https://models.example.com", deployment_key="dk1", token="tok", prefix="pre", model_id=17,
            model_name="m1", version="3", model_dir={str(folder)!r})
        report([url, op.success, op.msg])
    """,
        hosts=" Models.Example.com ,other.example.com",
        namespace=None,
        env={"KUBERNETES_SERVICE_HOST": ""},
    ).check()
    assert reported(run) == [["https://models.example.com/pre/m1/v3/?get_meta=true", True, None]]
    [request] = hosting.requests
    assert request.proxy
    assert request.target == "http://nvx-svc-modelhost-dk1.nvx-ns.svc.cluster.local:8000/pre/m1/v3/?upload_model=true"
    assert request.header("x-nvx-model-id") == "17" and request.header("Authorization") == "Bearer tok"
    assert [p.name for p in request.parts] == ["model.json", "model.pkl"]
