"""How file_transfer_route loads and what Python sees of its fourteen classes: the namespace in order,
every class's bases and members with their signatures (abstract and static ones marked), the abstract
classes refused by the interpreter, and a load that takes no AWS SDK, starts nothing and makes no object
(in a fresh interpreter)."""

import abc
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from shapes import ABSTRACT, FUNCTION, STATIC, M, check_class  # noqa: E402

import norvanecore.file_transfer_route as ftr  # noqa: E402

IMPORTED = [
    "core_settings_glbl",
    "get_logger",
    "Log",
    "OPResult",
    "LocalDataset",
    "WebSocketClient",
    "APIFooter",
    "ConnConf",
    "NVXRequest",
    "S3ConnConf",
    "LocalDatasetConnConf",
    "WorkerFileConnConf",
    "FileStatus",
    "UploadFilesRequest",
    "UploadFilesToCloudRequest",
    "GetObjectStorageMetaRequest",
    "GetObjectStorageMetaResponse",
    "ObjectStorageMeta",
    "GetFileStatusRequest",
    "GetFileStatusResponse",
    "DownloadFilesRequest",
    "CopyFilesRequest",
    "UploadWorkerFilesRequest",
    "OSHelper",
    "os",
    "shutil",
    "ABC",
    "abstractmethod",
    "Path",
    "Callable",
    "List",
    "Optional",
    "Tuple",
]
CLASSES = [
    "FileStatusLoader",
    "LocalDatasetStatusLoader",
    "WorkerFileStatusLoader",
    "CloudFileStatusLoader",
    "FileTransferRoute",
    "UploadFileTransferRoute",
    "NodeToLocalDatasetTransferRoute",
    "LocalToLocalDatasetTransferRoute",
    "LocalToWorkerFileTransferRoute",
    "LocalToCloudFileTransferRoute",
    "CloudToCloudFileTransferRoute",
    "CloudToLocalDatasetTransferRoute",
    "WorkerToSameWorkerFileTransferRoute",
    "NodeToCloudFileTransferRoute",
]

COMMON = (
    "source_path_list: 'List[str]', target_dir_path: 'str', "
    "on_file_package_transferred: 'Optional[Callable[[str, int], None]]' = None, "
    "source_path_to_cut: 'Optional[str]' = None, skip_unmodified_files=True)"
)
GATEWAY = "webs_gateway: 'WebSocketClient', "
LOAD = M("load", FUNCTION, "(self, path_list: 'List[str]') -> 'Tuple[OPResult, List[FileStatus]]'")
CONVERT = M("convert_source_paths_to_target_paths", FUNCTION, "(self) -> 'List[str]'")
SOURCE = M("load_source_file_status", FUNCTION, "(self) -> 'OPResult'")
TARGET = M("load_target_file_status", FUNCTION, "(self) -> 'OPResult'")
TRANSFER = M("transfer", FUNCTION, "(self)")
ON_CLOUD = M("_on_cloud_transfer", FUNCTION, "(self, transferred_length: 'int')")
UPLOAD_OPS = [
    TARGET,
    M("create_api_request", FUNCTION, "(self) -> 'NVXRequest'"),
    M("_get_footer_key_for_target_path", FUNCTION, "(self) -> 'str'"),
]


def target_rule(first, second):
    return M(
        "_generate_path_for_target",
        STATIC,
        f"({first}: 'str', {second}: 'str', source_path_to_cut: 'Optional[str]' = None) -> 'str'",
    )


def init(own=""):
    return M("__init__", FUNCTION, f"(self, {own}{COMMON}")


SHAPES = {
    "FileStatusLoader": (
        ["ABC"],
        [
            M("__init__", FUNCTION, "(self)"),
            M("load", ABSTRACT, "(self, path_list: 'List[str]') -> 'Tuple[OPResult, List[FileStatus]]'"),
        ],
    ),
    "LocalDatasetStatusLoader": (["FileStatusLoader"], [LOAD]),
    "WorkerFileStatusLoader": (
        ["FileStatusLoader"],
        [M("__init__", FUNCTION, "(self, webs_gateway: 'WebSocketClient')"), LOAD],
    ),
    "CloudFileStatusLoader": (
        ["FileStatusLoader"],
        [
            M("__init__", FUNCTION, "(self, webs_gateway: 'WebSocketClient', conn_conf: 'ConnConf')"),
            LOAD,
            M("_convert_recursive", FUNCTION, "(self, meta_list: 'List[ObjectStorageMeta]') -> 'List[FileStatus]'"),
            M("_convert_to_file_status", STATIC, "(meta: 'ObjectStorageMeta') -> 'FileStatus'"),
        ],
    ),
    "FileTransferRoute": (
        ["ABC"],
        [
            init(),
            M("convert_source_paths_to_target_paths", ABSTRACT, "(self) -> 'List[str]'"),
            M("load_source_file_status", ABSTRACT, "(self) -> 'OPResult'"),
            M("load_target_file_status", ABSTRACT, "(self) -> 'OPResult'"),
            M("transfer", ABSTRACT, "(self)"),
            M("_send_file_transfer_info", FUNCTION, "(self, file_path: 'str', transferred_length: 'int')"),
            M(
                "_generate_path_for_local",
                STATIC,
                "(node_path: 'str', client_path: 'str', node_path_to_cut: 'Optional[str]' = None) -> 'str'",
            ),
            M("_create_s3_client", FUNCTION, "(self, conn_conf: 'S3ConnConf') -> 'BaseClient'"),
        ],
    ),
    "UploadFileTransferRoute": (
        ["FileTransferRoute", "ABC"],
        [
            init(GATEWAY),
            M("create_api_request", ABSTRACT, "(self) -> 'NVXRequest'"),
            M("_get_footer_key_for_target_path", ABSTRACT, "(self) -> 'str'"),
            CONVERT,
            target_rule("target_dir_path", "source_path"),
            SOURCE,
            TRANSFER,
            M(
                "_send_file_in_chunks",
                FUNCTION,
                "(self, source_path: 'str', path_for_target: 'str', modified_epoch: 'Optional[float]' = None)",
            ),
        ],
    ),
    "NodeToLocalDatasetTransferRoute": (
        ["FileTransferRoute"],
        [
            init(GATEWAY),
            CONVERT,
            SOURCE,
            TARGET,
            TRANSFER,
            M(
                "_api_download_files_request_handler",
                FUNCTION,
                "(self, file_data, _: 'Optional[OPResult]', footer_dict: 'Optional[dict]')",
            ),
        ],
    ),
    "LocalToLocalDatasetTransferRoute": (
        ["FileTransferRoute"],
        [CONVERT, SOURCE, TARGET, target_rule("source_path", "target_dir_path"), TRANSFER],
    ),
    "LocalToWorkerFileTransferRoute": (["UploadFileTransferRoute"], UPLOAD_OPS),
    "LocalToCloudFileTransferRoute": (
        ["UploadFileTransferRoute"],
        [init(GATEWAY + "target_conn_conf: 'ConnConf', "), *UPLOAD_OPS],
    ),
    "CloudToCloudFileTransferRoute": (
        ["FileTransferRoute"],
        [
            init(GATEWAY + "source_conn_conf: 'S3ConnConf', target_conn_conf: 'S3ConnConf', "),
            CONVERT,
            SOURCE,
            TARGET,
            target_rule("target_dir_path", "source_path"),
            ON_CLOUD,
            TRANSFER,
        ],
    ),
    "CloudToLocalDatasetTransferRoute": (
        ["FileTransferRoute"],
        [
            init(GATEWAY + "source_conn_conf: 'S3ConnConf', target_conn_conf: 'LocalDatasetConnConf', "),
            CONVERT,
            SOURCE,
            TARGET,
            TRANSFER,
            ON_CLOUD,
        ],
    ),
    "WorkerToSameWorkerFileTransferRoute": (
        ["FileTransferRoute"],
        [init(GATEWAY + "source_conn_conf: 'WorkerFileConnConf', "), CONVERT, SOURCE, TARGET, TRANSFER],
    ),
    "NodeToCloudFileTransferRoute": (
        ["FileTransferRoute"],
        [init(GATEWAY + "target_conn_conf: 'ConnConf', "), CONVERT, SOURCE, TARGET, TRANSFER],
    ),
}


def test_namespace_holds_the_imported_names_then_the_classes_in_order():
    assert [k for k in vars(ftr) if not k.startswith("__")] == IMPORTED + CLASSES
    from norvanecore import api_base, api_def, core_settings, util, webs_gateway

    assert ftr.core_settings_glbl is core_settings.core_settings_glbl
    assert ftr.WebSocketClient is webs_gateway.WebSocketClient and ftr.OSHelper is util.OSHelper
    assert ftr.S3ConnConf is api_base.S3ConnConf and ftr.UploadWorkerFilesRequest is api_def.UploadWorkerFilesRequest
    assert ftr.ABC is abc.ABC


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape(name):
    bases, members = SHAPES[name]
    check_class(
        getattr(ftr, name),
        members,
        bases=tuple(getattr(ftr, b) for b in bases),
        metaclass=abc.ABCMeta,
        module="norvanecore.file_transfer_route",
    )


def abstract_refusal(name, methods):
    """The interpreter's own refusal of a class of that name with these abstract methods (3.12 words it anew)."""
    cls = abc.ABCMeta(name, (), {m: abc.abstractmethod(lambda self: None) for m in methods})
    with pytest.raises(TypeError) as refused:
        cls()
    return str(refused.value)


@pytest.mark.parametrize(
    "name, missing",
    [
        ("FileStatusLoader", ["load"]),
        (
            "FileTransferRoute",
            ["convert_source_paths_to_target_paths", "load_source_file_status", "load_target_file_status", "transfer"],
        ),
        (
            "UploadFileTransferRoute",
            ["_get_footer_key_for_target_path", "create_api_request", "load_target_file_status"],
        ),
    ],
)
def test_abstract_classes_cannot_be_created(name, missing):
    cls = getattr(ftr, name)
    args = {"FileStatusLoader": (), "FileTransferRoute": (["a"], "/t"), "UploadFileTransferRoute": (None, ["a"], "/t")}
    with pytest.raises(TypeError) as refused:
        cls(*args[name])
    assert str(refused.value) == abstract_refusal(name, missing)


def test_every_concrete_class_supplies_all_abstract_operations():
    concrete = [n for n in CLASSES if n not in ("FileStatusLoader", "FileTransferRoute", "UploadFileTransferRoute")]
    assert {n: getattr(ftr, n).__abstractmethods__ for n in concrete} == {n: frozenset() for n in concrete}


def test_load_takes_no_aws_sdk_starts_nothing_and_makes_no_object(run_python):
    run = run_python("""
        import sys, threading
        sys.modules["boto3"] = None      # importing either now fails
        sys.modules["botocore"] = None
        before = threading.active_count()
        import norvanecore.file_transfer_route as ftr
        own = [v for k, v in vars(ftr).items() if not k.startswith("__") and getattr(v, "__module__", None) == ftr.__name__]
        print(all(isinstance(v, type) for v in own), len(own), threading.active_count() == before)

        class Route(ftr.FileTransferRoute):
            def convert_source_paths_to_target_paths(self): return []
            def load_source_file_status(self): pass
            def load_target_file_status(self): pass
            def transfer(self): pass
        route = Route([], "/t")
        print(ftr.FileTransferRoute._generate_path_for_local("/a/b", "/t"))
        try:
            route._create_s3_client(ftr.S3ConnConf())
        except ImportError as e:
            print("ImportError", e.name)
    """).check()
    assert run.stdout.splitlines() == ["True 14 True", "/t/a/b", "ImportError boto3"]
