"""The transfer manager: the route each kind gets (checks in order, a worker process only where the row needs
one), the status loads of get_ready, the states of transfer and the factory's two managers. Routes and the
API hub are small doubles here; the real ones run in test_file_transfer_end_to_end.py."""

import logging

import pytest

import norvanecore.file_transfer_desk as desk
from norvanecore.api_base import LocalDatasetConnConf, S3ConnConf, WorkerFileConnConf
from norvanecore.cloud_spec import LocalCloudMachine
from norvanecore.core_spec import OPResult
from norvanecore.file_transfer_desk import (
    FileTransferDef,
    FileTransferManager,
    FileTransferManagerFactory,
    FileTransferStatus,
    FileTransferType,
)

S = FileTransferStatus
ROUTES = [
    "LocalToWorkerFileTransferRoute",
    "NodeToLocalDatasetTransferRoute",
    "LocalToLocalDatasetTransferRoute",
    "LocalToCloudFileTransferRoute",
    "CloudToCloudFileTransferRoute",
    "CloudToLocalDatasetTransferRoute",
    "WorkerToSameWorkerFileTransferRoute",
    "NodeToCloudFileTransferRoute",
]


class Hub:
    """api_hub_glbl's create_process: hands out numbered clients, or the scripted answer."""

    def __init__(self):
        self.asked = []
        self.clients = []
        self.answer = None

    def create_process(self, *args, **kwargs):
        self.asked.append((args, kwargs))
        if self.answer is not None:
            return self.answer
        self.clients.append(type("Client", (), {"number": len(self.asked)})())
        return self.clients[-1], len(self.asked), OPResult(success=True)


class Route:
    """A route double: records its arguments, answers its loads as scripted and runs `work` as its transfer."""

    made = []
    source_result = target_result = None
    work = None

    def __init__(self, *args):
        self.args = args
        self.calls = []
        Route.made.append(self)

    def load_source_file_status(self):
        self.calls.append("source")
        return Route.source_result or OPResult(success=True)

    def load_target_file_status(self):
        self.calls.append("target")
        return Route.target_result or OPResult(success=True)

    def transfer(self):
        self.calls.append("transfer")
        if Route.work:
            Route.work(self)


@pytest.fixture(autouse=True)
def scripted_loads(monkeypatch):
    """Every route double loads successfully and transfers nothing unless a test scripts it."""
    monkeypatch.setattr(Route, "source_result", None)
    monkeypatch.setattr(Route, "target_result", None)
    monkeypatch.setattr(Route, "work", None)


@pytest.fixture
def hub(monkeypatch):
    hub = Hub()
    monkeypatch.setattr(desk, "api_hub_glbl", hub)
    monkeypatch.setattr(Route, "made", [])
    for name in ROUTES:
        monkeypatch.setattr(desk, name, type(name, (Route,), {}))
    return hub


W1, W2 = LocalCloudMachine(instance_id="i-1"), LocalCloudMachine(instance_id="i-2")
LOCAL, WORKER, S3 = LocalDatasetConnConf, WorkerFileConnConf, S3ConnConf


def request(source, target, source_node=None, target_node=None):
    return FileTransferDef(source(), source_node, target(), target_node, ["/src/a.csv"], "/dst", "/src", False)


def progress(path, size):
    pass


def test_a_new_manager_holds_its_request_and_callback_and_is_initial():
    d = request(LOCAL, LOCAL)
    m = FileTransferManager(d, progress)
    assert list(vars(m)) == ["logger", "file_transfer_def", "on_file_package_transferred", "status", "handler"]
    assert m.logger is logging.getLogger("norvane.core")
    assert (m.file_transfer_def, m.on_file_package_transferred, m.status, m.handler) == (d, progress, S.INITIAL, None)
    assert m.file_transfer_def is d
    assert FileTransferManager(d).on_file_package_transferred is None


@pytest.mark.parametrize(
    "source, target, source_node, target_node, route, node, leading",
    [
        (LOCAL, WORKER, None, W2, "LocalToWorkerFileTransferRoute", W2, ["client"]),
        (WORKER, LOCAL, W1, None, "NodeToLocalDatasetTransferRoute", W1, ["client"]),
        (LOCAL, LOCAL, W1, W2, "LocalToLocalDatasetTransferRoute", None, []),
        (LOCAL, S3, W1, W2, "LocalToCloudFileTransferRoute", W2, ["client", "target"]),
        (S3, S3, W1, W2, "CloudToCloudFileTransferRoute", W1, ["client", "source", "target"]),
        (S3, LOCAL, W1, None, "CloudToLocalDatasetTransferRoute", W1, ["client", "source", "target"]),
        (
            WORKER,
            WORKER,
            W1,
            LocalCloudMachine(instance_id="i-1"),
            "WorkerToSameWorkerFileTransferRoute",
            W1,
            ["client", "source"],
        ),
        (WORKER, S3, W1, None, "NodeToCloudFileTransferRoute", W1, ["client", "target"]),
    ],
)
def test_each_kind_gets_its_route_with_a_client_of_the_worker_it_names(
    hub, source, target, source_node, target_node, route, node, leading
):
    d = request(source, target, source_node, target_node)
    m = FileTransferManager(d, progress)
    made = m._get_handler()
    assert type(made).__name__ == route and m.handler is None
    assert hub.asked == ([((node,), {})] if node is not None else [])
    values = {
        "client": hub.clients[0] if hub.clients else None,
        "source": d.source_conn_conf,
        "target": d.target_conn_conf,
    }
    expected = [values[a] for a in leading] + [d.source_path_list, "/dst", progress, "/src", False]
    assert list(made.args) == expected
    assert made.args[-3] is progress and made.args[len(leading)] is d.source_path_list
    for got, want in zip(made.args, [values[a] for a in leading]):
        assert got is want


def replaced(field, value):
    def change(d):
        setattr(d, field, value)

    return change


@pytest.mark.parametrize(
    "source, target, source_node, target_node, change, client_made",
    [
        (LOCAL, WORKER, None, None, None, False),
        (WORKER, LOCAL, None, None, None, False),
        (LOCAL, S3, None, None, None, False),
        # The cloud kinds need a worker too: their storage is listed through it.
        (S3, S3, None, None, None, False),
        (S3, LOCAL, None, None, None, False),
        # Both machines absent are equal; the presence check then fails.
        (WORKER, WORKER, None, None, None, False),
        (WORKER, WORKER, W1, W1, replaced("target_node", W2), False),
        (WORKER, WORKER, W1, W1, replaced("target_conn_conf", LocalDatasetConnConf()), False),
        (WORKER, S3, None, None, None, False),
        (WORKER, S3, W1, None, replaced("source_conn_conf", LocalDatasetConnConf()), False),
        # The storage checks of the cloud kinds come after the client, which is not given back.
        (S3, S3, W1, None, replaced("source_conn_conf", LocalDatasetConnConf()), True),
        (S3, S3, W1, None, replaced("target_conn_conf", LocalDatasetConnConf()), True),
        (S3, LOCAL, W1, None, replaced("target_conn_conf", S3ConnConf()), True),
    ],
)
def test_a_failed_check_of_the_route_choice_is_a_bare_assertion(
    hub, source, target, source_node, target_node, change, client_made
):
    d = request(source, target, source_node, target_node)
    if change:
        change(d)
    m = FileTransferManager(d)
    with pytest.raises(AssertionError) as e:
        m.get_ready()
    assert e.value.args == () and Route.made == [] and m.handler is None and m.status is S.INITIAL
    assert len(hub.asked) == (1 if client_made else 0)


# The route choice under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "route choice": """
        import norvanecore.file_transfer_desk as desk
        from norvanecore.api_base import LocalDatasetConnConf, WorkerFileConnConf
        from norvanecore.core_spec import OPResult
        asked = []
        class Hub:
            def create_process(self, node):
                asked.append(node)
                return "client", 1, OPResult(success=True)
        desk.api_hub_glbl = Hub()
        desk.LocalToWorkerFileTransferRoute = lambda *args: args
        d = desk.FileTransferDef(LocalDatasetConnConf(), None, WorkerFileConnConf(), None, ["a"], "/t")
        print(desk.FileTransferManager(d)._get_handler()[0], asked)
    """,
}


def test_without_assertions_the_choice_goes_on_with_what_the_request_holds(optimized_checks):
    run = optimized_checks["route choice"].check()
    assert run.stdout.split() == ["client", "[None]"]


def test_a_kind_that_is_no_member_is_not_implemented(hub):
    d = request(LOCAL, LOCAL)
    d.file_transfer_type = 9
    with pytest.raises(NotImplementedError, match=r"^File transfer type: 9 not supported\.$"):
        FileTransferManager(d).get_ready()


def test_a_request_without_a_kind_makes_no_route(hub):
    d = request(WORKER, WORKER, W1, W2)
    m = FileTransferManager(d)
    with pytest.raises(AttributeError):
        m.transfer()
    assert (m.status, m.handler, hub.asked, Route.made) == (S.INITIAL, None, [], [])


@pytest.mark.parametrize(
    "answer, error",
    [
        ((None, None, OPResult(error=True, msg="no room")), "no room"),
        # An error result wins even when a client came with it.
        (("client", 3, OPResult(error=True, msg="refused")), "refused"),
        ((None, None, OPResult(success=True)), "Could not create connection. (webs_gateway)"),
    ],
)
def test_no_worker_process_is_a_connection_error(hub, answer, error):
    hub.answer = answer
    m = FileTransferManager(request(LOCAL, WORKER, None, W1))
    with pytest.raises(ConnectionError) as e:
        m.get_ready()
    assert str(e.value) == error and (m.handler, m.status) == (None, S.INITIAL)


@pytest.mark.parametrize(
    "source_ok, target_ok, loads, status",
    [
        (True, True, ["source", "target"], S.READY),
        (False, True, ["source"], S.INITIAL),
        (True, False, ["source", "target"], S.INITIAL),
    ],
)
def test_get_ready_loads_the_source_then_the_target(hub, source_ok, target_ok, loads, status):
    Route.source_result = OPResult(success=True) if source_ok else OPResult(error=True, msg="source")
    Route.target_result = OPResult(success=True) if target_ok else OPResult(error=True, msg="target")
    m = FileTransferManager(request(LOCAL, LOCAL))
    result = m.get_ready()
    assert result is (Route.target_result if source_ok else Route.source_result)
    assert m.handler.calls == loads and m.status is status


def test_every_get_ready_makes_a_new_route_with_a_new_process(hub):
    m = FileTransferManager(request(WORKER, LOCAL, W1))
    m.get_ready()
    first = m.handler
    m.status = S.FINISHED
    m.get_ready()
    assert m.handler is not first and m.status is S.READY and len(hub.asked) == 2
    assert m.handler.args[0] is hub.clients[1]


def test_a_load_that_raises_reaches_the_caller_and_keeps_the_new_route(hub):
    def broken(self):
        raise OSError("disk gone")

    m = FileTransferManager(request(LOCAL, LOCAL))
    desk.LocalToLocalDatasetTransferRoute.load_target_file_status = broken
    with pytest.raises(OSError):
        m.get_ready()
    assert m.handler is Route.made[0] and m.status is S.INITIAL


def test_transfer_makes_a_new_manager_ready_and_runs_its_route(hub):
    seen = []
    Route.work = lambda route: seen.append(m.status)
    m = FileTransferManager(request(LOCAL, LOCAL))
    result = m.transfer()
    assert (result.success, result.msg) == (True, "Transfer finished successfully")
    assert seen == [S.IN_PROGRESS] and m.status is S.FINISHED
    assert m.handler.calls == ["source", "target", "transfer"]


def test_transfer_of_a_manager_that_is_not_ready_runs_nothing(hub):
    Route.target_result = OPResult(error=True, msg="target listing failed")
    m = FileTransferManager(request(LOCAL, LOCAL))
    result = m.transfer()
    assert (result.error, result.msg) == (True, "Couldn't start transfer. FileTransfer is not ready.")
    assert m.status is S.INITIAL and m.handler.calls == ["source", "target"]


@pytest.mark.parametrize("state", [S.READY, S.IN_PROGRESS, S.FINISHED, S.STOPPED_WITH_ERROR])
def test_transfer_from_any_later_state_runs_the_same_route_again(hub, state):
    m = FileTransferManager(request(LOCAL, LOCAL))
    m.get_ready()
    m.status = state
    assert m.transfer().success and m.status is S.FINISHED
    assert m.handler.calls == ["source", "target", "transfer"] and len(Route.made) == 1


def test_transfer_without_a_route_fails_its_assertion(hub):
    m = FileTransferManager(request(LOCAL, LOCAL))
    m.status = S.READY
    with pytest.raises(AssertionError):
        m.transfer()
    assert m.status is S.READY


def raising(error):
    def work(route):
        raise error

    return work


def test_a_failing_route_stops_the_transfer_with_an_error_result(hub, core_logs):
    Route.work = raising(SystemError("Could not copy files on Worker. no space"))
    m = FileTransferManager(request(LOCAL, LOCAL))
    result = m.transfer()
    assert result.error and result.msg.startswith("Transfer stopped with error")
    assert "no space" in result.msgs and m.status is S.STOPPED_WITH_ERROR
    errors = [r for r in core_logs.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Transfer stopped with error"]
    assert errors[0].exc_info[0] is SystemError


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_an_interrupt_or_exit_is_recorded_logged_and_raised_again(hub, core_logs, error):
    Route.work = raising(error)
    m = FileTransferManager(request(LOCAL, LOCAL))
    with pytest.raises(type(error)) as e:
        m.transfer()
    assert e.value is error and m.status is S.STOPPED_WITH_ERROR
    errors = [r for r in core_logs.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Transfer stopped with error"]
    assert errors[0].exc_info[1] is error


@pytest.mark.parametrize(
    "file_path, cut",
    [
        ("/home/u/sheets/a.nvx", "/home/u/sheets"),
        ("/a.nvx", "/"),
        ("a.nvx", ""),
        ("sheets//a.nvx", "sheets"),
    ],
)
@pytest.mark.parametrize(
    "make, kinds, nodes",
    [
        (FileTransferManagerFactory.create_download_from_worker_file_transfer_manager, (WORKER, LOCAL), ("node", None)),
        (FileTransferManagerFactory.create_upload_to_worker_file_transfer_manager, (LOCAL, WORKER), (None, "node")),
    ],
)
def test_the_factory_moves_one_file_with_its_folder_cut_and_nothing_skipped(file_path, cut, make, kinds, nodes):
    node = LocalCloudMachine(instance_id="i-9")
    m = make(file_path, "/target", node)
    d = m.file_transfer_def
    assert type(m) is FileTransferManager and m.on_file_package_transferred is None and m.status is S.INITIAL
    assert (type(d.source_conn_conf), type(d.target_conn_conf)) == kinds
    assert (d.source_node, d.target_node) == tuple(node if n else None for n in nodes)
    assert (d.source_path_list, d.target_dir_path, d.source_path_to_cut, d.skip_unmodified_files) == (
        [file_path],
        "/target",
        cut,
        False,
    )
    assert d.file_transfer_type is (
        FileTransferType.NODE_TO_LOCAL if kinds[0] is WORKER else FileTransferType.LOCAL_TO_NODE
    )
