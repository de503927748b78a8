"""The store of the connections saved in the settings file and the provider of AWS regions over it: the
region filter, first-match updates and deletions, the outcomes and their texts, and one lock around each
read-change-write cycle of the store."""

import logging
import re
import threading
import time

import pytest

from hub_nodes import remove, scripted_provider

from norvanecore.api_base import S3ConnConf
from norvanecore.cloud_spec import AWSRegion, NodeState, PresetConnection, WorkerFileConnection
from norvanecore.conf_model import PresetConnectionConfiguration, PresetConnectionConfigurations
from norvanecore.core_settings import core_settings_glbl
from norvanecore import preset_conn
from norvanecore.preset_conn import (
    LocalSavedPresetConnectionProvider,
    PresetConnectionLocalReaderWriter,
    PresetConnectionType,
)

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture(autouse=True)
def home(settings_home):
    """Every test on a settings file of its own, with nothing saved."""
    return settings_home


def east():
    return AWSRegion("us-east-1", "US East (N. Virginia)", "N. Virginia")


def west():
    return AWSRegion("us-west-2", "US West (Oregon)", "Oregon")


def conf(bucket="b"):
    return S3ConnConf(s3_bucket=bucket)


def connection(key, region=None, uuid=None, bucket="b"):
    return PresetConnection(uuid=uuid or "u-" + key, key=key, region=region or east(), conn_conf=conf(bucket))


def entry(key, cloud="AWS", region_name="us-east-1", uuid=None):
    return PresetConnectionConfiguration(
        uuid=uuid or "u-" + key,
        conn_conf=conf().model_dump(),
        key=key,
        cloud=cloud,
        region_name=region_name,
        can_write=True,
        owner_email="?@?.?",
    )


def store_entries(*entries):
    core_settings_glbl.preset_conn_confs = PresetConnectionConfigurations(preset_conn_conf_list=list(entries))


def stored():
    """(uuid, key, cloud, region_name) of every saved entry, in order."""
    return [(e.uuid, e.key, e.cloud, e.region_name) for e in core_settings_glbl.preset_conn_confs.preset_conn_conf_list]


def unreadable():
    """Saved text that does not decode: every read of the saved list raises."""
    if not core_settings_glbl.config.has_section("connections"):
        core_settings_glbl.config.add_section("connections")
    core_settings_glbl.config.set("connections", "data", "not base64 !")


class SettingsSpy:
    """The settings as a store sees them, recording each read and write of the saved list; `pause` seconds
    between reading and handing the list over widen the window in which another cycle could slip in."""

    def __init__(self, pause=0.0, value=None):
        self.events = []
        self.pause = pause
        self.value = value

    @property
    def preset_conn_confs(self):
        self.events.append("read")
        value = core_settings_glbl.preset_conn_confs if self.value is None else self.value
        if self.pause:
            time.sleep(self.pause)
        return value

    @preset_conn_confs.setter
    def preset_conn_confs(self, value):
        self.events.append("write")
        core_settings_glbl.preset_conn_confs = value


def spied_store(pause=0.0):
    store = PresetConnectionLocalReaderWriter()
    store.core_settings = SettingsSpy(pause)
    return store


# --- the store -------------------------------------------------------------------------------------------


def test_listing_takes_only_the_region_own_entries_in_stored_order():
    store_entries(
        entry("a"),
        entry("w", region_name="us-west-2"),
        entry("k", cloud="k8s"),
        entry("b"),
        entry("case", region_name="US-EAST-1"),
        entry("c"),
    )
    found = PresetConnectionLocalReaderWriter().get_connections(east())
    assert [(c.key, c.uuid, c.editable, type(c)) for c in found] == [
        ("a", "u-a", True, PresetConnection),
        ("b", "u-b", True, PresetConnection),
        ("c", "u-c", True, PresetConnection),
    ]
    assert found[0].region.name == "us-east-1" and found[0].conn_conf.s3_bucket == "b"
    assert [c.key for c in PresetConnectionLocalReaderWriter().get_connections(region=west())] == ["w"]


@pytest.mark.parametrize(
    "change", [lambda s: s.update_connection(connection("a")), lambda s: s.delete_connection("u-a")]
)
def test_store_with_nothing_saved_lists_nothing_and_still_saves_the_file(home, change):
    conf_file = home / ".norvane" / "core.conf"
    store = PresetConnectionLocalReaderWriter()
    assert store.get_connections(east()) == []
    assert not conf_file.exists() or "[connections]" not in conf_file.read_text()
    change(store)
    assert "[connections]" in conf_file.read_text()
    assert stored() == []


def test_first_match_rules_for_update_and_delete_whatever_the_region():
    store = PresetConnectionLocalReaderWriter()
    twin = connection("first", uuid="same")
    store.add_connection(twin)
    store.add_connection(preset_conn=connection("other", region=west()))
    store.add_connection(twin)
    assert stored() == [
        ("same", "first", "AWS", "us-east-1"),
        ("u-other", "other", "AWS", "us-west-2"),
        ("same", "first", "AWS", "us-east-1"),
    ]

    store.update_connection(connection("moved", region=west(), uuid="same"))
    assert stored() == [
        ("same", "moved", "AWS", "us-west-2"),
        ("u-other", "other", "AWS", "us-west-2"),
        ("same", "first", "AWS", "us-east-1"),
    ]
    store.delete_connection("same")
    assert stored() == [("u-other", "other", "AWS", "us-west-2"), ("same", "first", "AWS", "us-east-1")]
    store.delete_connection(conn_uuid="u-other")
    assert stored() == [("same", "first", "AWS", "us-east-1")]


@pytest.mark.parametrize(
    "change",
    [
        lambda s: s.update_connection(connection("z", uuid="nobody")),
        lambda s: s.delete_connection("nobody"),
        lambda s: s.delete_connection(None),
    ],
)
def test_unknown_uuid_changes_nothing_but_is_written_back_silently(change, core_logs):
    store_entries(entry("a"), entry("b"))
    store = spied_store()
    change(store)
    assert store.core_settings.events == ["read", "write"]
    assert [key for _, key, _, _ in stored()] == ["a", "b"]
    assert [r for r in core_logs.records if r.name == "norvane.core"] == []


@pytest.mark.parametrize(
    "operation, warning",
    [("add_connection", "Can not add None connection!"), ("update_connection", "Can not update None connection!")],
)
def test_none_connection_is_refused_with_a_warning_and_nothing_touched(operation, warning, core_logs):
    store = spied_store()
    assert getattr(store, operation)(None) is None
    assert store.core_settings.events == []
    assert [(r.levelname, r.getMessage()) for r in core_logs.records if r.name == "norvane.core"] == [
        ("WARNING", warning)
    ]


@pytest.mark.parametrize(
    "change", [lambda s: s.update_connection(connection("z", uuid="nobody")), lambda s: s.delete_connection("nobody")]
)
def test_an_entry_that_is_no_saved_configuration_stops_the_walk_unsaved(change):
    broken = PresetConnectionConfigurations(preset_conn_conf_list=[entry("a")])
    broken.preset_conn_conf_list.append({"uuid": "nobody"})
    store = PresetConnectionLocalReaderWriter()
    store.core_settings = SettingsSpy(value=broken)
    with pytest.raises(AssertionError):
        change(store)
    assert store.core_settings.events == ["read"] and len(broken.preset_conn_conf_list) == 2


def test_a_connection_without_configuration_is_refused_before_the_write_back():
    store = spied_store()
    with pytest.raises(AssertionError):
        store.add_connection(PresetConnection(uuid="u", key="k", region=east()))
    assert store.core_settings.events == ["read"] and stored() == []


def test_unreadable_saved_text_reaches_every_reader_and_nothing_is_written():
    unreadable()
    store = spied_store()
    for operation in (
        lambda: store.get_connections(east()),
        lambda: store.add_connection(connection("a")),
        lambda: store.update_connection(connection("a")),
        lambda: store.delete_connection("u-a"),
    ):
        with pytest.raises(OSError):
            operation()
    assert "write" not in store.core_settings.events


NAMES = [f"c{n}-{k}" for n in range(4) for k in range(4)]


@pytest.mark.parametrize(
    "saved, change, left",
    [
        ([], lambda store, name: store.add_connection(connection(name)), sorted(NAMES)),
        (
            NAMES,
            lambda store, name: store.update_connection(connection("new-" + name, uuid="u-" + name)),
            sorted("new-" + name for name in NAMES),
        ),
        (NAMES, lambda store, name: store.delete_connection("u-" + name), []),
    ],
    ids=["add", "update", "delete"],
)
def test_concurrent_cycles_of_several_stores_lose_no_change(saved, change, left):
    # Each cycle pauses between reading and changing the list; without one lock shared by every store a
    # second cycle reads the same list in that pause and the later write drops the earlier change.
    store_entries(*[entry(name) for name in saved])

    def work(number):
        store = spied_store(pause=0.002)
        for k in range(4):
            change(store, f"c{number}-{k}")

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(key for _, key, _, _ in stored()) == left


# --- the provider of AWS regions -------------------------------------------------------------------------


@pytest.fixture(autouse=True)
def nodes():
    """The node lists that cloud_manager_glbl keeps for the two regions in this test (node managers cached
    for them, empty): nodes(*records) stores the records in the us-east-1 one."""
    regions = [east(), west()]
    managers = []
    for region in regions:
        remove(region)
        managers.append(scripted_provider(region))
    yield lambda *records: managers[0].set_node_list(list(records))
    for region in regions:
        remove(region)


def aws_machine(name, state=NodeState.RUNNING):
    from norvanecore.cloud_spec import AWSCloudMachine

    return AWSCloudMachine(east(), "i-" + name, None, "uuid-" + name, name, name + ".example", state=state)


class Recorder:
    """Stands in for one collaborator of a provider, recording the calls that reach it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append(name)


def test_listing_gives_live_worker_files_then_the_region_saved_connections(nodes):
    nodes(aws_machine("one"), aws_machine("gone", NodeState.TERMINATED), aws_machine("two"))
    store_entries(entry("a"), entry("w", region_name="us-west-2"), entry("b"), entry("c"))
    provider = LocalSavedPresetConnectionProvider(east())
    every = provider.get_conn_list()
    assert [type(c) for c in every] == [WorkerFileConnection] * 2 + [PresetConnection] * 3
    assert [c.node_instance_id for c in every[:2]] == ["i-one", "i-two"]
    assert [c.key for c in every[2:]] == ["a", "b", "c"]
    assert [c.uuid for c in provider.get_conn_list(None)] == [c.uuid for c in every]
    assert [c.node_instance_id for c in provider.get_conn_list(PresetConnectionType.WN_FILE)] == ["i-one", "i-two"]
    assert [c.key for c in provider.get_conn_list(preset_conn_type=PresetConnectionType.DATA_CONNECTION)] == [
        "a",
        "b",
        "c",
    ]


@pytest.mark.parametrize("kind", [PresetConnectionType.MODEL, PresetConnectionType.WORKFLOW, 2, "WN_FILE"])
def test_listing_other_kinds_asks_nobody(kind):
    provider = LocalSavedPresetConnectionProvider(east())
    provider.cloud_manager, provider.conn_reader_writer = Recorder(), Recorder()
    assert provider.get_conn_list(kind) == []
    assert provider.cloud_manager.calls == [] and provider.conn_reader_writer.calls == []


@pytest.mark.parametrize(
    "tree_path, name, key",
    [
        ("/sales/2024/", "orders", "sales/2024/orders"),
        ("sales", "orders", "sales/orders"),
        ("//a/b//", "c", "a/b/c"),
        ("", "orders", "/orders"),
        (None, " /orders/ ", " /orders/ "),
    ],
)
def test_create_saves_the_key_from_folder_and_name_and_reads_back(tree_path, name, key):
    provider = LocalSavedPresetConnectionProvider(east())
    conn_uuid, outcome = provider.create(name, conf("orders"), tree_path)
    assert UUID.match(conn_uuid) and outcome.success and outcome.msg is None and outcome.details is None
    assert stored() == [(conn_uuid, key, "AWS", "us-east-1")]
    found, found_outcome = provider.get_conn(conn_uuid)
    assert (found.key, found.editable, found.can_write, found.conn_conf.s3_bucket) == (key, True, True, "orders")
    assert found_outcome.success


def test_create_keeps_can_write_and_twice_gives_two_uuids_with_one_key():
    provider = LocalSavedPresetConnectionProvider(east())
    first, _ = provider.create("orders", conf(), "/sales/", False)
    second, _ = provider.create(name="orders", conn_conf=conf(), tree_path="/sales/", can_write=False)
    assert first != second
    assert [(e.key, e.can_write) for e in core_settings_glbl.preset_conn_confs.preset_conn_conf_list] == [
        ("sales/orders", False),
        ("sales/orders", False),
    ]


def test_update_replaces_the_saved_entry_in_place_and_unknown_uuids_succeed():
    provider = LocalSavedPresetConnectionProvider(east())
    first, _ = provider.create("a", conf())
    second, _ = provider.create("b", conf())
    outcome = provider.update(first, "renamed", conf("new"), "/x/")
    assert outcome.success and outcome.msg is None
    assert [(u, k) for u, k, _, _ in stored()] == [(first, "x/renamed"), (second, "b")]
    assert provider.update("nobody", "c", conf()).success
    assert [(u, k) for u, k, _, _ in stored()] == [(first, "x/renamed"), (second, "b")]
    assert provider.get_conn(first)[0].conn_conf.s3_bucket == "new"


def test_delete_removes_the_saved_entry_and_unknown_uuids_succeed():
    provider = LocalSavedPresetConnectionProvider(east())
    first, _ = provider.create("a", conf())
    second, _ = provider.create("b", conf())
    assert provider.delete_conn(first).success and provider.delete_conn("nobody").success
    assert [u for u, _, _, _ in stored()] == [second]


def test_get_conn_of_an_unknown_uuid_is_an_error_outcome_without_exception(nodes):
    nodes(aws_machine("one"))
    found, outcome = LocalSavedPresetConnectionProvider(east()).get_conn("nobody")
    assert found is None and not outcome.success
    assert (outcome.status, outcome.msg, outcome.details) == ("error", "Connection with uuid: nobody not found", None)


def test_get_conn_finds_a_machine_file_connection_before_a_saved_twin(nodes):
    machine = aws_machine("one")
    nodes(machine)
    provider = LocalSavedPresetConnectionProvider(east())
    machine_uuid = provider.get_conn_list(PresetConnectionType.WN_FILE)[0].uuid
    store_entries(entry("twin", uuid=machine_uuid))
    assert type(provider.get_conn(machine_uuid)[0]) is WorkerFileConnection


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda p: p.create("orders", conf(), "/sales/2024/"), "Couldn't write conn: orders to conf file."),
        (lambda p: p.update("u-1", "orders", conf(), "/sales/"), "Couldn't update conn: orders "),
        (lambda p: p.delete_conn("u-1"), "Couldn't delete conn with uuid: u-1 "),
        (lambda p: p.update("u-1", 7, conf()), "Couldn't update conn: 7 "),
    ],
)
def test_changes_that_fail_give_error_outcomes_naming_the_arguments_as_given(call, msg):
    unreadable()
    outcome = call(LocalSavedPresetConnectionProvider(east()))
    if isinstance(outcome, tuple):
        value, outcome = outcome
        assert value is None
    assert (outcome.status, outcome.msg.startswith(msg)) == ("error", True)
    assert "Traceback" in outcome.details and "OSError" in outcome.details


@pytest.mark.parametrize("tree_path, name", [(5, "orders"), ("/sales/", 5)])
def test_a_folder_or_name_that_does_not_join_as_text_is_an_error_outcome(tree_path, name, monkeypatch):
    # The key is formed before the uuid is made: a failing key makes none.
    made = []
    monkeypatch.setattr(preset_conn, "uuid", type("Uuid", (), {"uuid4": staticmethod(lambda: made.append(1))}))
    conn_uuid, outcome = LocalSavedPresetConnectionProvider(east()).create(name, conf(), tree_path)
    assert conn_uuid is None and outcome.status == "error"
    assert outcome.msg.startswith(f"Couldn't write conn: {name} to conf file.")
    assert stored() == [] and made == []


def test_listing_errors_reach_the_caller():
    unreadable()
    with pytest.raises(OSError):
        LocalSavedPresetConnectionProvider(east()).get_conn_list(PresetConnectionType.DATA_CONNECTION)
    with pytest.raises(OSError):
        LocalSavedPresetConnectionProvider(east()).get_conn("u-1")


def test_a_connection_saved_for_one_region_is_listed_by_every_provider_of_it_only():
    LocalSavedPresetConnectionProvider(east()).create("a", conf())
    assert [
        c.key for c in LocalSavedPresetConnectionProvider(east()).get_conn_list(PresetConnectionType.DATA_CONNECTION)
    ] == ["a"]
    assert LocalSavedPresetConnectionProvider(west()).get_conn_list(PresetConnectionType.DATA_CONNECTION) == []
