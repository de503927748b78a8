"""Saved connections on a region's console: the converter's key, flag, owner and configuration rules, and
the five operations' wire forms and round trips against the fake console."""

import json
from urllib.parse import quote

import pytest
from pydantic import ValidationError
from pydantic_core import PydanticSerializationError

from norvanecore.api_base import LocalDatasetConnConf, S3ConnConf
from norvanecore.api_k8s import K8sConfig
from norvanecore.cloud_spec import K8sRegion, PresetConnection
from norvanecore.core_spec import NVXConn
from norvanecore.k8s_console_gateway import K8sConsoleGateway, K8sResponseConverter

from peers import console_services

EMAIL = "ada@example.com"
BASE = "/console/api/conn/connection/"
SECRET = "s3-secret-value-42"


@pytest.fixture
def region(console):
    console.add_user(EMAIL, "pw-1", username="ada")
    config = K8sConfig(host_url=console.url, email=EMAIL, access_token=console.issue_access("ada"))
    return K8sRegion(k8s_config=config, name="east")


@pytest.fixture
def gateway(region):
    return K8sConsoleGateway(region)


@pytest.fixture
def services(console):
    return console_services.of(console)


def convert(conn, region, key_prefix=None):
    base = {"uuid": "u-1", "name": "n", "connection_type": "S3"}
    return K8sResponseConverter.convert_conn_dict_to_preset_connection({**base, **conn}, region, key_prefix)


def conf(**fields):
    return S3ConnConf(aws_access_key_id="AKIA1", aws_secret_access_key=SECRET, **fields)


# --- the converter -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "members, prefix, key",
    [
        ({"tree_path": "a/b"}, "Connections", "Connections/a/b/n"),
        ({"tree_path": "a/b/"}, "Connections", "Connections/a/b/n"),
        ({}, "Connections", "Connections/n"),
        ({"tree_path": None}, "Connections", "Connections/n"),
        ({"tree_path": ""}, "Connections", "Connections/n"),
        ({"tree_path": "Connections/a"}, "Connections", "Connections/a/n"),
        ({"tree_path": "connections/a"}, "Connections", "Connections/connections/a/n"),
        ({"name": "Connections"}, "Connections", "Connections/Connections"),
        ({"tree_path": "a/b"}, None, "a/b/n"),
        ({"tree_path": "a/b"}, "", "a/b/n"),
        ({"tree_path": 7, "name": 12}, "Connections", "Connections/7/12"),
    ],
)
def test_the_key_is_prefix_folder_and_name(region, members, prefix, key):
    preset = convert(members, region, prefix)
    assert isinstance(preset, PresetConnection)
    assert preset.key == key and preset.region is region


@pytest.mark.parametrize(
    "members, can_write, owner, editable",
    [
        ({}, False, "?@?.?", False),
        ({"can_write": True}, True, "?@?.?", False),
        ({"can_write": False}, False, "?@?.?", False),
        ({"owner_email": EMAIL}, False, EMAIL, True),
        ({"owner_email": EMAIL.upper()}, False, EMAIL.upper(), False),
        ({"owner_email": "bob@example.com", "can_write": True}, True, "bob@example.com", False),
    ],
)
def test_flag_owner_and_editable(region, members, can_write, owner, editable):
    preset = convert(members, region)
    assert (preset.can_write, preset.owner_email, preset.editable) == (can_write, owner, editable)
    assert (preset.node_instance_id, preset.ready) == (None, True)


def test_configuration_keeps_declared_fields_and_the_objects_uuid(region):
    preset = convert(
        {
            "connection_type": "s3",
            "conn_conf": {"aws_access_key_id": "AKIA1", "uuid": "inner", "bogus": 1, "endpoint_url": "http://s3.local"},
        },
        region,
    )
    assert type(preset.conn_conf) is S3ConnConf and preset.uuid == "u-1"
    dumped = preset.conn_conf.model_dump()
    assert dumped["uuid"] == "u-1" and "bogus" not in dumped
    assert (dumped["aws_access_key_id"], dumped["endpoint_url"]) == ("AKIA1", "http://s3.local")


def test_configuration_without_values_has_the_uuid_and_defaults(region):
    preset = convert({"uuid": 99}, region)
    assert preset.uuid == "99"
    assert preset.conn_conf.model_dump() == S3ConnConf(uuid="99").model_dump()
    assert K8sResponseConverter._get_conn_conf_class(NVXConn.S3) is S3ConnConf


@pytest.mark.parametrize(
    "members, error",
    [
        ({"connection_type": "NO_SUCH_TYPE"}, ValueError),
        ({"conn_conf": {"aws_access_key_id": 5}}, ValidationError),
        ({"conn_conf": ["aws_access_key_id"]}, AttributeError),
    ],
)
def test_bad_objects_fail(region, members, error):
    with pytest.raises(error):
        convert(members, region)


@pytest.mark.parametrize("missing", ["uuid", "name", "connection_type"])
def test_required_members(region, missing):
    conn = {"uuid": "u", "name": "n", "connection_type": "S3"}
    del conn[missing]
    with pytest.raises(KeyError):
        K8sResponseConverter.convert_conn_dict_to_preset_connection(conn, region)


# --- wire forms ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tree_path, can_write, tail",
    [
        (None, True, []),
        ("", False, [("tree_path", "")]),
        ("a/b", True, [("tree_path", "a/b")]),
    ],
)
def test_create_sends_the_form_in_order(gateway, console, services, tree_path, can_write, tail):
    configuration = conf()
    uuid, result = gateway.create_connection("sales", configuration, tree_path, can_write)
    assert result.success and uuid in services.connections
    [sent] = console.requests_to(BASE)
    assert (sent.method, sent.target) == ("POST", BASE)
    assert sent.content_type == "application/x-www-form-urlencoded"
    assert sent.header("Authorization").startswith("Bearer ")
    names = [name for name, _ in sent.form]
    assert names == ["name", "connection_type", "connection_configuration", "can_write"] + [n for n, _ in tail]
    form = dict(sent.form)
    assert (form["name"], form["connection_type"], form["can_write"]) == ("sales", "S3", str(can_write))
    assert json.loads(form["connection_configuration"]) == configuration.model_dump(mode="json")
    assert sent.form[4:] == tail


def test_create_reply_without_uuid_gives_none(gateway, console):
    console.reply("POST", BASE, status=201, json={"id": 1})
    uuid, result = gateway.create_connection("n", conf(), None)
    assert uuid is None and result.success


def test_a_configuration_that_is_not_json_sends_nothing(gateway, console):
    unwritable = LocalDatasetConnConf(file_path="orders.csv", note=object())  # an extra field JSON cannot hold
    with pytest.raises(PydanticSerializationError):
        gateway.create_connection("n", unwritable, None)
    with pytest.raises(PydanticSerializationError):
        gateway.update_connection("u-1", "n", unwritable, None)
    assert console.requests == []


def test_update_sends_no_connection_type(gateway, console, services):
    uuid, _ = gateway.create_connection("old", conf(), "a")
    result = gateway.update_connection(uuid, "new", conf(endpoint_url="http://e"), None, False)
    assert result.success
    [sent] = console.requests_to(BASE + uuid + "/")
    assert sent.method == "PUT"
    assert [n for n, _ in sent.form] == ["name", "connection_configuration", "can_write"]
    stored = services.connections[uuid]
    assert (stored["name"], stored["can_write"], stored["tree_path"]) == ("new", False, "a")
    assert stored["conn_conf"]["endpoint_url"] == "http://e"


@pytest.mark.parametrize("conn_uuid", [None, ""])
def test_update_needs_an_identifier(gateway, console, conn_uuid):
    with pytest.raises(AssertionError, match="^conn_uuid must be provided to update$"):
        gateway.update_connection(conn_uuid, "n", conf(), None)
    assert console.requests == []


def test_round_trip(gateway, console, services):
    uuid, _ = gateway.create_connection("sales", conf(), "finance/daily")
    presets, result = gateway.get_connections()
    assert result.success and [p.uuid for p in presets] == [uuid]
    [preset] = presets
    assert (preset.key, preset.name, preset.owner_email, preset.editable) == (
        "Connections/finance/daily/sales",
        "sales",
        EMAIL,
        True,
    )
    assert preset.conn_conf.uuid == uuid and preset.conn_conf.aws_access_key_id == "AKIA1"
    assert [r.method for r in console.requests_to(BASE)] == ["POST", "GET"]

    gateway.update_connection(uuid, "sales2", conf(), None)
    one, result = gateway.get_connection_by_uuid(uuid)
    assert result.success and one.key == "Connections/finance/daily/sales2"

    assert gateway.delete_connection(uuid).success
    [deleted] = console.requests_to(BASE + uuid + "/", "DELETE")
    assert deleted.body == b""
    missing, result = gateway.get_connection_by_uuid(uuid)
    assert missing is None and result.error and result.msg.startswith("Could not get preset connection.\n")
    assert gateway.get_connections()[0] == []


@pytest.mark.parametrize("identifier", ["a/../b", "x&y=1?z#f", "%2F", "ü /x"])
@pytest.mark.parametrize("operation", ["update", "get", "delete"])
def test_identifiers_are_one_path_segment(gateway, console, identifier, operation):
    call = {
        "update": lambda: gateway.update_connection(identifier, "n", conf(), None),
        "get": lambda: gateway.get_connection_by_uuid(identifier)[1],
        "delete": lambda: gateway.delete_connection(identifier),
    }[operation]
    result = call()
    [sent] = console.requests
    assert sent.target == BASE + quote(identifier, safe="") + "/"
    # The fake reads the segment back as the whole identifier: not found, at this endpoint.
    assert result.error and result.details == "No connection " + identifier


def test_plain_identifiers_go_out_unchanged(gateway, console):
    gateway.delete_connection("Az09-_.~")
    assert console.requests[0].target == BASE + "Az09-_.~/"


OPERATIONS = [
    ("create", "POST", BASE, "Could not create connection", None),
    ("update", "PUT", BASE + "u-1/", "Could not update connection", "no value"),
    ("list", "GET", BASE, "Could not get preset connections.", []),
    ("get", "GET", BASE + "u-1/", "Could not get preset connection.", None),
    ("delete", "DELETE", BASE + "u-1/", "Could not delete connection.", "no value"),
]


def run(gateway, operation):
    return {
        "create": lambda: gateway.create_connection("n", conf(), None),
        "update": lambda: gateway.update_connection("u-1", "n", conf(), None),
        "list": gateway.get_connections,
        "get": lambda: gateway.get_connection_by_uuid("u-1"),
        "delete": lambda: gateway.delete_connection("u-1"),
    }[operation]()


@pytest.mark.parametrize("operation, method, path, message, value", OPERATIONS)
def test_a_refused_reply_is_the_operations_error_result(gateway, console, operation, method, path, message, value):
    console.reply(method, path, status=500, json={"msg": "db down", "details": "pool"})
    out = run(gateway, operation)
    result = out if value == "no value" else out[1]
    if value != "no value":
        assert out[0] == value
    assert result.error and (result.msg, result.details) == (message + "\ndb down", "pool")


@pytest.mark.parametrize("operation", ["list", "get"])
def test_an_unreadable_success_raises(gateway, console, operation):
    path = BASE if operation == "list" else BASE + "u-1/"
    console.reply("GET", path, body=b"<html>not json</html>")
    with pytest.raises(ValueError):
        run(gateway, operation)


def test_one_bad_object_fails_the_whole_list(gateway, console):
    console.reply(
        "GET",
        BASE,
        json=[
            {"uuid": "1", "name": "a", "connection_type": "S3"},
            {"uuid": "2", "name": "b", "connection_type": "NOPE"},
        ],
    )
    with pytest.raises(ValueError):
        gateway.get_connections()


def test_debug_lines_and_no_secret_logged(gateway, core_logs):
    uuid, _ = gateway.create_connection("sales", conf(), None)
    gateway.update_connection(uuid, "sales", conf(), None)
    gateway.get_connections()
    gateway.get_connection_by_uuid(uuid)
    gateway.delete_connection(uuid)
    messages = [r.getMessage() for r in core_logs.records]
    assert "Creating connection sales" in messages
    assert "Getting connections for region east" in messages
    assert not any(SECRET in m or "Bearer" in m for m in messages)


# The update's identifier check under -O (optimized_checks).
OPTIMIZED_CHECKS = {
    "update identifier": """
        from norvanecore.api_base import S3ConnConf
        from norvanecore.k8s_console_gateway import K8sConsoleGatewayFactory
        gateway = K8sConsoleGatewayFactory.create("http://127.0.0.1:9", access_token="not-used")
        for conn_uuid in (None, ""):
            try:
                gateway.update_connection(conn_uuid, "n", S3ConnConf(), None)
            except AssertionError as e:
                print(e)
    """,
}


def test_update_needs_an_identifier_under_optimisation_too(optimized_checks):
    # Without it the PUT would go to ".../conn/connection/None/" with the bearer token.
    run = optimized_checks["update identifier"].check()
    assert run.stdout.splitlines() == ["conn_uuid must be provided to update"] * 2
