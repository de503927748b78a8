"""Transfers under a worker's faults, every mode against every route that meets it: the manager's worker download
and the gateway's own download (the API hub's is that one on a process of its own) against each way a download
stream can go wrong, the manager's two uploads through a worker and the gateway's upload (the API hub's, likewise)
against each way a worker can fail to keep what it accepted. Each
run asserts the failure is reported and names the file, every local copy is either the one before or the
worker's whole file, and a clean run afterwards succeeds and leaves nothing beside its targets."""

import os

import pytest

from norvanecore.api_base import LocalDatasetConnConf, WorkerFileConnConf
from norvanecore.file_transfer_desk import FileTransferDef, FileTransferManager
from peers.worker import DOWNLOAD_FAULTS, UPLOAD_FAULTS
from process_helpers import hub  # noqa: F401  (api_hub_glbl on its own cloud manager, its refills joined)

BIG = bytes(range(256)) * 40  # 10,240 bytes: three parts of 4,096 bytes or less
SMALL = b"id,v\n" + b"1,2\n" * 20
WORKER_FILES = {"/w/out/big.bin": BIG, "/w/out/small.csv": SMALL}
PREVIOUS = {"big.bin": b"previous big", "small.csv": b"previous small"}


class Tokens:
    def get_access_token(self, token_validity_sec=None):
        return "tok-1"


@pytest.fixture
def node(worker, hub, monkeypatch):
    """A Kubernetes worker record on the fake worker's TLS port; clients time out after 2 s of silence."""
    from norvanecore.cloud_spec import K8sCloudMachine
    from norvanecore.core_settings import core_settings_glbl
    from norvanecore.core_spec import CoreSpec

    monkeypatch.setattr(core_settings_glbl, "network__bypass_ssl_verification", True)
    monkeypatch.setattr(CoreSpec, "API_DEFAULT_TIMEOUT_SEC", 2)
    return K8sCloudMachine(None, "wk-1", None, "uuid-wk-1", "wk-one", "127.0.0.1", Tokens(), port=worker.tls_port)


def failure_text(e_or_result):
    """What a user reads of a failure: an error result's message, or an exception's text and notes."""
    if isinstance(e_or_result, BaseException):
        return "\n".join([f"{type(e_or_result).__name__}: {e_or_result}", *getattr(e_or_result, "__notes__", [])])
    return e_or_result.msg


def manager_download(node, target):
    d = FileTransferDef(WorkerFileConnConf(), node, LocalDatasetConnConf(), None, ["/w/out"], str(target), "/w/out")
    result = FileTransferManager(d).transfer()
    return None if result.success else failure_text(result)


def gateway_download(node, target):
    from norvanecore.webs_gateway import WebSocketClient

    client = WebSocketClient(node, client_timeout_sec=2)
    try:
        client.api_download_files(["/w/out"], str(target), "/w/out", True)
    except Exception as e:  # the failure under test
        return failure_text(e)
    finally:
        client.disconnect()
    return None


DOWNLOADS = {"manager": manager_download, "gateway": gateway_download}

# What each fault's failure says, besides the file it names.
DOWNLOAD_WORDS = {
    "close": "Connection",
    "short": "the worker sent 9,216 of 10,240 bytes",
    "lost": "the worker sent 6,144 of 10,240 bytes",
    "empty_end": "without its end mark",
    "no_result": "without a result",
    "silence": "timed out",
    "text": "a part as str, not as bytes",
    "bad_compression": "Unknown compression of a message from the worker: 'zstd'",
    "trailing": "bytes follow its compressed body",
    "error_result": "Cloud not download files. disk read error",
}


@pytest.fixture
def worker_files(worker):
    for path, data in WORKER_FILES.items():
        local = worker.disk_path(path)
        os.makedirs(os.path.dirname(local), exist_ok=True)
        with open(local, "wb") as f:
            f.write(data)
    worker.part_size = 4096


def assert_each_copy_whole(target):
    """Every local file is the copy from before or the worker's whole file; nothing else is in the folder."""
    assert sorted(os.listdir(target)) == sorted(PREVIOUS)
    for name, before in PREVIOUS.items():
        assert (target / name).read_bytes() in (before, WORKER_FILES["/w/out/" + name]), name


@pytest.mark.parametrize("fault", [*DOWNLOAD_FAULTS, "error_result"])
@pytest.mark.parametrize("route", list(DOWNLOADS))
def test_a_faulty_download_stream_is_a_named_failure_and_the_previous_copy_stays(
    node, worker, worker_files, tmp_path, route, fault
):
    target = tmp_path / "dl"
    target.mkdir()
    for name, data in PREVIOUS.items():
        (target / name).write_bytes(data)
    if fault == "error_result":
        worker.download_result = ("error", "disk read error")
    else:
        worker.download_fault = fault

    text = DOWNLOADS[route](node, target)

    assert text is not None, "reported as a success"
    assert DOWNLOAD_WORDS[fault] in text
    assert "download of /w/out/" in text
    assert_each_copy_whole(target)

    worker.download_fault, worker.download_result = None, ("success", None)
    assert DOWNLOADS[route](node, target) is None
    assert sorted(os.listdir(target)) == sorted(PREVIOUS)
    for name in PREVIOUS:
        assert (target / name).read_bytes() == WORKER_FILES["/w/out/" + name]


# --- uploads ---------------------------------------------------------------------------------------


def manager_upload(node, source, s3_conf, s3):
    d = FileTransferDef(LocalDatasetConnConf(), None, WorkerFileConnConf(), node, [str(source)], "/up", str(source))
    result = FileTransferManager(d).transfer()
    return None if result.success else failure_text(result)


def manager_cloud_upload(node, source, s3_conf, s3):
    bucket = s3.make_bucket({})
    d = FileTransferDef(LocalDatasetConnConf(), None, s3_conf(bucket), node, [str(source)], "exports", str(source))
    result = FileTransferManager(d).transfer()
    return None if result.success else failure_text(result)


def gateway_upload(node, source, s3_conf, s3):
    from norvanecore.webs_gateway import WebSocketClient

    client = WebSocketClient(node, client_timeout_sec=2)
    try:
        client.api_upload_files([str(source)], "/up", str(source))
        client.api_stop_multipart_app_to_node()
    except Exception as e:  # the failure under test
        return failure_text(e)
    finally:
        client.disconnect()
    return None


UPLOADS = {"manager to worker": manager_upload, "manager to cloud": manager_cloud_upload, "gateway": gateway_upload}
UPLOAD_WORDS = {"refuse": "No space left on device", "silence": "timed out", "close": "Connection"}


@pytest.mark.parametrize("fault", UPLOAD_FAULTS)
@pytest.mark.parametrize("route", list(UPLOADS))
def test_an_upload_the_worker_does_not_keep_is_a_named_failure(node, worker, tmp_path, s3, s3_conf, route, fault):
    source = tmp_path / "src"
    source.mkdir()
    (source / "a.csv").write_bytes(SMALL)
    worker.upload_fault = fault

    text = UPLOADS[route](node, source, s3_conf, s3)

    assert text is not None, "reported as a success"
    assert UPLOAD_WORDS[fault] in text
    assert f"upload of {source / 'a.csv'} failed" in text

    worker.upload_fault = None
    assert UPLOADS[route](node, source, s3_conf, s3) is None
