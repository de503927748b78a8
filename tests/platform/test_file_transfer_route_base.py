"""The base of every route: construction order (the subclass's conversion last, before the subclass's own
fields exist), the progress report, the local path rule with its refusal of paths outside the folder (POSIX
and, with OSHelper.is_windows patched, Windows), and the S3 client made from the settings read at each call."""

import sys
import types

import pytest

import norvanecore.file_transfer_route as ftr
from norvanecore.api_base import S3ConnConf
from norvanecore.util import OSHelper

local_path = ftr.FileTransferRoute._generate_path_for_local


class Route(ftr.FileTransferRoute):
    """A route of its own: the conversion records what it saw of the object."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.own_field = "set after the base"

    def convert_source_paths_to_target_paths(self):
        self.seen = dict(vars(self))
        return [p.upper() for p in self.source_path_list]

    def load_source_file_status(self):
        pass

    def load_target_file_status(self):
        pass

    def transfer(self):
        pass


def test_construction_sets_the_fields_in_order_and_converts_last():
    callback = print
    route = Route(["a", "b"], "/t", callback, "/cut", False)
    assert list(vars(route)) == [
        "logger",
        "core_settings",
        "source_path_list",
        "target_dir_path",
        "on_file_package_transferred",
        "source_path_to_cut",
        "skip_unmodified_files",
        "source_file_status_list",
        "target_file_status_list",
        "seen",
        "target_path_list",
        "own_field",
    ]
    assert "own_field" not in route.seen and "target_path_list" not in route.seen
    assert route.target_path_list == ["A", "B"]
    assert (route.source_file_status_list, route.target_file_status_list) == (None, None)
    assert (
        route.target_dir_path,
        route.on_file_package_transferred,
        route.source_path_to_cut,
        route.skip_unmodified_files,
    ) == ("/t", callback, "/cut", False)
    assert route.logger.name == "norvane.core" and route.core_settings is ftr.core_settings_glbl


def test_arguments_by_name_and_defaults():
    route = Route(target_dir_path="/t", source_path_list=["x"])
    assert (route.on_file_package_transferred, route.source_path_to_cut, route.skip_unmodified_files) == (
        None,
        None,
        True,
    )


def test_an_error_of_the_conversion_leaves_the_constructor():
    with pytest.raises(TypeError, match="not iterable"):
        Route(None, "/t")


@pytest.mark.parametrize("callback", [None, 0, ""])
def test_progress_without_a_callback_reports_nothing(callback):
    Route([], "/t", callback)._send_file_transfer_info("a.csv", 5)


def test_progress_calls_the_callback_with_the_path_and_the_count():
    got = []
    route = Route([], "/t", lambda path, n: got.append((path, n)) or "ignored")
    assert route._send_file_transfer_info("a.csv", 5) is None
    route._send_file_transfer_info(file_path="b.csv", transferred_length=0)
    assert got == [("a.csv", 5), ("b.csv", 0)]


def test_an_error_of_the_callback_reaches_the_caller():
    def callback(path, n):
        raise KeyError(path)

    with pytest.raises(KeyError, match="a.csv"):
        Route([], "/t", callback)._send_file_transfer_info("a.csv", 1)


@pytest.mark.parametrize(
    "node_path, client_path, cut, expected",
    [
        ("/home/u/data/a.csv", "/tmp/dl", "/home/u", "/tmp/dl/data/a.csv"),
        ("/home/u/data/a.csv", "/tmp/dl", None, "/tmp/dl/home/u/data/a.csv"),
        ("/home/u/data/a.csv", "/tmp/dl/", None, "/tmp/dl/home/u/data/a.csv"),
        # the cut goes where it first occurs, not only at the start
        ("/x/home/u/a.csv", "/d", "/home/u", "/d/x/a.csv"),
        ("/x/y/x/y/f", "/d", "/x/y", "/d/x/y/f"),
        ("/a/b.csv", "/d", "/nowhere", "/d/a/b.csv"),
        ("/a/b.csv", "/d", "", "/d/a/b.csv"),
        ("rel/b.csv", "/d", None, "/d/rel/b.csv"),
        ("/a/b.csv", "", None, "a/b.csv"),
        ("/data", "/d", "/data", "/d/"),
        # ".." that stays inside the folder is no escape
        ("/a/../b.csv", "/d", None, "/d/a/../b.csv"),
        ("/a/./b..c", "/d", None, "/d/a/./b..c"),
        # texts stay Python texts: a lone surrogate (a byte that is no UTF-8) goes through
        ("/a/\udcff.csv", "/d", None, "/d/a/\udcff.csv"),
    ],
)
def test_local_path_rule(node_path, client_path, cut, expected):
    assert local_path(node_path, client_path, cut) == expected


@pytest.mark.parametrize(
    "node_path, cut",
    [
        ("//etc/passwd", None),  # still absolute after one "/" is dropped
        ("/../x", None),
        ("/a/../../x", None),
        ("../x", None),
        ("/data/../../x", "/data"),
        ("/x/..", "/x/"),  # the cut leaves ".." alone
    ],
)
def test_local_paths_outside_the_folder_are_refused(node_path, cut):
    with pytest.raises(ValueError) as info:
        local_path(node_path, "/tmp/dl", cut)
    assert str(info.value) == "Refusing path outside the target folder: " + node_path


@pytest.fixture
def windows(monkeypatch):
    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: True))


@pytest.mark.parametrize(
    "node_path, client_path, cut, expected",
    [
        ("/a/b.csv", "C:\\dl", None, "C:\\dl\\a\\b.csv"),
        ("/srv/share/r/q1.csv", "C:\\dl\\", "/srv/share", "C:\\dl\\r\\q1.csv"),
    ],
)
def test_local_path_rule_on_windows(windows, node_path, client_path, cut, expected):
    assert local_path(node_path, client_path, cut) == expected


@pytest.mark.parametrize(
    "node_path", ["/C:/x.csv", "/D:x.csv", "/a/../../x", "/a\\..\\..\\x", "//x", "/\\x", "\\x", "///srv/x"]
)
def test_local_paths_outside_the_folder_are_refused_on_windows(windows, node_path):
    with pytest.raises(ValueError, match="^Refusing path outside the target folder: "):
        local_path(node_path, "C:\\dl")


def test_the_platform_is_asked_at_each_call(monkeypatch):
    assert local_path("/a/b", "/d") == "/d/a/b"
    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: True))
    assert local_path("/a/b", "C:\\d") == "C:\\d\\a\\b"


class FakeSession:
    """boto3.Session as the route sees it: records each client it is asked for."""

    made = []

    def __init__(self, *args, **kwargs):
        assert (args, kwargs) == ((), {})

    def client(self, *args, **kwargs):
        FakeSession.made.append((args, kwargs))
        return "client"


class FakeConfig:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def fake_sdk(monkeypatch):
    FakeSession.made = []
    monkeypatch.setitem(sys.modules, "boto3", types.SimpleNamespace(Session=FakeSession))
    monkeypatch.setitem(sys.modules, "botocore.config", types.SimpleNamespace(Config=FakeConfig))
    return FakeSession.made


def settings(bypass=False, proxy=False, proxies=("http://p:1", "https://p:2")):
    return types.SimpleNamespace(
        network__bypass_ssl_verification=bypass, proxy_enabled=proxy, get_proxy_conf_tuple=lambda: proxies
    )


CONF = S3ConnConf(s3_bucket="b", aws_region="eu-west-1", aws_access_key_id="AK", aws_secret_access_key="SK")


@pytest.mark.parametrize(
    "bypass, proxy, verify, proxies",
    [
        (False, False, True, None),
        (True, False, False, None),
        (False, True, True, {"http": "http://p:1", "https": "https://p:2"}),
        (True, True, False, {"http": "http://p:1", "https": "https://p:2"}),
    ],
)
def test_s3_client_from_the_settings(fake_sdk, bypass, proxy, verify, proxies):
    route = Route([], "/t")
    route.core_settings = settings(bypass, proxy)
    assert route._create_s3_client(CONF) == "client"
    [(args, kwargs)] = fake_sdk
    config = kwargs.pop("config")
    assert args == ("s3",)
    assert kwargs == {
        "region_name": "eu-west-1",
        "aws_access_key_id": "AK",
        "aws_secret_access_key": "SK",
        "verify": verify,
    }
    assert (config is None) if proxies is None else (config.kwargs == {"proxies": proxies})


def test_s3_client_reads_the_settings_at_each_call(fake_sdk):
    route = Route([], "/t")
    route.core_settings = settings(proxy=True)
    route._create_s3_client(CONF)
    route.core_settings = settings(bypass=True)
    route._create_s3_client(S3ConnConf())
    assert [(k["verify"], k["config"] is None, k["region_name"]) for _, k in fake_sdk] == [
        (True, False, "eu-west-1"),
        (False, True, None),
    ]


@pytest.mark.parametrize("proxies", [("http://p:1",), ("a", "b", "c")])
def test_a_proxy_pair_that_is_no_pair_fails(fake_sdk, proxies):
    route = Route([], "/t")
    route.core_settings = settings(proxy=True, proxies=proxies)
    with pytest.raises(ValueError, match="values to unpack"):
        route._create_s3_client(CONF)


def test_a_real_s3_client_gets_the_region_and_the_proxies():
    from botocore.client import BaseClient

    route = Route([], "/t")
    route.core_settings = settings(proxy=True)
    client = route._create_s3_client(CONF)
    assert isinstance(client, BaseClient)
    assert client.meta.service_model.service_name == "s3" and client.meta.region_name == "eu-west-1"
    assert client.meta.config.proxies == {"http": "http://p:1", "https": "https://p:2"}


def test_the_s3_client_reaches_the_bucket(s3, s3_conf):
    bucket = s3.make_bucket({"k.csv": b"abc"})
    client = Route([], "/t")._create_s3_client(s3_conf(bucket))
    assert client.get_object(Bucket=bucket, Key="k.csv")["Body"].read() == b"abc"
