"""Websocket gateway benchmarks: framing a 64 MiB text body into an in-memory connection against
lz4.frame.compress plus concatenation, parsing a compressed 64 MiB reply against lz4.frame.decompress,
and a 256 MiB upload to the fake worker in MB/s.
Run: .venv/bin/python bench/bench_webs_gateway.py
"""

import os
import sys
import tempfile

import lz4.frame

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from bench_framing import csv_text  # noqa: E402
from norvanecore.api_def import PingRequest  # noqa: E402
from norvanecore.cloud_spec import LocalCloudMachine  # noqa: E402
from norvanecore.webs_format import APIFooter  # noqa: E402
from norvanecore.webs_gateway import WebSocketClient  # noqa: E402
from timing import best_of  # noqa: E402

MiB = 1 << 20
FOOTER = {"IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"}


class Memory:
    """An open connection held in memory: keeps the last frame sent, replies with a given frame."""

    def __init__(self, reply=None):
        self.headers = {}
        self.connected = True
        self.reply = reply
        self.last = None

    def send(self, payload, opcode):
        self.last = payload

    def recv_data(self):
        return 2, self.reply

    def close(self):
        self.connected = False


def client_on(connection):
    node = LocalCloudMachine(dns_address="127.0.0.1")
    node.port = 50000
    c = WebSocketClient(node)
    c.webs = connection
    return c


def ratio_line(label, ours, raw):
    print(f"{label:<44} {ours * 1e3:9.1f} ms   raw lz4 {raw * 1e3:9.1f} ms   speed {raw / ours:5.2f} of raw")


def framing(body):
    c = client_on(Memory())

    def raw():
        return lz4.frame.compress(body.encode()) + APIFooter.generate(FOOTER).encode()

    ratio_line("frame 64 MiB text (_send_message)", best_of(lambda: c._send_message(body)), best_of(raw))


def parsing(body):
    frame = bytes(lz4.frame.compress(body.encode())) + APIFooter.generate(FOOTER).encode()
    packed_end = len(frame) - len(APIFooter.generate(FOOTER))
    c = client_on(Memory(frame))

    def ours():
        got, _, _ = c._api_primitive(PingRequest(), reconnect=False)
        assert len(got) == len(body)

    def raw():
        return lz4.frame.decompress(memoryview(frame)[:packed_end]).decode()

    ratio_line("parse compressed 64 MiB reply (_api_primitive)", best_of(ours), best_of(raw))


def upload(size):
    import time

    from peers.worker import FakeWorker, free_port_above, serve_worker

    worker = FakeWorker()
    with tempfile.TemporaryDirectory() as folder:
        worker.disk = os.path.join(folder, "disk")
        port = free_port_above(50000)
        server = serve_worker(worker, port)
        source = os.path.join(folder, "big.csv")
        block = csv_text(16 * MiB).encode()
        with open(source, "wb") as f:
            for _ in range(size // len(block)):
                f.write(block)
        node = LocalCloudMachine(dns_address="127.0.0.1")
        node.port = 50000
        c = WebSocketClient(node, process_id=port - 50000)
        target = os.path.join(worker.disk, "in", "big.csv")
        start = time.perf_counter()
        c.api_upload_files([source], "/in", folder, skip_unmodified_files=False)
        c.api_stop_multipart_app_to_node()
        while not (os.path.exists(target) and os.path.getsize(target) == size):
            time.sleep(0.01)
        seconds = time.perf_counter() - start
        server.shutdown()
    print(f"{'upload 256 MiB to the fake worker':<44} {seconds:9.2f} s    {size / MiB / seconds:8.1f} MB/s")


if __name__ == "__main__":
    text = csv_text(64 * MiB)
    framing(text)
    parsing(text)
    upload(256 * MiB)
