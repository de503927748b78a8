"""The transfer request: its two enumerations, the kind it derives from its two connection records (first
matching row wins, machines only for two worker ends), and the two texts that describe its ends."""

import pytest

from norvanecore.api_base import ConnConf, LocalDatasetConnConf, RelationalConnConf, S3ConnConf, WorkerFileConnConf
from norvanecore.cloud_spec import AWSCloudMachine, AWSRegion, LocalCloudMachine
from norvanecore.file_transfer_desk import FileTransferDef, FileTransferStatus, FileTransferType

T = FileTransferType


def machine(instance_id, dns="w1.example"):
    return LocalCloudMachine(instance_id=instance_id, dns_address=dns)


class LocalKind(LocalDatasetConnConf):
    pass


LOCAL, WORKER, S3 = LocalDatasetConnConf, WorkerFileConnConf, S3ConnConf


def request(source, target, source_node=None, target_node=None, **kwargs):
    return FileTransferDef(source(), source_node, target(), target_node, ["/data/in/a.csv"], "/out", **kwargs)


@pytest.mark.parametrize(
    "enum, members",
    [
        (
            FileTransferType,
            [
                "NODE_TO_LOCAL",
                "LOCAL_TO_NODE",
                "LOCAL_TO_LOCAL",
                "LOCAL_TO_CLOUD",
                "CLOUD_TO_CLOUD",
                "CLOUD_TO_LOCAL",
                "NODE_TO_SAME_NODE",
                "NODE_TO_CLOUD",
            ],
        ),
        (FileTransferStatus, ["INITIAL", "READY", "IN_PROGRESS", "FINISHED", "STOPPED_WITH_ERROR"]),
    ],
)
def test_enumerations_number_their_members_in_order_and_equal_only_themselves(enum, members):
    assert [m.name for m in enum] == members
    assert [m.value for m in enum] == list(range(1, len(members) + 1))
    first = enum[members[0]]
    assert first != 1 and first == enum(1) and {first: "x"}[enum[members[0]]] == "x"
    assert enum.__module__ == "norvanecore.file_transfer_desk"


@pytest.mark.parametrize(
    "source, target, expected",
    [
        (LOCAL, LOCAL, T.LOCAL_TO_LOCAL),
        (LOCAL, WORKER, T.LOCAL_TO_NODE),
        (WORKER, LOCAL, T.NODE_TO_LOCAL),
        (LOCAL, S3, T.LOCAL_TO_CLOUD),
        (S3, S3, T.CLOUD_TO_CLOUD),
        (S3, LOCAL, T.CLOUD_TO_LOCAL),
        (WORKER, WORKER, T.NODE_TO_SAME_NODE),  # both machines absent count as the same worker
        (WORKER, S3, T.NODE_TO_CLOUD),
        (LocalKind, S3, T.LOCAL_TO_CLOUD),  # a derived class counts as its kind
    ],
)
def test_the_kind_comes_from_the_two_connection_records(source, target, expected):
    assert request(source, target).file_transfer_type is expected


@pytest.mark.parametrize(
    "source_node, target_node, same",
    [
        (machine("i-1"), machine("i-1", "other.example"), True),
        # The machine kinds and addresses do not matter, only the instance ids.
        (
            machine("i-1"),
            AWSCloudMachine(AWSRegion("us-east-1", "N. Virginia", "use1"), "i-1", None, "u", "n", "a"),
            True,
        ),
        (machine("i-1"), machine("i-2"), False),
        (machine("i-1"), None, False),
        (None, machine("i-1"), False),
    ],
)
def test_two_worker_ends_are_one_worker_when_their_machines_are_equal(source_node, target_node, same):
    d = request(WORKER, WORKER, source_node, target_node)
    if same:
        assert d.file_transfer_type is T.NODE_TO_SAME_NODE
        return
    # Built without a kind and without an error; every use of the kind then fails.
    assert not hasattr(d, "file_transfer_type")
    for text in ("source_text", "target_text"):
        with pytest.raises(AttributeError):
            getattr(d, text)


def test_machines_are_ignored_outside_two_worker_ends():
    d = request(LOCAL, LOCAL, machine("i-1"), machine("i-2"))
    assert d.file_transfer_type is T.LOCAL_TO_LOCAL
    assert (d.source_text, d.target_text) == ("Local : None", "Local : /out")


@pytest.mark.parametrize(
    "source, target, text",
    [
        (S3ConnConf(), WorkerFileConnConf(), "Transfer from S3 to WORKER_FILE is not supported"),
        (WorkerFileConnConf(), RelationalConnConf(), "Transfer from WORKER_FILE to POSTGRESQL is not supported"),
        (ConnConf(conn_type="S3"), LocalDatasetConnConf(), "Transfer from S3 to LOCAL_DATASET is not supported"),
    ],
)
def test_a_pair_without_a_kind_is_refused(source, target, text):
    with pytest.raises(SystemError) as e:
        FileTransferDef(source, None, target, None, [], "/out")
    assert str(e.value) == text


def test_the_request_holds_its_arguments_as_given_and_derives_its_kind_once():
    source, target, paths = WorkerFileConnConf(), LocalDatasetConnConf(), ["/w/a.csv"]
    node = machine("i-1")
    d = FileTransferDef(source, node, target, None, paths, "/out")
    assert list(vars(d)) == [
        "source_conn_conf",
        "source_node",
        "target_conn_conf",
        "target_node",
        "source_path_list",
        "target_dir_path",
        "source_path_to_cut",
        "skip_unmodified_files",
        "file_transfer_type",
    ]
    assert (d.source_conn_conf, d.source_node, d.target_conn_conf, d.source_path_list) == (source, node, target, paths)
    assert d.source_conn_conf is source and d.source_path_list is paths
    assert (d.source_path_to_cut, d.skip_unmodified_files) == (None, True)
    d.target_conn_conf = S3ConnConf()
    assert d.file_transfer_type is T.NODE_TO_LOCAL
    d.target_dir_path = "/elsewhere"
    assert d.target_text == "Local : /elsewhere"


W1, W2 = machine("i-1", "src.example"), machine("i-2", "dst.example")


@pytest.mark.parametrize(
    "source, target, source_node, target_node, texts",
    [
        (WORKER, LOCAL, W1, W2, ("src.example : /data/in", "Local : /out")),
        (LOCAL, WORKER, W1, W2, ("Local : /data/in", "dst.example : /out")),
        (LOCAL, LOCAL, None, None, ("Local : /data/in", "Local : /out")),
        (LOCAL, S3, None, W2, ("Local : /data/in", "Cloud : /out")),
        (S3, S3, None, None, ("Cloud : /data/in", "Cloud : /out")),
        (S3, LOCAL, W1, None, ("src.example : /data/in", "Local : /out")),
        (WORKER, WORKER, W1, machine("i-1", "same.example"), ("src.example : /data/in", "Local : /out")),
        (WORKER, S3, W1, None, ("src.example : /data/in", "Cloud : /out")),
    ],
)
def test_the_texts_name_each_end_by_the_kind(source, target, source_node, target_node, texts):
    d = request(source, target, source_node, target_node, source_path_to_cut="/data/in")
    assert (d.source_text, d.target_text) == texts


@pytest.mark.parametrize(
    "source, target, source_node, target_node, missing",
    [
        (LOCAL, WORKER, None, None, "target_text"),
        (WORKER, LOCAL, None, None, "source_text"),
        (S3, LOCAL, None, None, "source_text"),  # the cloud download names its source machine too
        (WORKER, WORKER, None, None, "source_text"),
    ],
)
def test_a_text_that_names_an_absent_machine_fails_its_assertion(source, target, source_node, target_node, missing):
    d = request(source, target, source_node, target_node)
    with pytest.raises(AssertionError) as e:
        getattr(d, missing)
    assert e.value.args == ()
    other = "target_text" if missing == "source_text" else "source_text"
    assert getattr(d, other).endswith(" : None") or getattr(d, other).endswith(" : /out")


# The request's texts under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "absent machine": """
        from norvanecore.api_base import LocalDatasetConnConf, WorkerFileConnConf
        from norvanecore.file_transfer_desk import FileTransferDef
        d = FileTransferDef(LocalDatasetConnConf(), None, WorkerFileConnConf(), None, [], "/out")
        try:
            d.target_text
        except Exception as e:
            print(type(e).__name__, "dns_address" in str(e))
    """,
}


def test_without_assertions_an_absent_machine_fails_on_its_address(optimized_checks):
    run = optimized_checks["absent machine"].check()
    assert run.stdout.split() == ["AttributeError", "True"]


@pytest.mark.parametrize(
    "cls, members",
    [
        (
            "FileTransferDef",
            {
                "__init__": "(self, source_conn_conf: 'ConnConf', source_node: 'Optional[CloudMachine]', "
                "target_conn_conf: 'ConnConf', target_node: 'Optional[CloudMachine]', "
                "source_path_list: 'List[str]', target_dir_path: 'str', "
                "source_path_to_cut: 'Optional[str]' = None, skip_unmodified_files: 'bool' = True)",
                "source_text": "(self) -> 'str'",
                "target_text": "(self) -> 'str'",
            },
        ),
        (
            "FileTransferManager",
            {
                "__init__": "(self, file_transfer_def: 'FileTransferDef', "
                "on_file_package_transferred: 'Optional[Callable[[str, int], None]]' = None)",
                "_get_handler": "(self) -> 'FileTransferRoute'",
                "get_ready": "(self) -> 'OPResult'",
                "transfer": "(self) -> 'OPResult'",
                "_create_webs_gateway": "(self, node: 'CloudMachine') -> 'WebSocketClient'",
            },
        ),
        (
            "FileTransferManagerFactory",
            {
                "create_download_from_worker_file_transfer_manager": "(file_path: 'str', target_dir_path: 'str', node: 'CloudMachine') -> 'FileTransferManager'",
                "create_upload_to_worker_file_transfer_manager": "(file_path: 'str', target_dir_path: 'str', node: 'CloudMachine') -> 'FileTransferManager'",
            },
        ),
    ],
)
def test_the_classes_have_no_base_and_their_members_in_order(cls, members):
    import inspect

    import norvanecore.file_transfer_desk as desk

    c = getattr(desk, cls)
    assert c.__bases__ == (object,) and c.__module__ == "norvanecore.file_transfer_desk"
    own = [k for k in vars(c) if not k.startswith("__") or k == "__init__"]
    assert own == list(members)
    for name, signature in members.items():
        raw = vars(c)[name]
        kind = {property: "property", staticmethod: "static"}.get(type(raw), "function")
        f = raw.fget if kind == "property" else raw.__func__ if kind == "static" else raw
        assert str(inspect.signature(f)) == signature, name
        assert f.__qualname__ == f"{cls}.{name}"
        assert kind == ("property" if name.endswith("_text") else "static" if cls.endswith("Factory") else "function")
