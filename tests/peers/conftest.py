"""The peers' own tests: a plain websocket client of the fake worker's process (no package code)."""

import pytest
from websockets.sync.client import connect


@pytest.fixture
def ws(worker):
    with connect(f"ws://127.0.0.1:{worker.port}/w{worker.process_id}/", compression=None, max_size=None) as c:
        yield c
