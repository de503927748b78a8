"""C++ loops over a list or dict whose body runs Python code (a caller's __eq__ or __str__): the code may change
the container being walked. Each case runs in a child interpreter, so a write past a list's end or a freed dict
key shows as a failed test (the child killed by a signal), not as a dead run; the child must end normally, with
the operation's outcome that Python's own loop would give."""

import os

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # tests/, where the helper modules are

# The child prints the outcome of `run()` as its last line: "completed <repr>" or "raised <exception class>".
PROLOGUE = f"""
import sys
sys.path[:0] = [{TESTS!r}, {os.path.join(TESTS, "transport")!r}]

def outcome(run):
    try:
        result = run()
    except Exception as e:
        print("raised", type(e).__name__, flush=True)
    else:
        print("completed", repr(result), flush=True)
"""

# --- a list written by index after the caller's code ran ------------------------------------------------------

SET_NODE_ON_A_SHRUNK_LIST = """
import types
from node_helpers import scripted_manager

nm = scripted_manager()

class Id:
    # Equal to everything, and empties the stored list on the way (nothing left at the matched position).
    def __eq__(self, other):
        nm._NodeManager__node_list.clear()
        return True
    __hash__ = object.__hash__

nm.set_node_list([types.SimpleNamespace(instance_id=Id(), name="first")])
outcome(lambda: nm.set_node(types.SimpleNamespace(instance_id=Id(), name="second")))
print("stored", len(nm._NodeManager__node_list))
"""

FILTER_STEPS_ON_A_SHRUNK_LIST = """
import types
from norvanecore.sheet_hub import WorksheetManager

m = WorksheetManager()

class Kind:
    # A step type that empties the worksheet's steps when compared.
    def __eq__(self, other):
        m.ws.step_list.clear()
        return False
    __hash__ = object.__hash__

m.ws.step_list = [types.SimpleNamespace(step_type=Kind(), step_params={}) for _ in range(3)]
outcome(m._filter_auth_from_steps)
"""


NODE_LIST_SHORTER_THAN_ITS_LENGTH = """
import types
from node_helpers import scripted_manager

nm = scripted_manager()

class Claiming(list):
    # A stored list whose own length promises records it does not hold.
    def __len__(self):
        return 1000

nm._NodeManager__node_list = Claiming()
outcome(lambda: nm.find_node_by_instance_id("i-1"))
outcome(lambda: nm.get_ready_node_next_in_line())
outcome(lambda: nm.change_node_state("i-1", "running"))
outcome(lambda: nm.set_node(types.SimpleNamespace(instance_id="i-1", name="first")))
"""

ALGORITHM_ENTRY_SPLIT_INTO_NOTHING = """
from norvanecore.core_spec import CoreSpec, ModelAlgorithm, ModelType

class Entry(str):
    # A catalogue entry whose split gives no part at all.
    def split(self, *args):
        return []

CoreSpec.MODEL_REGRESSION_ALGO_LIST = [Entry("lr - Linear Regression")]
outcome(lambda: ModelAlgorithm.find("lr", ModelType.REGRESSION))
"""


@pytest.mark.parametrize(
    "script, expected",
    [
        # Python's `list[i] = copy` on the emptied list: IndexError, and the list stays as the caller left it.
        (SET_NODE_ON_A_SHRUNK_LIST, ["raised IndexError", "stored 0"]),
        # The walk ends where the list now ends, as a for loop over it does.
        (FILTER_STEPS_ON_A_SHRUNK_LIST, ["completed None"]),
        # Each position is read as Python reads list[i]: IndexError past the records the list holds.
        (NODE_LIST_SHORTER_THAN_ITS_LENGTH, ["raised IndexError"] * 4),
        # parts[0] of no parts: IndexError.
        (ALGORITHM_ENTRY_SPLIT_INTO_NOTHING, ["raised IndexError"]),
    ],
    ids=["set_node", "filter_auth_from_steps", "node_list_length", "algorithm_parts"],
)
def test_a_list_changed_by_the_callers_code_during_the_walk(run_python, script, expected):
    run = run_python(PROLOGUE + script, timeout=60)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout}\n{run.stderr}"
    assert run.stdout.splitlines()[-len(expected) :] == expected


# --- a dict walked with borrowed keys and values while the caller's code ran ----------------------------------

LAUNCH_WITH_PROXIES_CLEARED_BY_STR = """
import types
from norvanecore import k8s_console_gateway as gateway_module
from norvanecore.api_k8s import K8sConfig
from norvanecore.cloud_spec import CloudInstanceConfig, InstanceTemplate, K8sRegion
from norvanecore.k8s_console_gateway import K8sConsoleGateway, K8sResponseConverter
from peers.console_workers import WORKER_TYPES

proxies = {}

class Address:
    # Its text form empties the proxy settings, key and all.
    def __str__(self):
        proxies.clear()
        return "http://user:pw@127.0.0.1:9"

size = 1 << 21                  # a key this large goes back to the system when freed
proxies["h" * size] = Address()
proxies["https"] = Address()
gateway_module.core_settings_glbl = types.SimpleNamespace(get_requests_proxy_settings=lambda: (proxies, True))
region = K8sRegion(k8s_config=K8sConfig(host_url=URL, access_token=TOKEN))
template = InstanceTemplate(instance_template_id="registry.example/worker:3.1", region=region)
small = K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(WORKER_TYPES[0])
outcome(lambda: K8sConsoleGateway(region).launch_node(small, CloudInstanceConfig(instance_template=template,
                                                                                 name="w"))[1].success)
"""

JSON_OF_A_DICT_CHANGED_BY_A_VALUE = """
import json
from norvanecore.core_spec import OPResult


def details(change):
    d = {}

    class Changing(list):
        # json reads a list subclass through its iteration, which here changes the dict being written.
        def __iter__(self):
            change(d)
            return super().__iter__()

    d["k" * (1 << 21)] = Changing([1, 2])   # a key this large goes back to the system when freed
    d["b"] = "x"
    return d

def grow(d):
    d["late"] = "added while writing"

# As json.dumps writes an exact dict: its entries as the walk meets them, each held while its value is written
# (Python 3.12's own writer frees the key here when the dict is emptied, so the forms are spelled out).
written = []
for change in (dict.clear, grow):
    r = OPResult()
    r.details = details(change)
    written.append({key[:3]: value for key, value in json.loads(r.to_json())["details"].items()})
print("completed", written)
"""


@pytest.mark.parametrize(
    "script, expected",
    [
        # The launch's debug line takes str() of each proxy address; the launch itself goes on as usual.
        (LAUNCH_WITH_PROXIES_CLEARED_BY_STR, "completed True"),
        # Emptied: the entries met before; grown: the new entry too.
        (
            JSON_OF_A_DICT_CHANGED_BY_A_VALUE,
            "completed [{'kkk': [1, 2]}, {'kkk': [1, 2], 'b': 'x', 'lat': 'added while writing'}]",
        ),
    ],
    ids=["shown_proxies", "json_mapping"],
)
def test_a_dict_changed_by_the_callers_code_during_the_walk(run_python, console, script, expected):
    header = f"URL = {console.url!r}\nTOKEN = {console.issue_access('ada', lifetime=10**6)!r}\n"
    run = run_python(PROLOGUE + header + script, timeout=60)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout}\n{run.stderr}"
    assert run.stdout.splitlines()[-1] == expected
