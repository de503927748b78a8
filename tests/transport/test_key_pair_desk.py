"""Key pair files: names by region, user and month, the folder's entries, creation through the cloud manager
into owner-only files, deletion, and names that are no plain file names."""

import datetime
import inspect
import logging
import os
import pathlib
import re
import stat

import pytest

from norvanecore import key_pair_desk, util
from norvanecore.cloud_spec import CloudRegion
from norvanecore.core_spec import OPResult, OPResultErrorCode
from norvanecore.key_pair_desk import KeyPairManager

K = KeyPairManager
UUID4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
REGION = CloudRegion("AWS", "us-east-1", "US East (N. Virginia)", "use1")
AUTH = object()


def ok():
    return OPResult(success=True)


def refused(code=None):
    return OPResult(msg="refused", error_code=code)


class Provider:
    """The cloud manager's key pair operations, recorded, answering from a script of (material, result)."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def create_key_pair(self, *args):
        self.calls.append(("create", *args))
        return self.answers.pop(0)

    def delete_key_pair(self, *args):
        self.calls.append(("delete", *args))


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """An empty key folder; the working folder (where the deployment key is looked for) beside it."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    keys = tmp_path / "keys"
    keys.mkdir()
    return keys


def desk(folder, *answers):
    manager = K(str(folder))
    manager.cloud_manager = Provider(*answers)
    return manager


def prefix_now(user="analyst"):
    now = datetime.datetime.now()
    return f"norvane_us-east-1_{user}_{now.year}_{now.month}"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_the_class():
    assert (K.START_STR, K.TEMP_START_STR) == ("norvane", "temp_norvane")
    assert [n for n in K.__dict__ if not n.startswith("__") or n == "__init__"] == [
        "START_STR",
        "TEMP_START_STR",
        "__init__",
        "is_key_pair_temp",
        "get_latest_key_pair_name_and_path",
        "_get_key_pair_full_path",
        "_create_key_pair_name_with_try_count",
        "_get_latest_key_pair_name_prefix",
        "_KeyPairManager__get_file_which_starts_with",
        "_create_new_key_pair",
        "delete_key_pair",
        "_get_key_pair_name_prefix_for",
    ]
    assert str(inspect.signature(K.get_latest_key_pair_name_and_path)).startswith(
        "(self, region: 'CloudRegion', auth: 'CloudAuth', username: 'Optional[str]', is_temp: 'bool' = False)"
    )
    private = K.__dict__["_KeyPairManager__get_file_which_starts_with"]
    assert isinstance(private, staticmethod)
    assert private.__func__.__qualname__ == "KeyPairManager.__get_file_which_starts_with"
    assert not hasattr(key_pair_desk, "key_pair_manager_glbl")


def test_construction(tmp_path):
    from norvanecore.cloud_machine import CloudManager

    missing = str(tmp_path / "not-there")
    manager = K(missing)
    assert manager.logger is logging.getLogger("norvane.core")
    assert type(manager.cloud_manager) is CloudManager and manager.key_pairs_dir == missing
    assert K(missing).cloud_manager is not manager.cloud_manager
    assert not os.path.exists(missing)


@pytest.mark.parametrize(
    "user, month, try_count, temp, expected",
    [
        ("analyst", 5, 1, False, "norvane_us-east-1_analyst_2024_5"),
        (None, 5, 1, False, "norvane_us-east-1_None_2024_5"),
        ("analyst", 10, 2, False, "norvane_us-east-1_analyst_2024_10_2"),
        ("analyst", 12, 10, False, "norvane_us-east-1_analyst_2024_12_10"),
        ("analyst", 5, 1, True, f"temp_norvane_us-east-1_analyst_2024_5_{UUID4}"),
        (None, 1, 3, True, f"temp_norvane_us-east-1_None_2024_1_{UUID4}_3"),
    ],
)
def test_key_pair_names(user, month, try_count, temp, expected):
    prefix = K._get_key_pair_name_prefix_for(REGION, user, 2024, month, temp)
    assert re.fullmatch(expected, K._create_key_pair_name_with_try_count(prefix, try_count))


def test_a_try_count_that_does_not_compare_raises():
    with pytest.raises(TypeError):
        K._create_key_pair_name_with_try_count("norvane_p", "2")


def test_temporary_prefixes_are_new_each_time_and_the_clock_is_local():
    assert K._get_key_pair_name_prefix_for(REGION, "a", 2024, 5, True) != K._get_key_pair_name_prefix_for(
        REGION, "a", 2024, 5, True
    )
    before = prefix_now()
    assert K("x")._get_latest_key_pair_name_prefix(REGION, "analyst", False) in (before, prefix_now())


@pytest.mark.parametrize(
    "name, temp",
    [
        ("temp_norvane_us-east-1_a_2024_5_x", True),
        ("temp_norvane", True),
        ("norvane_us-east-1_a_2024_5", False),
        ("norvane_temp_norvane", False),
        ("", False),
    ],
)
def test_is_key_pair_temp(name, temp):
    assert K.is_key_pair_temp(name) is temp


@pytest.mark.parametrize("temp", [False, True])
def test_deployment_key_pair_wins(tmp_path, monkeypatch, temp):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "deploy_mgr2.pem").write_text("k")
    manager = desk(tmp_path / "no-such-folder")
    name, path, result = manager.get_latest_key_pair_name_and_path(REGION, AUTH, "analyst", is_temp=temp)
    assert (name, path, result.success, result.msg) == (
        "deploy_mgr2",
        "/home/ubuntu/.norvane/deploy_mgr2.pem",
        True,
        None,
    )
    assert manager.cloud_manager.calls == []


@pytest.mark.parametrize(
    "entries",
    [
        ["{p}.pem"],
        ["{p}_2.pem", "{p}.pem"],
        ["other.pem", "{p}.pem.bak"],
        ["{p}_keys/"],
        ["x{p}.pem", "{p}"],
    ],
)
def test_an_existing_entry_is_reused(folder, core_logs, entries):
    p = prefix_now()
    for entry in entries:
        target = folder / entry.format(p=p).rstrip("/")
        target.mkdir() if entry.endswith("/") else target.write_text("key")
    first = next(e for e in os.listdir(folder) if e.startswith(p))
    manager = desk(folder)
    name, path, result = manager.get_latest_key_pair_name_and_path(REGION, AUTH, "analyst")
    assert (name, path, result.success) == (first.replace(".pem", ""), os.path.join(str(folder), first), True)
    assert manager.cloud_manager.calls == []
    assert f"Using key_pair from full_path : {path}" in core_logs.messages


def test_a_new_key_pair_is_stored_owner_read_only(folder, core_logs):
    answer = ok()
    manager = desk(folder, ("-----BEGIN RSA PRIVATE KEY-----\nk\n", answer))
    name, path, result = manager.get_latest_key_pair_name_and_path(REGION, AUTH, "analyst")
    assert (name, path) == (prefix_now(), str(folder / f"{prefix_now()}.pem"))
    assert result.success and result is not answer
    assert manager.cloud_manager.calls == [("create", REGION, AUTH, name, "analyst")]
    assert open(path).read() == "-----BEGIN RSA PRIVATE KEY-----\nk\n" and mode(path) == 0o400
    assert os.listdir(folder) == [f"{name}.pem"]
    assert f"Created key_pair and saved to full_path : {path}" in core_logs.messages


def test_a_key_file_name_as_long_as_the_folder_allows_is_stored(folder):
    user = "u" * (255 - len(prefix_now("")) - len(".pem"))
    manager = desk(folder, ("k", ok()))
    name, path, result = manager.get_latest_key_pair_name_and_path(REGION, AUTH, user)
    assert result.success and len(f"{name}.pem") == 255
    assert os.listdir(folder) == [f"{name}.pem"] and mode(path) == 0o400


def test_failed_tries_move_on_to_the_next_name(folder):
    manager = desk(
        folder, (None, refused()), (None, ok()), ("k", refused(OPResultErrorCode.ACCESS_DENIED)), ("k", ok())
    )
    name, path, result = manager.get_latest_key_pair_name_and_path(REGION, AUTH, "analyst")
    p = prefix_now()
    assert [c[3] for c in manager.cloud_manager.calls] == [p, f"{p}_2", f"{p}_3", f"{p}_4"]
    assert name == f"{p}_4" and os.listdir(folder) == [f"{p}_4.pem"]


def test_an_unauthorised_answer_ends_the_creation(folder):
    answer = refused(OPResultErrorCode.UNAUTHORIZED_OPERATION)
    manager = desk(folder, ("k", answer))
    assert manager.get_latest_key_pair_name_and_path(REGION, AUTH, "analyst") == (None, None, answer)
    assert len(manager.cloud_manager.calls) == 1 and os.listdir(folder) == []


def test_ten_failed_tries_raise(folder):
    manager = desk(folder, *[(None, refused())] * 10)
    with pytest.raises(SystemError) as error:
        manager.get_latest_key_pair_name_and_path(REGION, AUTH, None)
    assert str(error.value) == "Could not create a new key_pair. You already have 10 key_pairs being used"
    p = prefix_now("None")
    assert [c[3] for c in manager.cloud_manager.calls] == [p] + [f"{p}_{n}" for n in range(2, 11)]


def test_a_temporary_key_pair_is_always_created(folder):
    (folder / f"{prefix_now()}.pem").write_text("old")
    manager = desk(folder, ("new", ok()))
    name, path, _ = manager.get_latest_key_pair_name_and_path(REGION, AUTH, "analyst", True)
    assert re.fullmatch(f"temp_{prefix_now()}_{UUID4}", name) and K.is_key_pair_temp(name)
    assert open(path).read() == "new"


@pytest.mark.parametrize(
    "break_it, error",
    [
        ("fsync", OSError),
        ("material", TypeError),
    ],
)
def test_a_failed_write_leaves_no_key_file(folder, monkeypatch, break_it, error):
    material = b"bytes are no text" if break_it == "material" else "k"
    if break_it == "fsync":

        def fail(fd):
            raise OSError("disk gone")

        monkeypatch.setattr(os, "fsync", fail)
    manager = desk(folder, (material, ok()))
    with pytest.raises(error):
        manager.get_latest_key_pair_name_and_path(REGION, AUTH, "analyst")
    assert os.listdir(folder) == []


def test_a_missing_folder_fails_as_listing_fails(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        desk(tmp_path / "missing").get_latest_key_pair_name_and_path(REGION, AUTH, "analyst")


@pytest.mark.parametrize(
    "region_name, user",
    [
        ("../../etc", "analyst"),
        ("us-east-1", "a/b"),
        ("us-east-1", "a\0b"),
        ("us/east", None),
    ],
)
def test_names_that_would_leave_the_folder_are_refused(tmp_path, monkeypatch, region_name, user):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "deploy_mgr2.pem").write_text("k")
    manager = desk(tmp_path / "missing", ("k", ok()))
    with pytest.raises(ValueError):
        manager.get_latest_key_pair_name_and_path(CloudRegion("AWS", region_name, "", ""), AUTH, user)
    assert manager.cloud_manager.calls == []


class ShownAs(str):
    """A text whose str() is another text: the key file's path is built from str()."""

    def __new__(cls, own, shown):
        text = super().__new__(cls, own)
        text.shown = shown
        return text

    def __str__(self):
        return self.shown


@pytest.mark.parametrize(
    "name",
    [
        "../outside",
        "a/b",
        "/abs",
        ".",
        "..",
        "x\0y",
        ShownAs("plain", "../outside"),
        pathlib.PurePosixPath("../outside"),
    ],
)
def test_deleting_names_that_are_no_plain_file_names_is_refused(folder, name):
    (folder.parent / "outside.pem").write_text("keep")
    manager = desk(folder)
    with pytest.raises(ValueError):
        manager.delete_key_pair(REGION, AUTH, name)
    assert manager.cloud_manager.calls == [] and (folder.parent / "outside.pem").read_text() == "keep"


@pytest.mark.parametrize("windows", [False, True])
def test_deleting_a_key_pair(folder, core_logs, monkeypatch, windows):
    chmods = []
    real_chmod = os.chmod
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: windows))
    key = folder / "norvane_k.pem"
    key.write_text("k")
    key.chmod(0o400)
    monkeypatch.setattr(os, "chmod", lambda p, m: (chmods.append(m), real_chmod(p, m)))
    manager = desk(folder)
    assert manager.delete_key_pair(REGION, AUTH, "norvane_k") is None
    assert manager.cloud_manager.calls == [("delete", REGION, AUTH, "norvane_k")] and not key.exists()
    assert chmods == ([0o777] if windows else [])
    records = [r for r in core_logs.records if "keypair" in r.getMessage()]
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.DEBUG, "Deleted keypair from cloud : norvane_k"),
        (logging.WARNING, f"Deleted keypair from local path : {key}"),
    ]


def test_deleting_goes_on_when_the_windows_permission_change_fails(folder, core_logs, monkeypatch):
    def refuse(path, m):
        raise PermissionError("no")

    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: True))
    monkeypatch.setattr(os, "chmod", refuse)
    key = folder / "norvane_k.pem"
    key.write_text("k")
    desk(folder).delete_key_pair(REGION, AUTH, "norvane_k")
    assert not key.exists()
    record = next(r for r in core_logs.records if r.getMessage() == f"Could not chmod {key}")
    assert record.levelno == logging.DEBUG and record.exc_info[0] is PermissionError


def test_deleting_without_a_local_file(folder, core_logs):
    manager = desk(folder)
    manager.delete_key_pair(REGION, AUTH, "norvane_gone")
    assert manager.cloud_manager.calls == [("delete", REGION, AUTH, "norvane_gone")]
    assert [m for m in core_logs.messages if "keypair" in m] == ["Deleted keypair from cloud : norvane_gone"]


def test_a_provider_failure_keeps_the_local_file(folder):
    class Failing(Provider):
        def delete_key_pair(self, *args):
            raise RuntimeError("provider down")

    key = folder / "norvane_k.pem"
    key.write_text("k")
    manager = K(str(folder))
    manager.cloud_manager = Failing()
    with pytest.raises(RuntimeError, match="provider down"):
        manager.delete_key_pair(REGION, AUTH, "norvane_k")
    assert key.exists()


@pytest.mark.parametrize(
    "operation, message",
    [
        ("create", "Creating key pair is only supported for Norvane AI regions"),
        ("delete", "Deleting key pair is only supported for Norvane AI regions"),
    ],
)
def test_a_kubernetes_region_has_no_key_pairs(folder, operation, message):
    from norvanecore.api_k8s import K8sConfig
    from norvanecore.cloud_spec import K8sRegion

    region = K8sRegion(k8s_config=K8sConfig(host_url="http://c.example"), name="eu")
    (folder / "norvane_k.pem").write_text("k")
    manager = K(str(folder))
    with pytest.raises(AssertionError) as error:
        if operation == "create":
            manager.get_latest_key_pair_name_and_path(region, None, "ann")
        else:
            manager.delete_key_pair(region, None, "norvane_k")
    assert str(error.value) == message and os.listdir(folder) == ["norvane_k.pem"]


# --- against moto, through the EC2 front ------------------------------------------------------------------------


@pytest.fixture
def aws(ec2_front):
    from norvanecore.cloud_spec import AWSCloudAuth, AWSRegion
    from peers.fixtures import EC2_ACCESS_KEY_ID, EC2_REGION, EC2_SECRET_ACCESS_KEY

    return (
        AWSRegion(EC2_REGION, "US East (N. Virginia)", "use1"),
        AWSCloudAuth(EC2_ACCESS_KEY_ID, EC2_SECRET_ACCESS_KEY),
        ec2_front,
    )


def test_an_aws_key_pair_is_created_kept_and_deleted(aws, folder):
    region, auth, front = aws
    manager = K(str(folder))
    name, path, result = manager.get_latest_key_pair_name_and_path(region, auth, "ann")
    assert result.success and name == prefix_now("ann") and path == str(folder / f"{name}.pem")
    assert open(path).read().startswith("-----BEGIN") and mode(path) == 0o400
    assert [p["KeyName"] for p in front.params("CreateKeyPair")] == [name]
    assert manager.get_latest_key_pair_name_and_path(region, auth, "ann")[:2] == (name, path)
    assert front.actions() == ["CreateKeyPair"]
    manager.delete_key_pair(region, auth, name)
    assert not os.path.exists(path) and front.actions() == ["CreateKeyPair", "DeleteKeyPair"]
    assert front.params("DeleteKeyPair")[0]["KeyName"] == name


def test_an_unauthorised_aws_account_gets_no_key_file(aws, folder):
    region, auth, front = aws
    front.fail("CreateKeyPair", "UnauthorizedOperation", "You are not authorized to perform this operation.")
    name, path, result = K(str(folder)).get_latest_key_pair_name_and_path(region, auth, "ann")
    assert (name, path) == (None, None) and result.is_unauthorized
    assert front.actions() == ["CreateKeyPair"] and os.listdir(folder) == []


def test_a_key_save_removes_the_leftovers_of_killed_saves_of_every_key_of_the_folder(folder):
    # Each key is saved once under a name of its own: a killed save's copy of a key would meet no later save of
    # its name.
    import fcntl

    def plant(name):
        (folder / name).write_text("-----BEGIN RSA PRIVATE KEY-----")
        return folder / name

    leftovers = [
        plant(f".temp_{prefix_now()}_0b1c.pem.0123456789ab.tmp"),
        plant(f".{prefix_now()}_3.pem.k2j_9xa1.tmp"),
        plant(".0123456789abcdef.5a5a5a5a5a5a.tmp"),
    ]
    kept = [
        plant(".notes.txt.0123456789ab.tmp"),
        plant(f".{prefix_now()}.pem.0123456789ab.tmp.bak"),
        plant(f"{prefix_now()}_4.pem"),
    ]
    in_progress = plant(f".{prefix_now()}_5.pem.0123456789ab.tmp")
    with open(in_progress, "rb") as writer:  # another save, writing now, holds its file locked
        fcntl.flock(writer, fcntl.LOCK_EX)
        name, path, _ = desk(folder, ("new", ok())).get_latest_key_pair_name_and_path(REGION, AUTH, "analyst", True)
    assert open(path).read() == "new"
    assert not any(p.exists() for p in leftovers)
    assert all(p.exists() for p in kept + [in_progress])
