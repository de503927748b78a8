"""Message framing benchmarks: what the footer costs around LZ4 compression, on
CSV text of a generated data frame (1, 16, 64 MiB) and 16 MiB of random bytes,
and locate on uncompressed texts (flat in the body size).
Run: .venv/bin/python bench/bench_framing.py
"""

import os

import lz4.frame
import numpy as np
import pandas as pd

from norvanecore.webs_format import APIFooter
from timing import best_of

MiB = 1 << 20
FOOTER = {"IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"}


def csv_text(size):
    rng = np.random.default_rng(11)
    rows = 20000
    frame = pd.DataFrame(
        {
            "id": np.arange(rows),
            "x": rng.normal(size=rows),
            "n": rng.integers(0, 10**6, rows),
            "name": rng.choice(["alpha", "beta", "gamma", "delta"], rows),
        }
    )
    chunk = frame.to_csv(index=False)
    return (chunk * (size // len(chunk) + 1))[:size]


def send_receive(label, body):
    is_text = isinstance(body, str)
    footer = FOOTER if is_text else {"COMPRESSION": "lz4"}

    def send_raw():
        return lz4.frame.compress(body.encode() if is_text else body)

    def send_framed():
        # The footer is appended to the compressor's own buffer: growing a large
        # bytearray in place costs no copy of the compressed body.
        frame = lz4.frame.compress(body.encode() if is_text else body, return_bytearray=True)
        frame += APIFooter.generate(footer).encode()
        return frame

    raw_frame, message = send_raw(), send_framed()

    def receive_raw():
        out = lz4.frame.decompress(raw_frame)
        return out.decode() if is_text else out

    def receive_framed():
        found, at = APIFooter.locate(message)
        out = lz4.frame.decompress(memoryview(message)[:at])
        return out.decode() if found.get("IS_STR_BEFORE_COMPRESSION") else out

    assert receive_framed() == body
    send = best_of(send_raw) / best_of(send_framed)
    receive = best_of(receive_raw) / best_of(receive_framed)
    print(f"{label:<28} send raw/framed {send:5.2f}   receive raw/framed {receive:5.2f}")


def locate_flat(label, body):
    message = body + APIFooter.generate(FOOTER)
    seconds = best_of(lambda: APIFooter.locate(message), repeat=50)
    print(f"{label:<28} locate {seconds * 1e6:8.2f} us")


def main():
    for mib in (1, 16, 64):
        send_receive(f"CSV text {mib} MiB", csv_text(mib * MiB))
    send_receive("random bytes 16 MiB", os.urandom(16 * MiB))
    for mib in (1, 64):
        locate_flat(f"ASCII text {mib} MiB", "a" * (mib * MiB))
        locate_flat(f"non-ASCII text {mib} MiB", "ä☃" * (mib * MiB // 2))


if __name__ == "__main__":
    main()
