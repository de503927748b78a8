"""The app hosting gateway against the fake app host: the readiness wait (on a fake clock: the module's `time`),
the upload attempts and the multipart request as the host receives it, the failures that become results, and the
metadata read; an in-cluster upload in a child interpreter through the recording proxy."""

import logging
import os

import pytest
import requests

import norvanecore.app_host_gateway as ag
from norvanecore.core_spec import OPResultErrorCode
from cluster_child import cluster_run, reported
from fake_clock import raise_at
from peers.hosting import Reply

API = "/apps/sales/api/v3/"
PING = "nvx_sys_task=ping"
UPLOAD = "nvx_sys_task=upload&nvx_sys_params=3"
TOKEN = "tok-\u00e9-secret"
CATCH_ALL = "Error happened while trying to upload app files."
NOT_READY = "App Deployment is not ready yet, waiting until it is ready."


@pytest.fixture
def clock(fake_clock):
    """The module's `time`: the clock moves only by the sleeps, which are recorded."""
    return fake_clock(ag)


@pytest.fixture
def app_dir(tmp_path):
    root = tmp_path / "app"
    (root / "pages" / ".cache").mkdir(parents=True)
    (root / ".git").mkdir()
    (root / "main.py").write_bytes(b"print('hi')\n")
    (root / "pages" / "data.bin").write_bytes(bytes(range(256)))
    (root / "pages" / ".cache" / "x").write_bytes(b"hidden folder")
    (root / ".git" / "config").write_bytes(b"hidden folder")
    (root / ".env").write_bytes(b"hidden file")
    (root / "pages" / ".secret").write_bytes(b"hidden file")
    return root


def upload(hosting, folder, **changes):
    args = dict(
        host_url=hosting.url, token=TOKEN, prefix="apps", app_id=42, app_name="sales", version="3", app_dir=str(folder)
    )
    args.update(changes)
    return ag.AppHostGateway().upload_app_files(**args)


def texts(logs, level=None):
    return [r.getMessage() for r in logs.records if level is None or r.levelno == level]


def ready(hosting, *pings, uploads=(Reply(200, "stored"),)):
    hosting.script("GET", API, *(pings or (Reply(200),)), query=PING)
    hosting.script("POST", API, *uploads, query=UPLOAD)


# --- readiness ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "failures, notices_at",
    [
        (0, []),
        (11, []),
        (12, [12]),  # the counter is tested before it is raised: 11 > 10 at the 12th failed ping
        (23, [12, 23]),  # then it restarts at 0: every 11th failed ping after the 12th
    ],
)
def test_the_wait_pings_until_ready_with_notices_at_the_right_polls(
    hosting, clock, app_dir, core_logs, failures, notices_at
):
    ready(hosting, *[Reply(503, "booting")] * failures, Reply(200))
    info, result = upload(hosting, app_dir)
    assert result.success and isinstance(info, ag.AppHostUrlInfo) and info.ui_url == hosting.url + "/apps/sales/v3/"
    assert len(hosting.requests_to(API, PING)) == failures + 1
    assert clock.sleeps == [5] + [2] * failures
    info_lines = texts(core_logs, logging.INFO)
    assert info_lines[0] == "Waiting for app deployment version to boot: " + info.ui_url
    assert info_lines.count(NOT_READY) == (1 if failures else 0)
    # A poll's time is taken at its start; the n-th failed ping's poll started 2 * (n - 1) seconds in.
    assert [t for t in info_lines if t.startswith("App deployment version did not get ready")] == [
        f"App deployment version did not get ready in {2 * (n - 1)} seconds. Status 503: booting.\n"
        "Will timeout in 10 minutes."
        for n in notices_at
    ]
    debug_lines = texts(core_logs, logging.DEBUG)
    assert debug_lines.count(f"Ping failed: 503 - booting to {info.ping_url}") == failures
    assert "App deployment version is ready: " + info.ui_url in debug_lines


def test_a_version_that_never_gets_ready_ends_after_the_first_poll_begun_at_the_budget(hosting, clock, app_dir):
    ready(hosting, Reply(503, "booting"))
    info, result = upload(hosting, app_dir)
    # Polls begin at 0, 2, ..., 600 seconds; the one at 600 still pings and pauses.
    assert info is None and len(hosting.requests_to(API, PING)) == 301
    assert clock.sleeps == [5] + [2] * 301 and not hosting.requests_to(API, UPLOAD)
    timeout = f"Timeout: App host ({hosting.url}/apps/sales/v3/)did not get ready "
    line = "ConnectionError occurred: " + timeout
    assert result.error and result.msg == CATCH_ALL + "\n\n" + line
    assert result.details.startswith(line + "\n\n") and result.details.endswith("ConnectionError: " + timeout + "\n")


def test_a_changed_budget_is_read_from_core_spec(hosting, clock, app_dir, monkeypatch):
    monkeypatch.setattr(ag.CoreSpec, "APP_UPLOAD_MAX_WAIT_FOR_READY_MIN", 0.1)  # 6 seconds: polls at 0, 2, 4, 6
    ready(hosting, Reply(503))
    assert upload(hosting, app_dir)[1].error and len(hosting.requests_to(API, PING)) == 4


class FlakyRecord(ag.AppHostUrlInfo):
    """A record whose first `refusals` ping URLs (or upload URLs) point at a port that refuses connections."""

    def __init__(self, *args, refused, refusals, which):
        super().__init__(*args)
        self._refused, self._left, self._which = refused, refusals, which

    def _url(self, name, real):
        if self._which == name and self._left:
            self._left -= 1
            return real.replace(self.internal_api_url.split("/apps/")[0], self._refused)
        return real

    @property
    def ping_url(self):
        return self._url("ping", super().ping_url)

    @property
    def upload_url(self):
        return self._url("upload", super().upload_url)


def flaky_gateway(monkeypatch, hosting, refusals, which):
    real = ag.AppHostUrlResolver.resolve

    def resolve(self, **kw):
        r = real(self, **kw)
        return FlakyRecord(
            r.internal_api_url,
            r.ui_url,
            r.version,
            r.in_cluster,
            refused=hosting.refused.url,
            refusals=refusals,
            which=which,
        )

    monkeypatch.setattr(ag.AppHostUrlResolver, "resolve", resolve)


def test_a_refused_ping_is_followed_at_once_by_the_next_poll(hosting, clock, app_dir, core_logs, monkeypatch):
    flaky_gateway(monkeypatch, hosting, 11, "ping")
    ready(hosting, *[Reply(503)] * 11, Reply(200))
    info, result = upload(hosting, app_dir)
    assert result.success and len(hosting.requests_to(API, PING)) == 12
    assert clock.sleeps == [5] + [2] * 11  # no pause after a transport failure, one after each 503
    failures = [
        r
        for r in core_logs.records
        if r.getMessage() == "Exception occurred while waiting for app deployment to be ready. Will continue trying"
    ]
    assert len(failures) == 11 and all(r.levelno == logging.DEBUG and r.exc_info for r in failures)
    assert issubclass(failures[0].exc_info[0], requests.ConnectionError)
    # The refused polls move neither the notices nor the counter: 11 failed pings give no progress notice.
    assert texts(core_logs).count(NOT_READY) == 1
    assert not [t for t in texts(core_logs) if t.startswith("App deployment version did not get ready")]


@pytest.mark.parametrize(
    "at_sleep, outcome",
    [
        (3, "poll"),  # the pause after the second failed ping: inside a poll
        (1, "catch-all"),  # the initial pause: outside the polls
    ],
)
def test_the_users_interrupt(hosting, clock, app_dir, core_logs, at_sleep, outcome):
    clock.on_sleep = raise_at(at_sleep, KeyboardInterrupt)
    ready(hosting, Reply(503))
    info, result = upload(hosting, app_dir)
    assert info is None and result.error and not hosting.requests_to(API, UPLOAD)
    if outcome == "poll":
        assert (result.msg, result.details) == ("Interruption requested, stopping.", None)
        assert "Interruption requested, stopping." in texts(core_logs, logging.INFO)
        assert len(hosting.requests_to(API, PING)) == 2
    else:
        assert result.msg.startswith(CATCH_ALL + "\n\nKeyboardInterrupt occurred")
        assert not hosting.requests_to(API, PING)


@pytest.mark.parametrize("exit_request", [SystemExit(3), GeneratorExit()])
@pytest.mark.parametrize("at_sleep", [1, 2])
def test_exit_requests_pass_through_both_handlers(hosting, clock, app_dir, exit_request, at_sleep):
    clock.on_sleep = raise_at(at_sleep, exit_request)
    ready(hosting, Reply(503))
    with pytest.raises(type(exit_request)):
        upload(hosting, app_dir)


# --- the upload --------------------------------------------------------------------------------------------------


def test_the_folder_reaches_the_host_as_one_multipart_request(hosting, clock, app_dir, every_log):
    ready(hosting)
    info, result = upload(hosting, app_dir)
    assert result.success
    (post,) = hosting.requests_to(API, UPLOAD)
    assert post.header("Authorization") == "Bearer " + TOKEN
    assert post.header("Content-Type").startswith("multipart/form-data; boundary=") and not post.proxy
    expected = [
        os.path.relpath(os.path.join(root, f), app_dir)
        for root, dirs, files in os.walk(app_dir)
        if "/." not in root[len(str(app_dir)) :]
        for f in files
        if not f.startswith(".")
    ]
    assert sorted(expected) == ["main.py", os.path.join("pages", "data.bin")]
    assert [(p.name, p.filename) for p in post.parts] == [(rel, rel) for rel in expected]
    assert [p.data for p in post.parts] == [(app_dir / rel).read_bytes() for rel in expected]
    assert TOKEN not in "\n".join(r.getMessage() for r in every_log.records)


@pytest.mark.parametrize("token", ["s3cr3t-tok\n", "s3cr3t-tok\r\nX-Injected: 1"])
def test_a_token_no_header_can_carry_is_neither_logged_nor_returned(hosting, clock, app_dir, every_log, token):
    ready(hosting)
    info, result = upload(hosting, app_dir, token=token)
    assert info is None and not hosting.requests_to(API, UPLOAD)
    assert (
        result.msg == CATCH_ALL + "\n\nInvalidHeader occurred: Invalid header 'Authorization' (its value is not shown)"
    )
    assert "s3cr3t" not in result.details
    # Every record of every logger, tracebacks included.
    assert CATCH_ALL in every_log.text and "s3cr3t" not in every_log.text


def test_the_folder_walk_skips_dot_names_and_keeps_relative_paths(app_dir, core_logs):
    files = ag.AppHostGateway()._create_uploading_files_dict(str(app_dir))
    assert dict(files) == {
        "main.py": str(app_dir / "main.py"),
        os.path.join("pages", "data.bin"): str(app_dir / "pages" / "data.bin"),
    }
    assert "files_dict: " + str(files) in texts(core_logs, logging.DEBUG)


@pytest.mark.parametrize("folder", ["missing", "empty"])
def test_a_folder_without_files_posts_no_part(hosting, clock, tmp_path, folder):
    (tmp_path / "empty" / ".hidden").mkdir(parents=True)
    ready(hosting)
    assert upload(hosting, tmp_path / folder)[1].success
    (post,) = hosting.requests_to(API, UPLOAD)
    assert not post.parts and post.body == b""


@pytest.mark.parametrize(
    "statuses, posts, sleeps, success",
    [
        ([200], 1, [5], True),
        ([404, 200], 2, [5, 2], True),
        ([404, 404, 404], 3, [5, 2, 2, 2], False),  # a pause after the last attempt too
        ([404, 500], 2, [5, 2], False),
        ([500], 1, [5], False),  # only 404 is tried again
        ([400], 1, [5], False),
        ([302], 1, [5], True),  # OK unless 400-599 (the fake sends no Location)
    ],
)
def test_upload_attempts(hosting, clock, app_dir, core_logs, statuses, posts, sleeps, success):
    ready(hosting, uploads=[Reply(s, f"answer {i}") for i, s in enumerate(statuses)])
    info, result = upload(hosting, app_dir)
    assert len(hosting.requests_to(API, UPLOAD)) == posts and clock.sleeps == sleeps
    assert [t for t in texts(core_logs, logging.DEBUG) if t.startswith("App upload attempt: ")] == [
        f"App upload attempt: {n}" for n in range(1, posts + 1)
    ]
    if success:
        assert result.success and info is not None and "Completed uploading app files" in texts(core_logs)
        return
    last = statuses[posts - 1]
    assert info is None and result.error
    assert (result.msg, result.details) == (
        "Error occurred while uploading app files.",
        f"Status: {last} Response: answer {posts - 1}",
    )
    assert texts(core_logs, logging.DEBUG).count(
        "App Upload status got status: 404. Sleeping 2 secs before retry"
    ) == statuses[:posts].count(404)
    errors = texts(core_logs, logging.ERROR)
    if last == 404:
        assert errors == []
    else:
        assert errors == [
            f" msg: Error occurred while uploading app files., details: Status: {last} Response: answer {posts - 1}"
        ]


def test_a_refused_upload_is_not_tried_again(hosting, clock, app_dir, monkeypatch):
    flaky_gateway(monkeypatch, hosting, 3, "upload")
    ready(hosting)
    info, result = upload(hosting, app_dir)
    assert info is None and result.msg.startswith(CATCH_ALL + "\n\nConnectionError occurred: ")
    assert not hosting.requests_to(API, UPLOAD) and clock.sleeps == [5]


@pytest.mark.parametrize(
    "changes, line, pinged",
    [
        ({"app_dir": ""}, "AssertionError occurred: app_dir must be provided", True),
        ({"app_dir": None}, "AssertionError occurred: app_dir must be provided", True),
        ({"token": None}, "AssertionError occurred", False),
        ({"version": 3}, "TypeError occurred", False),  # the version info refuses a number
    ],
)
def test_failures_before_the_upload_become_the_catch_all_result(
    hosting, clock, core_logs, app_dir, changes, line, pinged
):
    ready(hosting)
    info, result = upload(hosting, app_dir, **changes)
    assert info is None and result.error and result.msg.startswith(CATCH_ALL + "\n\n" + line)
    assert bool(hosting.requests_to(API, PING)) == pinged and not hosting.requests_to(API, UPLOAD)
    (record,) = [r for r in core_logs.records if r.levelno == logging.ERROR]
    assert record.getMessage() == CATCH_ALL and record.exc_info


def test_an_unreadable_file_becomes_the_catch_all_result(hosting, clock, app_dir, monkeypatch):
    monkeypatch.setattr(
        ag.AppHostGateway, "_create_uploading_files_dict", lambda self, d: {"gone.txt": str(app_dir / "gone.txt")}
    )
    ready(hosting)
    info, result = upload(hosting, app_dir)
    assert result.msg.startswith(CATCH_ALL + "\n\nFileNotFoundError occurred: ") and not hosting.requests_to(
        API, UPLOAD
    )


def test_a_file_name_that_is_not_utf8_ends_as_an_error_result(hosting, clock, tmp_path):
    folder = tmp_path / "app"
    folder.mkdir()
    with open(os.path.join(os.fsencode(folder), b"caf\xff.txt"), "wb") as f:  # the name os gives as "caf\udcff.txt"
        f.write(b"1")
    ready(hosting)
    info, result = upload(hosting, folder)
    assert info is None and result.msg.startswith(CATCH_ALL + "\n\nUnicodeEncodeError occurred: ")
    assert not hosting.requests_to(API, UPLOAD)


def test_each_call_carries_the_settings_read_once_and_its_fixed_time_out(hosting, clock, app_dir, monkeypatch):
    settings, sent = [], []

    class Settings:
        def get_requests_proxy_settings(self):
            settings.append(1)
            return None, False

    def spy(method, url, **kw):  # the real requests underneath
        sent.append((method, url.rsplit("?", 1)[-1], kw["timeout"], kw.get("proxies"), kw["verify"]))
        return real(method, url, **kw)

    real = requests.request
    monkeypatch.setattr(requests, "request", spy)
    monkeypatch.setattr(ag, "core_settings_glbl", Settings())
    ready(hosting, Reply(503), Reply(200), uploads=[Reply(404), Reply(200)])
    hosting.script("GET", API, Reply(200, {}), query="nvx_sys_task=meta")
    assert upload(hosting, app_dir)[1].success and len(settings) == 1
    assert ag.AppHostGateway().get_app_config(hosting.url + API)[2].success and len(settings) == 2
    assert sent == [("GET", PING, (3.0, 3.0), None, False)] * 2 + [("POST", UPLOAD, (60.0, 60.0), None, False)] * 2 + [
        ("GET", "nvx_sys_task=meta", (5.0, 5.0), None, False)
    ]


def test_the_header_map():
    assert ag.AppHostGateway._get_header_dict("") == {"Authorization": "Bearer "}
    assert ag.AppHostGateway._get_header_dict(5) == {"Authorization": "Bearer 5"}
    with pytest.raises(AssertionError):
        ag.AppHostGateway._get_header_dict(None)


# --- the metadata read -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "given, query",
    [
        (API, "nvx_sys_task=meta"),
        (API + "?nvx_sys_task=meta", "nvx_sys_task=meta"),  # not doubled
        (API + "?a=1", "a=1?nvx_sys_task=meta"),  # another query still gets it appended
    ],
)
def test_metadata_is_read_from_the_meta_url(hosting, given, query):
    hosting.script("GET", API, Reply(200, {"app_id": 7}, headers=[("X-Nvx-App", "sales")]), query=query)
    headers, meta, result = ag.AppHostGateway().get_app_config(hosting.url + given)
    assert result.success and meta == {"app_id": 7} and headers["x-nvx-app"] == "sales"
    (get,) = hosting.requests
    assert (get.method, get.query, get.body, get.header("Authorization")) == ("GET", query, b"", None)


@pytest.mark.parametrize(
    "status, body, code, msg_tail, details",
    [
        (401, {"msg": "denied", "details": "no token"}, "UNAUTHORIZED_OPERATION", "\ndenied", "no token"),
        (403, {"msg": "denied", "details": "no token"}, "UNKNOWN", "\ndenied", "no token"),
        (404, {"other": 1}, "UNKNOWN", "", '{"other": 1}'),
    ],
)
def test_an_error_answer_becomes_the_converted_result(hosting, status, body, code, msg_tail, details):
    hosting.script("GET", API, Reply(status, body, headers=[("X-Nvx-App", "sales")]))
    headers, meta, result = ag.AppHostGateway().get_app_config(hosting.url + API)
    assert meta is None and headers["X-NVX-APP"] == "sales" and result.error
    assert result.error_code == getattr(OPResultErrorCode, code)
    assert result.msg == f"Could not read app metadata from {hosting.url}{API}?nvx_sys_task=meta{msg_tail}"
    assert result.details == details


def test_a_page_that_is_not_json_takes_the_connection_error_text(hosting):
    hosting.script("GET", API, Reply(502, "<html>bad gateway</html>"))
    result = ag.AppHostGateway().get_app_config(hosting.url + API)[2]
    assert (result.msg, result.details) == ("Connection error 502", "<html>bad gateway</html>")


def test_metadata_failures_propagate(hosting):
    gateway = ag.AppHostGateway()
    for empty in ("", None):
        with pytest.raises(AssertionError, match="Must provide API url"):
            gateway.get_app_config(empty)
    assert hosting.requests == []
    hosting.script("GET", API, Reply(200, "not json"))
    with pytest.raises(ValueError):
        gateway.get_app_config(hosting.url + API)
    with pytest.raises(requests.ConnectionError):
        gateway.get_app_config(hosting.refused.url + API)


# --- through the settings' proxy, in and out of the cluster --------------------------------------------------------

CHILD = """
    import types
    import norvanecore.app_host_gateway as ag
    ag.time = types.SimpleNamespace(time=lambda: 0.0, sleep=lambda seconds: None)
    info, result = ag.AppHostGateway().upload_app_files(
        host_url={host_url!r}, token="t", prefix="apps", app_id=42, app_name="sales", version="3", app_dir={app_dir!r})
    report([result.msgs, info and [info.internal_api_url, info.ui_url, info.api_url, info.in_cluster]])
"""


@pytest.mark.parametrize("in_cluster", [True, False])
def test_an_upload_through_the_settings_proxy(hosting, run_python, app_dir, in_cluster):
    ready(hosting)
    host_url = "https://apps.example.com" if in_cluster else hosting.url
    code = CHILD.format(host_url=host_url, app_dir=str(app_dir))
    run = cluster_run(
        run_python,
        hosting.proxy.port,
        code,
        hosts="apps.example.com",
        namespace="team-ns",
        env=None if in_cluster else {"KUBERNETES_SERVICE_HOST": None},
    ).check()
    ((msgs, (internal, ui, api, flag)),) = reported(run)
    base = "http://nvx-svc-apphost-api-42-v3.team-ns.svc.cluster.local:8000" if in_cluster else hosting.url
    assert msgs == "" and (internal, flag) == (base + API, in_cluster)
    assert (ui, api) == (host_url + "/apps/sales/v3/", host_url + API)  # what users see stays external
    assert [r.target for r in hosting.proxy.requests] == [base + API + "?" + PING, base + API + "?" + UPLOAD]
    (post,) = hosting.requests_to(API, UPLOAD)
    assert post.proxy and post.target == base + API + "?" + UPLOAD
    assert sorted(p.name for p in post.parts) == ["main.py", os.path.join("pages", "data.bin")]
