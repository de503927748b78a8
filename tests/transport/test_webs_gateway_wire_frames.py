"""Frames on the wire of the gateway's websocket-client connection: each message leaves as the frame the
library's own send makes (the same bytes for the same mask), masked with a fresh key, whole at the fake
worker; a closed connection and Ctrl-C during a send end as they do with the library's send."""

import os
import signal
import struct
import threading

import pytest
import websocket

from peers.wire_client import request


class Recording:
    """The connection's socket, keeping every byte written to it."""

    def __init__(self, sock):
        self._sock = sock
        self.written = bytearray()

    def send(self, data):
        n = self._sock.send(data)
        self.written += memoryview(data)[:n]
        return n

    def __getattr__(self, name):
        return getattr(self._sock, name)


def frames_of(wire: bytes):
    """(first byte, the length as its field holds it, mask, unmasked payload) of each client frame."""
    frames, at = [], 0
    while at < len(wire):
        first, second = wire[at], wire[at + 1]
        assert second & 0x80, "a client frame is masked"
        length, at = second & 0x7F, at + 2
        if length == 126:
            (length,), at = struct.unpack("!H", wire[at : at + 2]), at + 2
            assert length >= 126, "the shortest length form"
        elif length == 127:
            (length,), at = struct.unpack("!Q", wire[at : at + 8]), at + 8
            assert length >= 65536, "the shortest length form"
        mask, at = wire[at : at + 4], at + 4
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(wire[at : at + min(length, 64)]))
        if length > 64:  # the rest at the speed of integers
            rest = wire[at + 64 : at + length]
            key = int.from_bytes(bytes(mask[i % 4] for i in range(64, 64 + len(rest))), "big")
            body += (int.from_bytes(rest, "big") ^ key).to_bytes(len(rest), "big")
        frames.append((first, length, mask, body))
        at += length
    return frames


SIZES = [0, 1, 125, 126, 127, 65535, 65536, 65537, 3 * 1024 * 1024 + 5]
BODIES = [os.urandom(n) for n in SIZES] + [bytearray(b"\x00\xff" * 70000), "h\u00e9 \u4e2d\U0001f600" * 30000, ""]
IDS = [f"bytes-{n}" for n in SIZES] + ["bytearray", "text", "empty-text"]


@pytest.fixture
def recorded(client):
    client.connect()
    client.webs.sock = Recording(client.webs.sock)
    return client


def library_frame(body, key):
    """The frame websocket-client's own send writes for this message with this mask."""
    frame = websocket.ABNF.create_frame(body, 1 if isinstance(body, str) else 2)
    frame.get_mask_key = lambda n: key
    return frame.format()


def test_each_frame_is_the_librarys_own_for_the_same_mask(recorded, worker, monkeypatch):
    keys = [bytes([i, 255 - i, 7 * i % 256, 0x5A]) for i in range(len(BODIES))]
    expected = b"".join(library_frame(body, key) for body, key in zip(BODIES, keys))
    given = iter(keys)
    monkeypatch.setattr(os, "urandom", lambda n: next(given))
    # The library's Python masking is not what writes them.
    monkeypatch.setattr(websocket.ABNF, "format", lambda self: pytest.fail("masked by the library"))
    for body in BODIES:
        recorded._send_message(body, None, False)
    assert bytes(recorded.webs.sock.written) == expected
    frames = worker.wait_frames(len(BODIES))
    assert [f.raw for f in frames] == [b if isinstance(b, str) else bytes(b) for b in BODIES]


def test_every_frame_has_a_fresh_mask_and_arrives_whole(recorded, worker):
    for body in BODIES:
        recorded._send_message(body, None, False)
    frames = frames_of(bytes(recorded.webs.sock.written))
    assert [(first, length, payload) for first, length, _, payload in frames] == [
        (0x81, len(b.encode()), b.encode()) if isinstance(b, str) else (0x82, len(b), bytes(b)) for b in BODIES
    ]
    assert len({mask for _, _, mask, _ in frames}) == len(frames)
    assert [f.raw for f in worker.wait_frames(len(BODIES))] == [b if isinstance(b, str) else bytes(b) for b in BODIES]


def test_a_framed_message_with_its_footer_and_compression_arrives_whole(recorded, worker):
    recorded._send_message(b"a,b\n1,2\n" * 100000, {"NODE_PATH": "/a"}, None)
    (frame,) = worker.wait_frames(1)
    assert frame.footer == {"NODE_PATH": "/a", "COMPRESSION": "lz4"} and frame.body == b"a,b\n1,2\n" * 100000


def through_the_library(webs):
    """The library's own send for this connection: a mask function of the caller's turns the other path off."""
    webs.get_mask_key = os.urandom


@pytest.mark.parametrize("path", [lambda webs: None, through_the_library], ids=["framed", "library"])
def test_a_closed_connection_refuses_the_send(client, worker, path):
    client.connect()
    path(client.webs)
    client.webs.close()
    with pytest.raises(websocket.WebSocketConnectionClosedException, match="^socket is already closed.$"):
        client._send_message(b"x" * 100000, None, False)


@pytest.mark.parametrize("path", [lambda webs: None, through_the_library], ids=["framed", "library"])
def test_ctrl_c_ends_a_send_the_worker_does_not_read(client, worker, path):
    client.connect()
    path(client.webs)
    worker.hold("Ping")  # the worker's handler waits, and once its queue of frames is full it reads no more
    client._send_message(request("Ping"))
    for _ in range(32):
        client._send_message(b"queued", None, False)
    # A real SIGINT to this thread: a write blocked in the kernel wakes only for a signal.
    timer = threading.Timer(0.5, signal.pthread_kill, (threading.get_ident(), signal.SIGINT))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            client._send_message(b"\x01" * (64 * 1024 * 1024), None, False)
    finally:
        signal.signal(signal.SIGINT, previous)
        timer.cancel()
        worker.release("Ping")
    # The send lock was let go: another send on the connection does not wait for it.
    assert client.webs.lock.acquire(timeout=5)
    client.webs.lock.release()


# --- what the library's send would do differently: then it is the library's send that sends ------------


class Shouting(str):
    """A text whose own encode the library's send calls."""

    def encode(self, *args, **kwargs):
        return str.upper(self).encode(*args, **kwargs)


class Short(bytes):
    """Bytes whose own length the library's send writes in the frame's head."""

    def __len__(self):
        return 3


@pytest.mark.parametrize(
    "body",
    [Shouting("h\u00e9 text"), Short(b"abcdef"), Short(b"x" * 70000)],
    ids=["str-own-encode", "bytes-own-len", "bytes-own-len-long"],
)
def test_a_subclass_payload_goes_as_the_librarys_send_writes_it(recorded, monkeypatch, body):
    key = b"\x01\x02\x03\x04"
    monkeypatch.setattr(os, "urandom", lambda n: key)
    expected = library_frame(body, key)
    recorded._send_message(body, None, False)
    assert bytes(recorded.webs.sock.written) == expected


def test_a_send_patched_on_the_class_is_the_one_called(recorded, monkeypatch):
    calls = []
    library_send = websocket.WebSocket.send

    def send(self, payload, opcode=websocket.ABNF.OPCODE_TEXT):
        calls.append((payload, opcode))
        return library_send(self, payload, opcode)

    monkeypatch.setattr(websocket.WebSocket, "send", send)
    recorded._send_message(b"patched", None, False)
    recorded._send_message("patched", None, False)
    assert calls == [(b"patched", 2), ("patched", 1)]


@pytest.mark.parametrize("missing", ["_send", "lock"])
def test_a_connection_without_the_private_writer_sends_through_the_library(recorded, monkeypatch, missing):
    formatted = []
    library_format = websocket.ABNF.format
    monkeypatch.setattr(websocket.ABNF, "format", lambda self: formatted.append(1) or library_format(self))
    monkeypatch.delattr(websocket.WebSocket if missing == "_send" else recorded.webs, missing)
    # Whatever the library's send then makes of it, it is the library's send that runs.
    with pytest.raises(AttributeError, match=missing):
        recorded._send_message(b"x" * 200, None, False)
    assert formatted == [1]


def test_a_callers_bytearray_can_grow_while_its_frame_is_written(client, worker):
    """The caller's bytearray is read once, as the library's send copies it: another thread may resize it
    while the frame is still being written."""
    client.connect()
    worker.hold("Ping")
    client._send_message(request("Ping"))
    for _ in range(32):
        client._send_message(b"queued", None, False)
    body = bytearray(b"\x01" * (64 * 1024 * 1024))
    grown = []

    def grow():
        try:
            body.extend(b"\x02")
            grown.append(True)
        except BufferError as e:
            grown.append(e)
        finally:
            worker.release("Ping")

    timer = threading.Timer(0.5, grow)
    timer.start()
    try:
        client._send_message(body, None, False)
    finally:
        timer.cancel()
        timer.join()
        worker.release("Ping")
    assert grown == [True]
