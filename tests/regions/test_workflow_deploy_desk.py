"""WorkflowDeployMgr and its factory: the files of a folder pushed into a workflow service's git repository through
the fake console (its external services and git push), with the real console gateway."""

import logging
import os

import pytest

from norvanecore import workflow_deploy_desk as desk
from norvanecore.cloud_spec import K8sRegion
from norvanecore.k8s_console_gateway import K8sConsoleGateway
from norvanecore.workflow_deploy_desk import WorkflowDeployMgr, WorkflowDeployMgrFactory

from peers import console_services

API = "/console/api/"
PUSH = API + "git/push/"
EXTERNAL = API + "externalservice/externalservices/"
KEY = "airflow-1"  # the fake console's workflow service, git key "git-a"
NO_KEY = "Workflow: '{}' does not have a git key to push.\nPlease contact your system administrator."


@pytest.fixture
def services(console):
    return console_services.of(console)


@pytest.fixture
def manager(k8s_region):
    return WorkflowDeployMgr(K8sConsoleGateway(region=k8s_region))


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "dags"
    path.mkdir()
    return path


def workflow(services):
    return next(s for s in services.external if s["key"] == KEY)


def deployed(core_logs):
    return [r.getMessage() for r in core_logs.records if r.getMessage().startswith("Deploying files: ")]


def make_entries(folder, entries):
    for kind, name in entries:
        path = folder / name
        if kind == "file":
            path.write_bytes(name.encode() + b"\n")
        elif kind == "dir":
            path.mkdir()
            (path / "inner.py").write_bytes(b"inner\n")
        elif kind == "link to file":
            (folder.parent / ("target-" + name)).write_bytes(b"linked\n")
            path.symlink_to(folder.parent / ("target-" + name))
        elif kind == "link to dir":
            (folder.parent / "target-dir").mkdir()
            path.symlink_to(folder.parent / "target-dir")
        elif kind == "broken link":
            path.symlink_to(folder.parent / "nowhere")
        elif kind == "fifo":
            os.mkfifo(path)


@pytest.mark.parametrize(
    "entries, kept",
    [
        ([("file", "etl.py"), ("file", ".env"), ("file", "__init__.py"), ("dir", "sub")], ["etl.py"]),
        (
            [("file", "_private.py"), ("file", "a__b.py"), ("file", "__main__.py"), ("file", "_")],
            ["_private.py", "a__b.py", "_"],
        ),
        (
            [
                ("link to file", "linked.py"),
                ("link to dir", "linked_dir"),
                ("broken link", "broken.py"),
                ("fifo", "pipe"),
                ("file", "plain.txt"),
            ],
            ["linked.py", "plain.txt"],
        ),
        # Hidden or double-underscore folders are skipped as folders; ".." style names as hidden.
        ([("dir", ".git"), ("dir", "__pycache__"), ("file", "..odd"), ("file", "._mac")], []),
        (
            [("file", n) for n in ("k.py", "b.py", "x.py", "a.py", "q.py", "m.py", "c.py", "z.py", "e.py", "d.py")],
            ["k.py", "b.py", "x.py", "a.py", "q.py", "m.py", "c.py", "z.py", "e.py", "d.py"],
        ),
        ([], []),
    ],
)
def test_the_files_pushed_and_their_order(manager, services, core_logs, folder, entries, kept):
    make_entries(folder, entries)
    in_listing_order = [n for n in os.listdir(folder) if n in kept]  # the directory's order, never sorted
    result = manager.deploy_workflow(KEY, "ada/etl", str(folder))
    assert result.success
    [(fields, files)] = services.pushes
    assert fields == {"git_key": "git-a", "push_folder": "ada/etl"}
    assert [name for name, _ in files] == in_listing_order
    for name, data in files:
        assert data == (folder / name).read_bytes()
    assert deployed(core_logs) == ["Deploying files: " + repr([str(folder / n) for n in in_listing_order])]


@pytest.mark.parametrize("given, shown", [("dags", "dags/"), ("dags/", "dags/"), ("./dags//", "./dags//")])
def test_the_folder_path_is_joined_as_given(manager, services, core_logs, folder, monkeypatch, given, shown):
    (folder / "etl.py").write_bytes(b"etl\n")
    monkeypatch.chdir(folder.parent)
    assert manager.deploy_workflow(KEY, "d", given).success
    assert deployed(core_logs) == [f"Deploying files: ['{shown}etl.py']"]
    [record] = [r for r in core_logs.records if r.getMessage().startswith("Deploying")]
    assert record.levelno == logging.INFO and record.name == "norvane.core"


def test_odd_names_keep_their_text_in_the_log_line_and_the_push(core_logs, tmp_path):
    # Quotes, and a name that is not UTF-8 (os.listdir gives it as a surrogate escape): the names go on as the
    # listing's texts, and the log line is the list's own written form. A recording gateway takes the push, as
    # the fake console's multipart cannot carry a file name that is not UTF-8.
    from types import SimpleNamespace
    from norvanecore.core_spec import OPResult

    folder = tmp_path / "dåg's"
    folder.mkdir()
    for name in (b"it's.py", b'say "hi".py', b"\xff\xfe.py"):
        open(os.path.join(os.fsencode(folder), name), "wb").close()
    pushes = []

    class Gateway:
        def get_workflow_service_by_key(self, key):
            return SimpleNamespace(name="F", git_key="g"), OPResult(success=True)

        def push_files_to_git(self, **arguments):
            pushes.append(arguments)
            return OPResult(success=True)

    assert WorkflowDeployMgr(Gateway()).deploy_workflow("k", "d", str(folder)).success
    paths = [str(folder) + "/" + name for name in os.listdir(folder)]
    assert "\udcff\udcfe.py" in os.listdir(folder)
    assert pushes == [{"git_key": "g", "push_folder_name": "d", "file_paths": paths}]
    assert deployed(core_logs) == ["Deploying files: " + repr(paths)]


@pytest.mark.parametrize("destination", ["ada/dag-1", "ada/../x//y/", "", " spaced ", "üser/dåg"])
def test_the_destination_reaches_the_push_unchanged(manager, services, folder, destination):
    (folder / "etl.py").write_bytes(b"etl\n")
    assert manager.deploy_workflow(KEY, destination, str(folder)).success
    [(fields, _)] = services.pushes
    assert fields["push_folder"] == destination


def test_an_unknown_key_returns_the_lookup_result_without_reading_the_folder(manager, console, tmp_path):
    result = manager.deploy_workflow("no-such-service", "d", str(tmp_path / "missing"))
    assert result.error and result.msg == "Service with key : no-such-service not found"
    assert console.requests_to(PUSH) == []


def test_an_unreadable_service_list_is_returned(manager, console, tmp_path):
    console.reply("GET", EXTERNAL, status=500, json={"msg": "console down", "details": "later"})
    result = manager.deploy_workflow(KEY, "d", str(tmp_path / "missing"))
    assert result.error and "console down" in result.msg
    assert console.requests_to(PUSH) == []


@pytest.mark.parametrize("git_key", ["git-a", None, ""])
@pytest.mark.parametrize(
    "make, error",
    [
        (lambda folder: folder / "missing", FileNotFoundError),
        (lambda folder: (folder / "a-file").write_bytes(b"") or folder / "a-file", NotADirectoryError),
    ],
)
def test_a_folder_that_cannot_be_listed_raises_before_the_git_key_is_checked(
    manager, services, console, folder, git_key, make, error
):
    workflow(services)["git_key"] = git_key
    with pytest.raises(error):
        manager.deploy_workflow(KEY, "d", str(make(folder)))
    assert console.requests_to(PUSH) == []


@pytest.mark.parametrize("git_key", [None, ""])
def test_a_service_without_a_git_key_asserts_and_sends_nothing(manager, services, console, core_logs, folder, git_key):
    (folder / "etl.py").write_bytes(b"etl\n")
    workflow(services)["git_key"] = git_key
    workflow(services)["name"] = "Flöws 'main'"
    with pytest.raises(AssertionError) as raised:
        manager.deploy_workflow(KEY, "d", str(folder))
    assert str(raised.value) == NO_KEY.format("Flöws 'main'")
    assert console.requests_to(PUSH) == [] and deployed(core_logs) == []


# The git key check under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "git key": """
        from types import SimpleNamespace
        from norvanecore.core_spec import OPResult
        from norvanecore.workflow_deploy_desk import WorkflowDeployMgrFactory

        class Client:
            def get_workflow_service_by_key(self, key):
                return SimpleNamespace(name="Flows", git_key=""), OPResult(success=True)
            def push_files_to_git(self, **kwargs):
                print("pushed")

        try:
            WorkflowDeployMgrFactory.create_with_console_client(Client()).deploy_workflow("k", "d", ".")
        except AssertionError as e:
            print(repr(str(e)))
    """,
}


def test_the_git_key_check_holds_under_optimisation(optimized_checks):
    run = optimized_checks["git key"].check()
    assert run.stdout.strip() == repr(NO_KEY.format("Flows"))


def test_a_refused_push_gives_the_error_result(manager, console, folder):
    (folder / "etl.py").write_bytes(b"etl\n")
    console.reply("POST", PUSH, status=500, json={"msg": "repository locked", "details": "try later"})
    result = manager.deploy_workflow(KEY, "d", str(folder))
    assert result.error and result.msg == "Could not push files to git\nrepository locked"
    assert result.details == "try later"


def test_the_manager_keeps_its_gateway_and_sends_nothing_when_made(console):
    gateway = object()
    manager = WorkflowDeployMgrFactory.create_with_console_client(gateway)
    assert type(manager) is WorkflowDeployMgr and manager.k8s_client is gateway
    assert WorkflowDeployMgr(gateway).k8s_client is gateway
    assert WorkflowDeployMgr.logger is logging.getLogger("norvane.core") and "logger" not in vars(manager)
    assert console.requests == []


def test_create_logs_in_with_the_refresh_token(console, services, folder, monkeypatch):
    from norvanecore.token_desk import K8sTokenManager

    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})
    refresh = console.add_user("ada@example.com", "pw", username="ada")
    manager = WorkflowDeployMgrFactory.create(host_url=console.url, refresh_token=refresh)
    assert console.requests == []
    gateway = manager.k8s_client
    assert isinstance(gateway, K8sConsoleGateway) and isinstance(gateway.region, K8sRegion)
    config = gateway.region.k8s_config
    assert (config.host_url, config.email, config.refresh_token, config.access_token) == (
        console.url,
        "",
        refresh,
        None,
    )
    (folder / "etl.py").write_bytes(b"etl\n")
    assert manager.deploy_workflow(KEY, "ada/etl", str(folder)).success
    assert services.pushes[0][1] == [("etl.py", b"etl\n")]


def test_create_with_region_makes_a_gateway_on_it(k8s_region):
    manager = WorkflowDeployMgrFactory.create_with_region(k8s_region)
    assert isinstance(manager.k8s_client, K8sConsoleGateway) and manager.k8s_client.region is k8s_region
    with pytest.raises(AssertionError):
        WorkflowDeployMgrFactory.create_with_region(object())


def test_the_factories_make_the_class_the_module_holds_now(k8s_region, monkeypatch):
    class Recording(WorkflowDeployMgr):
        pass

    monkeypatch.setattr(desk, "WorkflowDeployMgr", Recording)
    assert type(WorkflowDeployMgrFactory.create_with_region(k8s_region)) is Recording
    assert type(WorkflowDeployMgrFactory.create_with_console_client(None)) is Recording
    assert type(WorkflowDeployMgrFactory.create("https://console.example", "r")) is Recording
