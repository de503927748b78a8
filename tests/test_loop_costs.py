"""Loops whose trip count comes from the caller's data grow no worse than n log n: each is run in a child on
inputs of 1k, 10k and 100k elements that count the work done on them (comparisons, attribute reads), and the
count may grow by at most the growth of n log n from one size to the next. A child that does not finish
within its time-out (a quadratic loop at 100k) fails the test too.
"""

import json
import math
import subprocess
import sys
import textwrap

import pytest

import child_processes

SIZES = (1_000, 10_000, 100_000)

# Both sides list the same n files, all unchanged, so nothing is sent; `reads` counts reads of a record's path.
GATEWAY_SKIP = """
    from norvanecore import webs_gateway
    from norvanecore.core_spec import OPResult
    reads = [0]
    class Status:
        def __init__(self, path):
            self._path, self.file_size, self.file_epoch = path, 1, 1.0
        @property
        def file_path(self):
            reads[0] += 1
            return self._path
    class Listing:
        def __init__(self, n):
            self.n = n
        def get_file_status(self, path, recursive=False, *rest):
            return [Status(f"/l/f{{i}}") for i in range(self.n)]
    class Response:
        def __init__(self, n):
            self.op_result, self.file_status_list = OPResult(success=True), [Status(f"/w/f{{i}}") for i in range(n)]
    def work(n):
        reads[0] = 0
        webs_gateway.LocalDataset = Listing(n)
        client = webs_gateway.WebSocketClient(None)
        client.api_get_response = lambda *a, **k: Response(n)
        client.api_start_multipart_app_to_node = lambda *a, **k: None
        {call}
        return reads[0] + n
"""

# Each script defines work(n) -> the count of operations done on an input of n elements.
LOOPS = {
    # distinct paths of distinct names: every pair of paths compared once made n**2 / 2 comparisons
    "duplicate snippets": """
        from norvanecore.wrangle import WrangleC
        from norvanecore.steps import Step, StepType, StepParam
        compared = [0]
        class Path(str):
            def __eq__(self, other):
                compared[0] += 1
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        def work(n):
            compared[0] = 0
            steps = [Step(StepType.RUN_CODE, {StepParam.SNIPPET_PATH: Path(f"lib/s{i}.py"),
                                              StepParam.SNIPPET_PARAMS: {}, StepParam.CODE_BLOCK: ""})
                     for i in range(n)]
            steps += steps[: n // 10]   # some paths again
            WrangleC.get_duplicate_snippets(steps)
            return compared[0] + n
    """,
    # the previous list's process ids carried onto the new list by instance id
    "node list refresh": """
        from norvanecore.cloud_machine import NodeManager
        reads = [0]
        class Record:
            state, process_id_list = "STOPPED", [1]
            def __init__(self, i):
                self._id = f"i-{i}"
            @property
            def instance_id(self):
                reads[0] += 1
                return self._id
        def work(n):
            reads[0] = 0
            old, new = [Record(i) for i in range(n)], [Record(i) for i in range(n)]
            class Manager:
                get_node_list = lambda self: old
                list_instances = lambda self: (new, "listed")
                set_node_list = lambda self, nodes: None
            assert NodeManager.refresh_node_list(Manager()) == "listed"
            return reads[0] + n
    """,
    # the unchanged-file test of the gateway's download and upload: each file's status looked up among the other
    # side's (a scan of that list per file read every record's path n**2 times)
    "gateway download skip": GATEWAY_SKIP.format(call="client.api_download_files(['/w'], '/l', '/w', True)"),
    "gateway upload skip": GATEWAY_SKIP.format(call="client.api_upload_files(['/l'], '/w', '/l', True)"),
}

CHILD = """
import json
{setup}
print(json.dumps([work(n) for n in {sizes}]))
"""


@pytest.mark.parametrize("setup", LOOPS.values(), ids=LOOPS)
def test_loop_work_grows_no_worse_than_n_log_n(tmp_path, setup):
    script = CHILD.format(setup=textwrap.dedent(setup), sizes=SIZES)
    try:
        out = child_processes.run(
            [sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within 60 s for {SIZES[-1]} elements")
    assert out.returncode == 0, out.stderr[-3000:]
    counts = json.loads(out.stdout.splitlines()[-1])
    for (n, count), (m, more) in zip(zip(SIZES, counts), zip(SIZES[1:], counts[1:])):
        allowed = (m * math.log2(m)) / (n * math.log2(n))
        assert more / count <= allowed, f"{n} -> {m} elements: work grew {more / count:.1f}x (n log n: {allowed:.1f}x)"
