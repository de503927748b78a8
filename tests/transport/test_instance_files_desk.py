import inspect
import os
import stat
import sys
import textwrap

import pytest

from norvanecore import util
from norvanecore.core_settings import CoreSettings
from norvanecore.instance_files_desk import InstanceFilesManager

SUNSET = "Norvane AI is sunsetting AWS AMI workers. Please use Kubernetes"
UUID = "i-0abc_12-de"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def root(tmp_path, monkeypatch):
    """Settings that name an instances folder (not yet created) under a scratch folder."""
    instances = tmp_path / "scratch" / "instances"
    monkeypatch.setattr(CoreSettings, "get_instances_dir", lambda self: str(instances))
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: False))
    return instances


@pytest.fixture
def key_file(tmp_path):
    path = tmp_path / "my-key.pem"
    path.write_text("-----BEGIN RSA PRIVATE KEY-----\nk1\n")
    path.chmod(0o644)
    return path


@pytest.fixture
def windows(monkeypatch, tmp_path):
    """Windows as the manager sees it, with recording icacls and attrib on PATH.

    Each tool appends its arguments (one a line, then "--") to calls.txt and
    prints its name; OUTPUT_BYTES, when set, is written to its output instead.
    """
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.txt"
    for tool in ("icacls", "attrib"):
        script = bin_dir / tool
        script.write_text(
            textwrap.dedent(f"""\
            #!{sys.executable}
            import os, sys
            with open({str(log)!r}, "a") as f:
                f.write("\\n".join(["{tool}", *sys.argv[1:], "--"]) + "\\n")
            out = os.environ.get("OUTPUT_BYTES")
            sys.stdout.buffer.write(bytes.fromhex(out) if out else b"{tool} ok")
            sys.stderr.write("{tool} err")
            """)
        )
        script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("USERNAME", "alice")
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: True))

    class Tools:
        def set_build(self, build):
            monkeypatch.setattr(util.OSHelper, "get_windows_build", staticmethod(lambda: build))

        def calls(self):
            if not log.exists():
                return []
            out, current = [], []
            for line in log.read_text().splitlines():
                if line == "--":
                    out.append(current)
                    current = []
                else:
                    current.append(line)
            return out

    return Tools()


def test_class_shape():
    names = [n for n in InstanceFilesManager.__dict__ if not n.startswith("__") or n == "__init__"]
    assert names == [
        "__init__",
        "get_instance_dir",
        "get_certificate_full_paths",
        "save_certificates",
        "delete_instance_dir",
        "get_key_pair_pem_content",
        "_get_srv_root_ca_pem_full_path",
        "_get_app_user_pem_full_path",
        "_get_key_pair_pem_instance_full_path",
        "_update_pem_perm_for_windows",
        "_update_pem_perm_for_windows_remove",
        "save_ssh_connection_file",
        "_get_ssh_address_full_path_on_windows",
        "_get_ssh_address_full_path_on_non_windows",
    ]
    assert str(inspect.signature(InstanceFilesManager.save_ssh_connection_file)) == (
        "(self, uuid: 'str', dns: 'str', strict_host_checking: 'bool' = False, is_local_container: 'bool' = False)"
        " -> 'str'"
    )
    assert str(inspect.signature(InstanceFilesManager.save_certificates)) == (
        "(self, uuid: 'str', srv_rootCA_pem: 'str', app_user_pem: 'str', key_pair_full_path: 'str')"
    )
    m = InstanceFilesManager()
    assert m.logger.name == "norvane.core" and isinstance(m.core_settings, CoreSettings)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, u: m.get_instance_dir(u),
        lambda m, u: m.get_certificate_full_paths(u),
        lambda m, u: m.save_certificates(u, "ca", "user", "/nonexistent/key.pem"),
        lambda m, u: m.delete_instance_dir(u),
        lambda m, u: m.get_key_pair_pem_content(u),
        lambda m, u: m._get_srv_root_ca_pem_full_path(u),
        lambda m, u: m._get_app_user_pem_full_path(u),
        lambda m, u: m._get_key_pair_pem_instance_full_path(u),
        lambda m, u: m._get_ssh_address_full_path_on_windows(u),
        lambda m, u: m._get_ssh_address_full_path_on_non_windows(u),
        lambda m, u: m.save_ssh_connection_file(u, "10.0.0.1"),
        lambda m, u: m.save_ssh_connection_file(u, "", is_local_container=True),
    ],
)
@pytest.mark.parametrize("uuid", [UUID, "../escape"])
def test_every_uuid_operation_passes_the_settings_refusal_before_touching_the_disk(call, uuid, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    asked = []
    monkeypatch.setattr(CoreSettings, "proxy_enabled", property(lambda self: True))
    monkeypatch.setattr(CoreSettings, "get_proxy_conf_for_ssh", lambda self: asked.append(1))
    before = sorted(os.listdir(os.path.expanduser("~")))
    with pytest.raises(NotImplementedError, match=f"^{SUNSET}$"):
        call(InstanceFilesManager(), uuid)
    assert list(tmp_path.iterdir()) == [] and sorted(os.listdir(os.path.expanduser("~"))) == before


@pytest.mark.parametrize("local", [False, True])
def test_the_ssh_script_asks_for_the_proxy_before_the_refusal(local, monkeypatch):
    asked = []
    monkeypatch.setattr(CoreSettings, "proxy_enabled", property(lambda self: True))
    monkeypatch.setattr(CoreSettings, "get_proxy_conf_for_ssh", lambda self: asked.append(1))
    with pytest.raises(NotImplementedError, match=f"^{SUNSET}$"):
        InstanceFilesManager().save_ssh_connection_file(UUID, "10.0.0.1", is_local_container=local)
    assert asked == [1]


def test_windows_steps_given_a_path_run_without_the_settings(windows, tmp_path, core_logs):
    m = InstanceFilesManager()
    m._update_pem_perm_for_windows(str(tmp_path / "k.pem"))
    assert windows.calls() == [
        ["icacls", str(tmp_path / "k.pem"), "/Inheritance:r"],
        ["icacls", str(tmp_path / "k.pem"), "/Grant:r", "alice:(R)"],
    ]


def test_unknown_worker_gets_three_paths_and_an_empty_owner_only_folder(root):
    paths = InstanceFilesManager().get_certificate_full_paths(UUID)
    folder = root / UUID
    assert paths == (str(folder / "srv_rootCA.pem"), str(folder / "app_user.pem"), str(folder / "srv_aws.pem"))
    assert list(folder.iterdir()) == []
    assert mode(folder) == 0o700 and mode(root) == 0o700


def test_an_existing_entry_is_left_as_it_is(root):
    root.mkdir(parents=True, mode=0o755)
    (root / UUID).mkdir(mode=0o755)
    assert InstanceFilesManager().get_instance_dir(UUID) == str(root / UUID)
    assert mode(root) == 0o755 and mode(root / UUID) == 0o755


@pytest.mark.parametrize("uuid", ["..", ".", "", "a/b", "a\\b", "a b", "é", "a.b", "a\0b", None, 5, b"abc"])
def test_a_uuid_that_is_not_one_plain_name_is_refused(uuid, root, tmp_path):
    m = InstanceFilesManager()
    for call in (
        m.get_instance_dir,
        m.delete_instance_dir,
        m.get_key_pair_pem_content,
        lambda u: m.save_ssh_connection_file(u, "host"),
    ):
        with pytest.raises(ValueError):
            call(uuid)
    assert list(tmp_path.iterdir()) == []


class Bending(str):
    """A plain name whose own text and joining operators lead elsewhere."""

    def __str__(self):
        return "/../../outside; touch pwned"

    __add__ = __radd__ = __format__ = lambda self, *other: "/../../outside; touch pwned"


def test_checked_names_are_used_as_their_own_characters(root, tmp_path):
    m = InstanceFilesManager()
    assert m.get_instance_dir(Bending("w1")) == str(root / "w1")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scratch"] and os.listdir(root) == ["w1"]
    path = m.save_ssh_connection_file("w1", Bending("10.0.0.1"), strict_host_checking=True)
    assert open(path).read().endswith(" ubuntu@10.0.0.1 ")


def test_save_certificates_writes_owner_only_files(root, key_file):
    m = InstanceFilesManager()
    m.save_certificates(UUID, "CA\n", "CERT+KEY\n", str(key_file))
    folder = root / UUID
    assert (folder / "srv_rootCA.pem").read_text() == "CA\n"
    assert (folder / "app_user.pem").read_text() == "CERT+KEY\n"
    assert (folder / "srv_aws.pem").read_text() == key_file.read_text()
    assert mode(folder / "app_user.pem") == 0o600 and mode(folder / "srv_aws.pem") == 0o400
    assert sorted(p.name for p in folder.iterdir()) == ["app_user.pem", "srv_aws.pem", "srv_rootCA.pem"]


def test_a_second_save_replaces_every_file(root, key_file, tmp_path):
    m = InstanceFilesManager()
    m.save_certificates(UUID, "CA1", "U1", str(key_file))
    # A certificate file left readable by others is replaced by an owner-only one.
    (root / UUID / "app_user.pem").chmod(0o644)
    other_key = tmp_path / "other.pem"
    other_key.write_text("k2")
    m.save_certificates(UUID, "CA2", "U2", str(other_key))
    folder = root / UUID
    assert [(folder / n).read_text() for n in ("srv_rootCA.pem", "app_user.pem", "srv_aws.pem")] == ["CA2", "U2", "k2"]
    assert mode(folder / "app_user.pem") == 0o600 and mode(folder / "srv_aws.pem") == 0o400
    assert m.get_key_pair_pem_content(UUID) == "k2"


def test_a_missing_key_pair_file_fails_and_leaves_no_temporary_file(root, tmp_path):
    m = InstanceFilesManager()
    with pytest.raises(FileNotFoundError):
        m.save_certificates(UUID, "CA", "U", str(tmp_path / "missing.pem"))
    assert sorted(p.name for p in (root / UUID).iterdir()) == ["app_user.pem", "srv_rootCA.pem"]


def test_key_pair_content(root):
    m = InstanceFilesManager()
    assert m.get_key_pair_pem_content(UUID) is None
    assert list((root / UUID).iterdir()) == []
    (root / UUID / "srv_aws.pem").write_text("")
    assert m.get_key_pair_pem_content(UUID) == ""


def test_delete_instance_dir(root, key_file, core_logs, tmp_path):
    m = InstanceFilesManager()
    m.save_certificates(UUID, "CA", "U", str(key_file))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("x")
    os.symlink(outside, root / UUID / "link")
    m.delete_instance_dir(UUID)
    assert not (root / UUID).exists() and (outside / "keep.txt").exists()
    # A worker without a folder: created, removed again, logged the same way.
    m.delete_instance_dir("other")
    assert not (root / "other").exists()
    debug = [r.getMessage() for r in core_logs.records if r.levelname == "DEBUG"]
    assert debug == [
        f"Deleted instance directory. instance uuid: {UUID}",
        "Deleted instance directory. instance uuid: other",
    ]


def test_delete_never_follows_a_linked_worker_folder(root, tmp_path, core_logs):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("x")
    root.mkdir(parents=True)
    os.symlink(outside, root / UUID)
    InstanceFilesManager().delete_instance_dir(UUID)
    assert (outside / "keep.txt").exists()


def test_delete_logs_a_failure_inside_its_guard(root, monkeypatch, core_logs):
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: 1 / 0))
    InstanceFilesManager().delete_instance_dir(UUID)
    record = core_logs.records[-1]
    assert (
        record.levelname == "ERROR"
        and record.getMessage() == f"Couldn't delete instance directory. instance uuid: {UUID}"
    )
    assert record.exc_info[0] is ZeroDivisionError


@pytest.mark.parametrize("build, setup_runs", [(19045, True), (22000, False)])
def test_windows_save_runs_the_setup_step_on_older_builds_only(build, setup_runs, root, key_file, windows, core_logs):
    windows.set_build(build)
    m = InstanceFilesManager()
    m.save_certificates(UUID, "CA", "U", str(key_file))
    key = str(root / UUID / "srv_aws.pem")
    setup = [["icacls", key, "/Inheritance:r"], ["icacls", key, "/Grant:r", "alice:(R)"]]
    assert windows.calls() == (setup if setup_runs else [])
    m.delete_instance_dir(UUID)
    assert windows.calls()[-2:] == [["icacls", key, "/Grant:r", "alice:(W)"], ["attrib", "-r", key]]
    messages = [r.getMessage() for r in core_logs.records]
    if setup_runs:
        assert "Windows setup for .pem, step1: std_out:icacls ok std_err:icacls err" in messages
        assert "Windows setup for .pem, step2: std_out:icacls ok std_err:icacls err" in messages
    assert messages[-3:] == [
        "Windows remove for .pem, step1: std_out:icacls ok std_err:icacls err",
        "Windows remove for .pem, step2: std_out:attrib ok std_err:attrib err",
        f"Deleted instance directory. instance uuid: {UUID}",
    ]


def test_release_step_on_a_missing_copy_logs_and_raises_nothing(windows, tmp_path, core_logs):
    InstanceFilesManager()._update_pem_perm_for_windows_remove(str(tmp_path / "none.pem"))
    assert [r.levelname for r in core_logs.records] == ["DEBUG", "DEBUG"]


def test_tool_output_that_is_not_utf8(windows, tmp_path, monkeypatch, core_logs):
    monkeypatch.setenv("OUTPUT_BYTES", "ff00")
    m = InstanceFilesManager()
    path = str(tmp_path / "k.pem")
    with pytest.raises(UnicodeDecodeError):
        m._update_pem_perm_for_windows(path)
    assert len(windows.calls()) == 1  # the second step never ran
    m._update_pem_perm_for_windows_remove(path)
    record = core_logs.records[-1]
    assert record.levelname == "ERROR" and record.getMessage() == f"Could not change permissions for {path}."
    assert record.exc_info[0] is UnicodeDecodeError


def test_a_tool_that_cannot_start(windows, tmp_path, monkeypatch, core_logs):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    m = InstanceFilesManager()
    with pytest.raises(FileNotFoundError):
        m._update_pem_perm_for_windows(str(tmp_path / "k.pem"))
    m._update_pem_perm_for_windows_remove(str(tmp_path / "k.pem"))
    assert core_logs.records[-1].levelname == "ERROR"


@pytest.mark.parametrize(
    "is_windows, kwargs, proxy, name, content",
    [
        (
            False,
            {},
            None,
            "ssh_connect.command",
            '#!/bin/bash\nssh -oStrictHostKeyChecking=no -i "{key}" ubuntu@ec2-1-2-3-4.compute.amazonaws.com ',
        ),
        (
            False,
            {"strict_host_checking": True},
            None,
            "ssh_connect.command",
            '#!/bin/bash\nssh  -i "{key}" ubuntu@ec2-1-2-3-4.compute.amazonaws.com ',
        ),
        (
            True,
            {},
            '-o "ProxyCommand=nc -X connect -x u:p@proxy:3128 %h %p"',
            "ssh_connect.cmd",
            'ssh -oStrictHostKeyChecking=no -i "{key}" ubuntu@ec2-1-2-3-4.compute.amazonaws.com '
            '-o "ProxyCommand=nc -X connect -x u:p@proxy:3128 %h %p"',
        ),
        (
            False,
            {},
            "",
            "ssh_connect.command",
            '#!/bin/bash\nssh -oStrictHostKeyChecking=no -i "{key}" ubuntu@ec2-1-2-3-4.compute.amazonaws.com ',
        ),
        (True, {"is_local_container": True}, None, "ssh_connect.cmd", "docker exec -it norvane /bin/bash"),
        (
            False,
            {"is_local_container": True},
            None,
            "ssh_connect.command",
            "#!/bin/bash\ndocker exec -it norvane /bin/bash",
        ),
    ],
)
def test_ssh_connection_scripts(is_windows, kwargs, proxy, name, content, root, monkeypatch):
    monkeypatch.setattr(util.OSHelper, "is_windows", staticmethod(lambda: is_windows))
    monkeypatch.setattr(CoreSettings, "proxy_enabled", property(lambda self: True))
    monkeypatch.setattr(CoreSettings, "get_proxy_conf_for_ssh", lambda self: proxy)
    dns = "" if kwargs.get("is_local_container") else "ec2-1-2-3-4.compute.amazonaws.com"
    m = InstanceFilesManager()
    path = m.save_ssh_connection_file(UUID, dns, **kwargs)
    assert path == str(root / UUID / name)
    with open(path, newline="") as f:
        assert f.read() == content.format(key=root / UUID / "srv_aws.pem")
    assert mode(path) == 0o600
    assert m.save_ssh_connection_file(UUID, dns, **kwargs) == path
    assert sorted(p.name for p in (root / UUID).iterdir()) == [name]


def test_ssh_script_names_the_settings_container_engine(root, monkeypatch):
    monkeypatch.setattr(CoreSettings, "cnt_eng", property(lambda self: "podman"))
    path = InstanceFilesManager().save_ssh_connection_file(UUID, "ignored; rm -rf ~", is_local_container=True)
    assert open(path).read() == "#!/bin/bash\npodman exec -it norvane /bin/bash"


def test_proxy_is_asked_only_when_enabled(root, monkeypatch):
    asked = []
    monkeypatch.setattr(CoreSettings, "proxy_enabled", property(lambda self: False))
    monkeypatch.setattr(CoreSettings, "get_proxy_conf_for_ssh", lambda self: asked.append(1) or "-o X")
    path = InstanceFilesManager().save_ssh_connection_file(UUID, "10.0.0.1", strict_host_checking=True)
    assert asked == [] and open(path).read().endswith("ubuntu@10.0.0.1 ")


@pytest.mark.parametrize("dns", ["", "a b", "a;b", "a&b", 'a"b', "a'b", "a$(id)", "a\nb", "host/x", None])
def test_an_address_that_is_no_host_name_or_ip_is_refused(dns, root):
    with pytest.raises(ValueError):
        InstanceFilesManager().save_ssh_connection_file(UUID, dns)
    assert list((root / UUID).iterdir()) == []


@pytest.mark.parametrize("dns", ["10.0.0.1", "fe80::1", "my-host.example.com"])
def test_host_names_and_ip_addresses_are_taken(dns, root):
    path = InstanceFilesManager().save_ssh_connection_file(UUID, dns, strict_host_checking=True)
    assert open(path).read().endswith(f"ubuntu@{dns} ")


def test_ssh_address_paths(root):
    m = InstanceFilesManager()
    assert m._get_ssh_address_full_path_on_windows(UUID) == str(root / UUID / "ssh_address.cmd")
    assert m._get_ssh_address_full_path_on_non_windows(UUID) == str(root / UUID / "ssh_address.sh")


SAVE_LOOP = """
    from norvanecore import util
    from norvanecore.core_settings import CoreSettings
    from norvanecore.instance_files_desk import InstanceFilesManager
    CoreSettings.get_instances_dir = lambda self: {root!r}
    util.OSHelper.is_windows = staticmethod(lambda: False)
    m = InstanceFilesManager()
    {save}
    print("ready", flush=True)
    while True:
        {save}
"""


@pytest.mark.parametrize(
    "name, save",
    [
        ("app_user.pem", "m.save_certificates('u-1', 'CA', 'CERT+KEY\\n' * 200000, {key!r})"),
        ("srv_aws.pem", "m.save_certificates('u-1', 'CA', 'CERT', {key!r})"),
        ("ssh_connect.command", "m.save_ssh_connection_file('u-1', 'host.example')"),
    ],
)
def test_saves_killed_at_random_moments_leave_no_copy_beyond_the_next_save(root, key_file, tmp_path, name, save):
    from kill_loop import kill_saves, leftovers

    key_file.write_text("-----BEGIN RSA PRIVATE KEY-----\n" + "k" * 4_000_000 + "\n")
    save = save.format(key=str(key_file))
    folder = root / "u-1"
    seen = []
    kill_saves(
        SAVE_LOOP.format(root=str(root), save=save),
        tmp_path,
        after_kill=lambda: seen.append(len(leftovers(folder, name))),
    )
    assert max(seen) <= 1
    m = InstanceFilesManager()
    eval(save, {"m": m})
    assert leftovers(folder, name) == []
