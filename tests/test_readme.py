"""The README's tour runs as written: its python blocks, in order and in one namespace, against the fake region
site and the fake worker on 127.0.0.1 (signed in, a local CSV prepared in a worksheet, the worksheet file saved
and opened again, a worker started and terminated)."""

import re
import sys
from pathlib import Path

import pandas as pd
import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "transport"))

from hub_nodes import Clock, remove  # noqa: E402
from process_helpers import hub  # noqa: E402,F401  (api_hub_glbl on its own cloud manager, its threads joined)

from peers.console_workers import WORKERS, Workers  # noqa: E402

EMAIL = "ada@example.com"
PASSWORD = "pw of ada"


def readme_blocks(text: str) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


def test_the_blocks_are_read_in_order_and_only_python_ones():
    text = "intro\n```python\na = 1\n```\n\n    indented\n```cpp\nint x;\n```\n```python\nb = a\n\nc = b\n```\n"
    assert readme_blocks(text) == ["a = 1\n", "b = a\n\nc = b\n"]


@pytest.fixture
def tour_region(region_site_port80, settings_home, hub, fake_clock, tmp_path, monkeypatch):
    """The user's region is the site behind 127.0.0.1:80 (where its workers are reached too), the address and
    credentials in the environment the tour reads; the tour works in a folder of its own; a launched worker
    comes up at the second listing and the API hub's waits only pretend to sleep; no node manager of an earlier region of the same key is cached, before or after."""
    from norvanecore import api_hub
    from norvanecore.region_hub import Region

    site = region_site_port80
    refresh = site.console.add_user(EMAIL, PASSWORD, "ada")
    cached = Region(url=site.port80_url, email=EMAIL, username="ada", refresh_token=refresh).get_k8s_region()
    monkeypatch.setenv("NORVANE_REGION_URL", site.port80_url)
    monkeypatch.setenv("NORVANE_EMAIL", EMAIL)
    monkeypatch.setenv("NORVANE_PASSWORD", PASSWORD)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    fake_clock(api_hub, Clock)
    Workers.of(site.console).play_states("PENDING", "RUNNING")  # a launched worker comes up, as on a console
    remove(cached)
    yield site, work
    remove(cached)


def test_the_readme_tour_runs_against_the_fake_region(tour_region, worker, settings_home, capsys):
    from norvanecore.steps import StepType

    site, work = tour_region
    blocks = readme_blocks((HERE.parent / "README.md").read_text())
    assert len(blocks) == 4
    namespace = {"__name__": "__readme__"}
    printed = []
    for number, block in enumerate(blocks, 1):
        exec(compile(block, f"README.md python block {number}", "exec"), namespace)
        # The package's own log records go to stdout too (JSON lines): the tour's prints are the others.
        printed.append([line for line in capsys.readouterr().out.splitlines() if not line.startswith('{"time": ')])
    signed_in, prepared, reopened_lines, worker_lines = printed
    region, sheet, reopened, started = (namespace[n] for n in ("region", "sheet", "reopened", "worker"))

    # Signed in with the password, the region kept as the default in the settings file.
    assert site.console.requests[0].form == [("email", EMAIL), ("password", PASSWORD)]
    assert signed_in == [region.key] and region.key == "ada@127.0.0.1" and region.is_default
    assert region.key in (settings_home / ".norvane" / "core.conf").read_text()

    # The CSV loaded, the formula column made and the rows filtered.
    assert prepared[:2] == ["True", "[True, True]"]
    expected = pd.DataFrame({"item": ["pen", "pad"], "price": [1.5, 3.25], "qty": [10, 4], "total": [15.0, 13.0]})
    pd.testing.assert_frame_equal(sheet.ws.df.reset_index(drop=True), expected)

    # The file saved and opened again, its steps and data with it.
    assert (work / "orders.nvx").is_file() and reopened_lines[:2] == ["True", "True"]
    assert [s.step_type for s in reopened.ws.step_list] == [StepType.LOAD, StepType.RUN_FORMULA, StepType.RUN_FILTER]
    pd.testing.assert_frame_equal(reopened.ws.df.reset_index(drop=True), expected)

    # A worker launched at the console, reached on its websocket, then terminated.
    assert worker_lines == [started.name] and started.name == "Worker-1001"
    assert len(site.console.requests_to(WORKERS, "POST")) == 1
    assert {h.path for h in worker.handshakes} == {f"/wn/{started._node.instance_id}/w0/"}
    assert Workers.of(site.console).terminated == [(started._node.instance_id, "sdk_requested")]
