"""Downloads killed or starved of disk in a child interpreter: the worker route, the gateway's own download and the
S3 route, each killed again and again at random moments by SIGINT, SIGTERM and SIGKILL, or run under an
RLIMIT_FSIZE below the file's size. After every kill each local copy is the one from before or the whole new
file; the next download of the same targets succeeds and leaves nothing beside them. Uploads killed the same way
never end their stream as done."""

import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import child_processes
from child_processes import PROBE, hears

BIG = os.urandom(1 << 20)
PREVIOUS = b"previous copy"

# The child: a K8s worker record on the fake worker's TLS port (or S3 on moto), then one download per loop.
CHILD = """
import os, resource, sys, types
from norvanecore.core_settings import core_settings_glbl
core_settings_glbl.network__bypass_ssl_verification = True
from norvanecore.cloud_spec import K8sCloudMachine

class Tokens:
    def get_access_token(self, token_validity_sec=None):
        return "tok-1"

node = K8sCloudMachine(None, "wk-1", None, "uuid-wk-1", "wk-one", "127.0.0.1", Tokens(), port={port})
target, route, size, fsize = {target!r}, {route!r}, {size}, {fsize}

def download():
    from norvanecore.webs_gateway import WebSocketClient
    if route == "gateway":
        client = WebSocketClient(node)
        try:
            client.api_download_files(["/w/out"], target, "/w/out", True, False)
        finally:
            client.disconnect()
    elif route == "upload":
        client = WebSocketClient(node)
        try:
            client.api_upload_files([os.path.join(target, "big.bin")], "/up", target, False, False)
            client.api_stop_multipart_app_to_node()
        finally:
            client.disconnect()
    elif route == "worker route":
        from norvanecore.file_transfer_route import NodeToLocalDatasetTransferRoute
        r = NodeToLocalDatasetTransferRoute(WebSocketClient(node), ["/w/out"], target, None, "/w/out", False)
        r.source_file_status_list = [types.SimpleNamespace(file_path="/w/out/big.bin", file_size=size,
                                                           file_epoch=1.0)]
        r.transfer()
    else:
        from norvanecore.api_base import LocalDatasetConnConf, S3ConnConf
        from norvanecore.file_transfer_route import CloudToLocalDatasetTransferRoute
        conf = S3ConnConf(**{conf!r})
        r = CloudToLocalDatasetTransferRoute(None, conf, LocalDatasetConnConf(), ["w/out/"], target, None, "w/out/",
                                             False)
        r.source_file_status_list = [types.SimpleNamespace(file_path="w/out/big.bin", file_size=size,
                                                           file_epoch=1.0)]
        r.transfer()

if fsize:
    resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    try:
        download()
    except Exception as e:
        print("failed:", type(e).__name__, e, *getattr(e, "__notes__", []), flush=True)
    else:
        print("succeeded", flush=True)
else:
    print("ready", flush=True)
    while True:
        download()
"""

ROUTES = ["gateway", "worker route", "S3 route"]


@pytest.fixture
def setup(worker, s3, tmp_path, monkeypatch):
    """setup(route, fsize=0) -> (child code, target folder): the worker and a bucket hold /w/out/big.bin."""
    local = worker.disk_path("/w/out/big.bin")
    os.makedirs(os.path.dirname(local), exist_ok=True)
    with open(local, "wb") as f:
        f.write(BIG)
    worker.part_size = 8192
    bucket = s3.make_bucket({"w/out/big.bin": BIG})
    target = tmp_path / "dl"
    target.mkdir()
    (target / "big.bin").write_bytes(PREVIOUS)

    def make(route, fsize=0):
        return CHILD.format(
            port=worker.tls_port,
            target=str(target),
            route=route,
            size=len(BIG),
            fsize=fsize,
            conf=s3.conn_conf_fields(bucket),
        ), target

    return make


def child_env():
    # A home of its own: the child turns certificate checks off in its settings file, which must not be this
    # session's (later tests in this worker read it).
    env = {k: v for k, v in os.environ.items() if not k.startswith("NVX_")}
    env["HOME"] = tempfile.mkdtemp(prefix="nvx-kill-home-")
    return env


def start(code, cwd):
    return child_processes.popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=child_env(),
        cwd=str(cwd),
        stdout=subprocess.PIPE,
        text=True,
    )


def test_the_child_hears_interrupts_whatever_the_worker_ignores_or_blocks(deaf_worker, tmp_path):
    report = start(PROBE, tmp_path).communicate(timeout=60)[0]
    assert hears(report) == [], report


def stop(proc, sig):
    """Sends `sig` until the child ends: a SIGINT that lands in a finaliser is ignored there, as Python ignores any
    error raised in one, so it is sent again, as a user presses Ctrl-C again (three times at most)."""
    try:
        for _ in range(3):
            proc.send_signal(sig)
            try:
                proc.wait(timeout=10)
                return
            except subprocess.TimeoutExpired:
                continue
        proc.kill()
        proc.wait()
        pytest.fail(f"the child outlived three {sig.name}s")
    finally:
        proc.stdout.close()


def assert_whole(target):
    """The target is the copy from before or the whole new file."""
    assert (target / "big.bin").read_bytes() in (PREVIOUS, BIG)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL], ids=lambda s: s.name)
@pytest.mark.parametrize("route", ROUTES)
def test_killed_downloads_leave_the_copy_whole_and_nothing_behind_the_next(setup, tmp_path, route, sig):
    code, target = setup(route)
    rng = random.Random(f"{route}-{sig}")
    for _ in range(5):
        proc = start(code, tmp_path)
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0.0, 0.15))
        finally:
            stop(proc, sig)
        assert proc.returncode != 0
        assert_whole(target)
    # The next download of the target removes what the killed ones left beside it.
    code_once, _ = setup(route, fsize=1 << 30)
    done = child_processes.run(
        [sys.executable, "-c", textwrap.dedent(code_once)],
        env=child_env(),
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.stdout.strip() == "succeeded", done.stdout + done.stderr
    assert os.listdir(target) == ["big.bin"] and (target / "big.bin").read_bytes() == BIG


@pytest.mark.parametrize("route", ROUTES)
def test_a_full_disk_is_a_named_failure_and_the_previous_copy_stays(setup, tmp_path, route):
    code, target = setup(route, fsize=len(BIG) // 2)
    done = child_processes.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=child_env(),
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.stdout.startswith("failed: "), done.stdout + done.stderr
    assert "File too large" in done.stdout
    if route != "S3 route":  # the SDK's own error names no key
        assert "download of /w/out/big.bin failed: the worker sent 524,288" in done.stdout
    assert os.listdir(target) == ["big.bin"] and (target / "big.bin").read_bytes() == PREVIOUS


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL], ids=lambda s: s.name)
def test_a_killed_upload_never_ends_its_stream_as_done(setup, worker, tmp_path, sig):
    # Only a stream whose every part went out is closed: the worker takes a closed stream's files as done.
    code, source = setup("upload")
    (source / "big.bin").write_bytes(BIG)
    rng = random.Random(f"upload-{sig}")
    for _ in range(5):
        proc = start(code, tmp_path)
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0.0, 0.15))
        finally:
            stop(proc, sig)
    for stream in worker.wait_uploads(len(worker.uploads)):
        sent = sum(size for footer, size in stream.frames if "NODE_PATH" in footer)
        assert stream.state in ("stopped", "aborted")
        if stream.state == "stopped":
            assert sent == len(BIG)
