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

SIZES = (1_000, 10_000, 100_000)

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
        out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within 60 s for {SIZES[-1]} elements")
    assert out.returncode == 0, out.stderr[-3000:]
    counts = json.loads(out.stdout.splitlines()[-1])
    for (n, count), (m, more) in zip(zip(SIZES, counts), zip(SIZES[1:], counts[1:])):
        allowed = (m * math.log2(m)) / (n * math.log2(n))
        assert more / count <= allowed, f"{n} -> {m} elements: work grew {more / count:.1f}x (n log n: {allowed:.1f}x)"
