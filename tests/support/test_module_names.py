"""Each extension module reads its own names: the handle NVX_MODULE gives a module's code is the module's alone,
also when the modules are loaded with their symbols global (RTLD_GLOBAL), where an exported handle or reader would
make every module read the first one's names."""

import sys

import child_processes

CHILD = r"""
import os, sys, types
sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
from norvanecore import sheet_hub, cloud_machine
sheet_hub.OPResult = lambda **kwargs: "sheet_hub's own"
print(sheet_hub.WorksheetManager._handle_auth(types.SimpleNamespace(step_type="OTHER"))[1])
print(type(cloud_machine.AWSNodeManager.list_instance_types(None)[1]).__name__)
"""


def test_a_name_replaced_in_one_module_is_not_read_by_another_loaded_with_global_symbols(tmp_path):
    done = child_processes.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["sheet_hub's own", "OPResult"]
