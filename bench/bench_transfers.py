"""File transfer benchmarks: a 256 MiB upload and download (random bytes, then CSV text) through the fake worker
by LocalToWorkerFileTransferRoute and NodeToLocalDatasetTransferRoute in MB/s, each against a plain client loop
moving the same parts with the same framing and compression, once on websocket-client (the library under the
package's gateway) and once on websockets; the local-to-local copy against shutil.copy2; the unchanged-file
check over 100,000 files, the route's index against a scan per file.
The streams run in alternating rounds (route, then each plain loop); each row prints the median and the worst
of the per-round ratios (plain time / ours: above 1 is faster than the plain loop). The gateway writes its frames
through websocket-client's connection, each framed and masked by the package; websocket-client's loop sends
through the library's own send, which masks each frame in Python.
Run: .venv/bin/python bench/bench_transfers.py [rounds]
"""

import json
import os

# The fake worker, the routes and the plain loops share one process: OpenBLAS's idle threads (pandas is
# imported) spinning take no core from either side.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import shutil  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import lz4.frame  # noqa: E402
import websocket  # noqa: E402
from websockets.sync.client import connect  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from bench_framing import csv_text  # noqa: E402
from norvanecore.api_def import FileStatus  # noqa: E402
from norvanecore.cloud_spec import LocalCloudMachine  # noqa: E402
from norvanecore.core_settings import core_settings_glbl  # noqa: E402
from norvanecore.file_transfer_route import (
    LocalToLocalDatasetTransferRoute,  # noqa: E402
    LocalToWorkerFileTransferRoute,
    NodeToLocalDatasetTransferRoute,
)
from norvanecore.webs_gateway import WebSocketClient  # noqa: E402
from peers import framing  # noqa: E402
from peers.worker import AUTO_COMPRESS_SIZE, NO_BODY, FakeWorker, free_port_above, serve_worker  # noqa: E402
from timing import best_of  # noqa: E402

MiB = 1 << 20
SIZE = 256 * MiB
FILES = 100_000


class WebsocketClientLoop:
    """websocket-client's connection, as the gateway opens it, with the calls of websockets' one."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, http_no_proxy=["*"])

    def send(self, message):
        if isinstance(message, str):
            self.ws.send(message)
        else:
            self.ws.send_binary(message)

    def recv(self):
        return self.ws.recv()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.ws.close()


LIBRARIES = {
    "websocket-client": WebsocketClientLoop,
    "websockets": lambda url: connect(url, compression=None, max_size=None),
}


class Discard(list):
    """The fake worker's frame record, kept empty: 256 MiB of frames would otherwise stay in memory."""

    def append(self, item):
        pass


def write_source(path, kind):
    block = csv_text(16 * MiB).encode() if kind == "csv" else None
    with open(path, "wb") as f:
        for _ in range(SIZE // (16 * MiB)):
            f.write(block if block is not None else os.urandom(16 * MiB))
    os.utime(path, (1_700_000_000.25, 1_700_000_000.25))


class Bench:
    def __init__(self, folder):
        self.worker = FakeWorker()
        self.worker.disk = os.path.join(folder, "disk")
        os.makedirs(self.worker.disk)
        self.port = free_port_above(50000)
        self.server = serve_worker(self.worker, self.port)
        self.url = f"ws://127.0.0.1:{self.port}/w{self.port - 50000}/"
        self.chunk = core_settings_glbl.cloud__upload_chunk_mb * MiB

    def fresh(self):
        self.worker.reset()
        self.worker.frames = Discard()
        self.worker.part_size = self.chunk

    def client(self):
        node = LocalCloudMachine(dns_address="127.0.0.1")
        node.port = 50000
        return WebSocketClient(node, process_id=self.port - 50000)

    def until_stream_ends(self):
        [stream] = self.worker.wait_uploads(1, timeout=600)
        assert stream.state == "stopped", stream.state

    # --- upload -------------------------------------------------------------------------------
    def route_upload(self, source):
        self.fresh()
        route = LocalToWorkerFileTransferRoute(self.client(), [source], "/in", None, os.path.dirname(source), False)
        assert route.load_source_file_status().success
        start = time.perf_counter()
        route.transfer()
        self.until_stream_ends()
        return time.perf_counter() - start

    def plain_upload(self, source, library):
        self.fresh()
        epoch = os.stat(source).st_mtime
        start = time.perf_counter()
        with LIBRARIES[library](self.url) as ws:
            opening = json.dumps({"meta": {"meta_type": "Request", "meta_name": "UploadFiles"}})
            ws.send(framing.frame(opening, {"START_MULTI_PART_APP_TO_NODE": True}))
            ws.recv()
            with open(source, "rb") as f:
                first = True
                while chunk := f.read(self.chunk):
                    footer = {"NODE_PATH": "/in/" + os.path.basename(source)}
                    if not first:
                        footer["FILE_CHUNK"] = True
                    footer["FILE_MODIFIED_EPOCH"] = epoch
                    if len(chunk) > AUTO_COMPRESS_SIZE:
                        footer["COMPRESSION"] = "lz4"
                        chunk = lz4.frame.compress(chunk)
                    ws.send(framing.frame(chunk, footer))
                    first = False
            ws.send(framing.frame(NO_BODY, {"STOP_MULTI_PART_APP_TO_NODE": True}))
        self.until_stream_ends()
        return time.perf_counter() - start

    # --- download -----------------------------------------------------------------------------
    def route_download(self, target_dir):
        self.fresh()
        route = NodeToLocalDatasetTransferRoute(self.client(), ["/in"], target_dir, None, "/in", False)
        assert route.load_source_file_status().success and route.load_target_file_status().success
        start = time.perf_counter()
        route.transfer()
        return time.perf_counter() - start

    def plain_download(self, target_dir, library):
        self.fresh()
        start = time.perf_counter()
        request = json.dumps(
            {
                "meta": {"meta_type": "Request", "meta_name": "DownloadFiles"},
                "node_path_list": ["/in"],
                "recursive": True,
            }
        )
        out, epoch = None, None
        with LIBRARIES[library](self.url) as ws:
            ws.send(framing.frame(request, {"START_MULTI_PART_NODE_TO_APP": True}))
            while True:
                footer, body = framing.split(ws.recv())
                if footer.get("STOP_MULTI_PART_NODE_TO_APP"):
                    break
                if footer.get("COMPRESSION") == "lz4":
                    body = lz4.frame.decompress(body)
                if footer.get("FILE_CHUNK") is not True:
                    if out is not None:
                        out.close()
                    path = os.path.join(target_dir, footer["NODE_PATH"][len("/in/") :])
                    out = open(path, "wb")
                out.write(body)
                epoch = footer.get("FILE_MODIFIED_EPOCH")
        out.close()
        os.utime(path, (epoch, epoch))
        assert footer["OP_RESULT"] == "success"
        return time.perf_counter() - start


def alternating(rounds, runs: dict):
    """Each round runs every entry once, in turn; the seconds of each entry, round by round."""
    seconds: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(rounds):
        for name, run in runs.items():
            seconds[name].append(run())
    return seconds


def rate_line(label, seconds: dict):
    """Ours (the first entry) in MB/s, then each plain loop's rate and the ratio plain time / ours per round:
    the median and the worst."""
    ours, *plain = seconds
    print(f"{label:<40} {SIZE / MiB / statistics.median(seconds[ours]):7.1f} MB/s", end="")
    for library in plain:
        ratios = [p / o for o, p in zip(seconds[ours], seconds[library])]
        print(
            f"   {library} {SIZE / MiB / statistics.median(seconds[library]):7.1f} MB/s "
            f"(ratio median {statistics.median(ratios):4.2f}, worst {min(ratios):4.2f})",
            end="",
        )
    print()


def streams(folder, rounds):
    bench = Bench(folder)
    for kind in ("random", "csv"):
        source = os.path.join(folder, f"{kind}.bin")
        write_source(source, kind)
        runs = {"route": lambda: bench.route_upload(source)}
        runs.update({lib: (lambda lib=lib: bench.plain_upload(source, lib)) for lib in LIBRARIES})
        seconds = alternating(rounds, runs)
        uploaded = os.path.join(bench.worker.disk, "in", os.path.basename(source))
        assert os.path.getsize(uploaded) == SIZE
        rate_line(f"upload 256 MiB {kind} (LOCAL_TO_NODE)", seconds)

        down = os.path.join(folder, "down")

        def into_fresh(run, *args):
            shutil.rmtree(down, ignore_errors=True)
            os.makedirs(down)
            seconds = run(down, *args)
            assert os.path.getsize(os.path.join(down, os.path.basename(source))) == SIZE
            return seconds

        runs = {"route": lambda: into_fresh(bench.route_download)}
        runs.update({lib: (lambda lib=lib: into_fresh(bench.plain_download, lib)) for lib in LIBRARIES})
        rate_line(f"download 256 MiB {kind} (NODE_TO_LOCAL)", alternating(rounds, runs))
        os.remove(source)
        os.remove(uploaded)
    bench.server.shutdown()


def local_copy(folder):
    source_dir = os.path.join(folder, "src")
    os.makedirs(source_dir)
    source = os.path.join(source_dir, "data.bin")
    write_source(source, "random")
    target_dir = os.path.join(folder, "copy")

    def route():
        r = LocalToLocalDatasetTransferRoute([source], target_dir, None, source_dir + "/", False)
        r.load_source_file_status()
        r.load_target_file_status()
        r.transfer()

    os.makedirs(target_dir)
    ours = best_of(route, repeat=3)
    plain = best_of(lambda: shutil.copy2(source, os.path.join(folder, "plain.bin")), repeat=3)
    assert os.path.getsize(os.path.join(target_dir, "data.bin")) == SIZE
    print(
        f"{'copy 256 MiB (LOCAL_TO_LOCAL)':<40} {SIZE / MiB / ours:7.1f} MB/s   shutil.copy2 "
        f"{SIZE / MiB / plain:7.1f} MB/s (ratio {plain / ours:4.2f})"
    )


def unchanged_check():
    sources = [FileStatus(file_path=f"/src/d{i % 100}/f{i}.csv", file_size=i, file_epoch=1e9 + i) for i in range(FILES)]
    # The target lists its files in another order, so that each file's first match lies anywhere.
    targets = [
        FileStatus(file_path=f"/tgt/d{i % 100}/f{i}.csv", file_size=i, file_epoch=1e9 + i)
        for i in reversed(range(FILES))
    ]
    route = LocalToLocalDatasetTransferRoute([], "/tgt", None, "/src/", True)
    route.source_file_status_list = sources
    route.target_file_status_list = targets

    def scan(count):
        for s in sources[:count]:
            target = os.path.join("/tgt", s.file_path.replace("/src/", "", 1))
            found = next((t for t in targets if t.file_path == target), None)
            assert found is not None and found.file_size == s.file_size and abs(found.file_epoch - s.file_epoch) < 1e-4

    ours = best_of(route.transfer, repeat=3)
    sample = 1000
    scanned = best_of(lambda: scan(sample), repeat=1) * (FILES / sample)
    print(
        f"{'unchanged check, 100,000 files (route)':<40} {ours * 1e3:7.1f} ms   scan per file "
        f"{scanned:8.1f} s (from {sample:,} lookups)   speed {scanned / ours:8.0f} of scan"
    )


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        streams(folder, int(sys.argv[1]) if len(sys.argv) > 1 else 5)
    with tempfile.TemporaryDirectory() as folder:
        local_copy(folder)
    unchanged_check()
