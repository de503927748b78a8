"""How worker_hub loads and what Python sees of its three classes: the namespace in order, the one class
attribute `logger`, every operation in the class's order with its kind, signature and help text, and a load
that starts no thread and leaves the TCP bridges unloaded (in a fresh interpreter)."""

import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ANY, FUNCTION, PROPERTY, STATIC, A, M, check_class  # noqa: E402

import norvanecore.worker_hub as wh  # noqa: E402

MODULE = "norvanecore.worker_hub"


def help_text(*lines):
    return "\n" + "".join(f"        {line}\n" for line in lines) + "        "


def test_the_module_binds_its_imports_then_the_three_classes_in_order():
    names = list(vars(wh))
    classes = [n for n in names if n in ("WorkerSize", "WorkerImage", "Worker")]
    assert classes == ["WorkerSize", "WorkerImage", "Worker"] and names[-3:] == classes
    from norvanecore.file_transfer_desk import FileTransferManager
    from norvanecore.proc_hub import Process

    assert wh.Process is Process and wh.FileTransferManager is FileTransferManager
    assert "tcp_bridge" not in vars(wh) and "util" not in vars(wh) and "Region" not in vars(wh)


def test_each_class_has_the_sdk_logger_as_its_only_class_attribute():
    for cls in (wh.WorkerSize, wh.WorkerImage, wh.Worker):
        assert cls.logger is logging.getLogger("norvane.core.sdk")
        attributes = [
            k
            for k, v in vars(cls).items()
            if not k.startswith("__") and not callable(v) and not isinstance(v, (property, staticmethod))
        ]
        assert attributes == ["logger"], (cls, attributes)


SIZE = [
    A("logger", ANY),
    M("__init__", FUNCTION, "(self, instance_type)"),
    M("get_csv_header", FUNCTION, "(self)"),
    M("__str__", FUNCTION, "(self)"),
    M("__repr__", FUNCTION, "(self)"),
] + [M(n, PROPERTY, "(self)") for n in ("name", "cpu_cores", "memory_gb", "gpu_cores", "default", "distributed")]
IMAGE = [
    A("logger", ANY),
    M("__init__", FUNCTION, "(self, instance_template)"),
    M("get_csv_header", FUNCTION, "(self)"),
    M("__str__", FUNCTION, "(self)"),
    M("__repr__", FUNCTION, "(self)"),
] + [
    M(n, PROPERTY, "(self)")
    for n in ("url", "name", "description", "order", "version", "min_client_v", "recommended_client_v")
]
WORKER = [
    A("logger", ANY),
    M("__init__", FUNCTION, "(self, region: 'Region')"),
    M("__enter__", FUNCTION, "(self)"),
    M("__exit__", FUNCTION, "(self, *args)"),
    M("get_csv_header", FUNCTION, "(self)"),
    M("__str__", FUNCTION, "(self)"),
    *[
        M(n, PROPERTY, "(self)")
        for n in ("instance_id", "name", "type", "total_mem_gb", "cpu", "gpu", "status", "terminating")
    ],
    M("__repr__", FUNCTION, "(self)"),
    M(
        "assign_node",
        FUNCTION,
        "(self, node: 'CloudMachine')",
        doc=help_text(
            "For internal use. Creates Worker instance for remote worker", ":param node: Local or remote node instance"
        ),
    ),
    M(
        "local_worker_factory",
        STATIC,
        "(k8s_region: 'K8sRegion', region: 'Region')",
        doc=help_text("For internal use. Creates Worker instance for local worker", ":return: Worker"),
    ),
    M("terminate", FUNCTION, "(self)", doc=help_text("Terminates remote Worker", ":return: None")),
    M(
        "load",
        FUNCTION,
        "(self, conn_conf: 'dict | str | ConnConf', engine='AUTO') -> 'Process'",
        doc=help_text(
            "Loads data into the process",
            ":param conn_conf: Connection dictionary, json string or path to the file",
            "or a connection configuration instance that inherits from the base class ConnConf",
            ":param engine: Data processing engine. E.g. AUTO, PANDAS, SPARK..",
            ":return: Process with the data in it.",
        ),
    ),
    M("proc_list", PROPERTY, "(self) -> 'list[Process]'"),
    M(
        "remove_proc_from_cache",
        FUNCTION,
        "(self, proc_id: 'int')",
        doc=help_text(
            "For internal use. Please use kill_proc(), which will also remove from cache",
            ":param proc_id: Proc id to remove from cache",
            ":return: None",
        ),
    ),
    M("kill_proc", FUNCTION, "(self, proc_id: 'int')"),
    M("kill_all_procs", FUNCTION, "(self)"),
    M("_create_webs_gateway", STATIC, "(node)"),
    M("run_task", FUNCTION, "(self, task_file_path)"),
    M("check_task", FUNCTION, "(self, task_uuid)"),
    M("upload_files", FUNCTION, "(self, source: 'str', destination: 'str | None' = None) -> 'str'"),
    M("download_files", FUNCTION, "(self, source: 'str', destination: 'str')"),
    M("_get_all_files", STATIC, "(files_dir: 'str') -> 'List[str]'"),
    M(
        "open_notebook",
        FUNCTION,
        "(self, dark_mode=True, get_url_only=False)",
        doc=help_text(
            "Opens Jupyter notebook of this worker",
            ":param dark_mode: UI theme in Dark / Light mode",
            ":param get_url_only: Skip opening notebook in browser, and get login url only",
            ":return: Notebook Login Url",
        ),
    ),
    M(
        "open_vscode",
        FUNCTION,
        "(self, dark_mode=True, get_url_only=False)",
        doc=help_text(
            "Opens Visual Studio Code of this worker",
            ":param dark_mode: UI theme in Dark / Light mode",
            ":param get_url_only: Skip opening VS Code in browser, and get login url only",
            ":return: VS Code Login Url, password",
        ),
    ),
]


@pytest.mark.parametrize(
    "cls, members",
    [(wh.WorkerSize, SIZE), (wh.WorkerImage, IMAGE), (wh.Worker, WORKER)],
    ids=["WorkerSize", "WorkerImage", "Worker"],
)
def test_each_class_has_every_operation_in_order_with_its_kind_signature_and_help(cls, members):
    check_class(cls, members, module=MODULE)


def test_loading_starts_no_thread_and_leaves_the_bridges_and_util_for_later(run_python):
    run = run_python("""
        import sys, threading
        before = threading.active_count()
        import norvanecore.worker_hub as wh
        print(threading.active_count() - before, "norvanecore.tcp_bridge" in sys.modules, bool(wh.Worker.__doc__))
    """).check()
    assert run.stdout.split() == ["0", "False", "True"]


# The help texts under -OO (optimized_checks).
OPTIMIZED_CHECKS = {
    "help texts": {
        "code": """
        import norvanecore.worker_hub as wh
        print(wh.Worker.terminate.__doc__, wh.Worker.open_vscode.__doc__)
    """,
        "flags": ("-OO",),
    },
}


def test_help_texts_are_dropped_under_double_optimisation(optimized_checks):
    run = optimized_checks["help texts"].check()
    assert run.stdout.split() == ["None", "None"]
