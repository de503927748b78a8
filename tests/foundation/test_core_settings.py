import configparser
import fcntl
import logging
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from norvanecore import core_settings
from norvanecore.api_k8s import K8sConfig
from norvanecore.conf_model import PresetConnectionConfiguration, PresetConnectionConfigurations
from norvanecore.core_settings import ConfBase, CoreSettings
import child_processes


# ---------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------


@pytest.fixture(autouse=True)
def proxy_environment_restored(monkeypatch):
    """apply_proxy_settings writes the proxy variables; each test leaves them as it found them
    (monkeypatch restores only what it set or deleted itself)."""
    for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
        monkeypatch.setenv(name, "unset")
        monkeypatch.delenv(name)


@pytest.fixture
def home(tmp_path, monkeypatch):
    """An empty home folder of the test's own."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


def messages(logs, level=None):
    return [r.getMessage() for r in logs.records if level is None or r.levelname == level]


def user_file(home):
    return home / ".norvane" / "core.conf"


def write_user(home, text):
    folder = home / ".norvane"
    folder.mkdir(mode=0o700, exist_ok=True)
    user_file(home).write_text(textwrap.dedent(text), encoding="utf-8")


def read_user(home):
    parser = configparser.ConfigParser()
    parser.read_string(user_file(home).read_text(encoding="utf-8"))
    return parser


PACKAGED = configparser.ConfigParser()
PACKAGED.read(os.path.join(os.path.dirname(core_settings.__file__), "core.conf"), encoding="utf-8")


@pytest.fixture
def make_settings(home, tmp_path):
    """make_settings(user=None, defaults=None): CoreSettings over the test's home.

    `defaults` replaces the packaged default file with a small one of the test's own.
    """

    def make(user=None, defaults=None):
        if user is not None:
            write_user(home, user)
        if defaults is None:
            return CoreSettings()
        folder = tmp_path / "package"
        folder.mkdir(exist_ok=True)
        (folder / "core.conf").write_text(textwrap.dedent(defaults), encoding="utf-8")

        class LocalDefaults(CoreSettings):
            def get_default_config_dir(self):
                return str(folder)

        return LocalDefaults()

    return make


# ---------------------------------------------------------------------------
# The packaged default file
# ---------------------------------------------------------------------------


def test_packaged_defaults_hold_the_keys_without_fallback_and_no_credential():
    required = {
        ("cloud", k)
        for k in (
            "upload_chunk_mb",
            "download_chunk_mb",
            "default_cpu_node_disk_size",
            "default_gpu_node_disk_size",
            "default_config",
            "latest_node_number",
        )
    }
    required |= {("k8s", "default_region_key")}
    for section, key in required:
        assert PACKAGED.has_option(section, key), (section, key)
    for key in ("proxy_user", "proxy_pwd", "proxy_host"):
        assert PACKAGED["network"][key] == ""
    assert PACKAGED["cloud"]["google_maps_api_key"] == ""
    assert PACKAGED["network"]["bypass_ssl_verification"].lower() == "false"


def test_packaged_values_pass_their_rules(make_settings, core_logs):
    s = make_settings()
    assert (s.cloud__upload_chunk_mb, s.cloud__download_chunk_mb) == (10, 10)
    assert s.cloud__default_cpu_node_disk_size >= 20 and s.cloud__default_gpu_node_disk_size >= 60
    assert isinstance(s.cloud__default_config_index, int) and isinstance(s.cloud__latest_node_number, int)
    assert messages(core_logs, "WARNING") == []


# ---------------------------------------------------------------------------
# Location, seeding and the locked save
# ---------------------------------------------------------------------------


def test_construction_reads_defaults_and_creates_nothing(home):
    s = CoreSettings()
    assert list(home.iterdir()) == []
    assert s.config.sections() == PACKAGED.sections()
    for name in PACKAGED.sections():
        assert dict(s.config[name]) == dict(PACKAGED[name])
    assert (s.raise_validation_error, s.validation_error, s._proxy_enabled) == (False, "", None)


def test_first_save_creates_owner_only_folder_and_file_with_whole_config(home):
    s = CoreSettings()
    s.container__engine = "podman"
    folder = home / ".norvane"
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert stat.S_IMODE(user_file(home).stat().st_mode) == 0o600
    stored = read_user(home)
    assert stored["container"]["engine"] == "podman"
    assert stored.sections() == PACKAGED.sections()
    assert [p.name for p in folder.iterdir()] == ["core.conf"]


def test_first_save_into_existing_folder_keeps_its_permissions(home):
    folder = home / ".norvane"
    folder.mkdir()
    folder.chmod(0o755)
    s = CoreSettings()
    s.container__engine = "podman"
    assert stat.S_IMODE(folder.stat().st_mode) == 0o755
    assert stat.S_IMODE(user_file(home).stat().st_mode) == 0o600
    assert read_user(home)["container"]["engine"] == "podman"


def test_save_rewrites_a_hand_edited_file_without_comments_in_lower_case(make_settings, home):
    s = make_settings(
        user="""\
        # my notes
        [container]
        ; engine of choice
        ENGINE : podman

        [cloud]
        Upload_Chunk_MB=20
    """
    )
    s._save()
    assert user_file(home).read_text() == "[container]\nengine = podman\n\n[cloud]\nupload_chunk_mb = 20\n\n"


def test_multiline_value_is_written_with_tab_and_reads_back(home):
    s = CoreSettings()
    s._save_value("container", "notes", "first\nsecond")
    assert "notes = first\n\tsecond\n" in user_file(home).read_text()
    assert CoreSettings().config["container"]["notes"] == "first\nsecond"


def test_empty_value_line_ends_in_a_blank(home):
    s = CoreSettings()
    s._save()
    assert "proxy_host = \n" in user_file(home).read_text()


def test_missing_packaged_default_fails_construction(tmp_path, home):
    class Nowhere(CoreSettings):
        def get_default_config_dir(self):
            return str(tmp_path / "none")

    with pytest.raises(FileNotFoundError) as err:
        Nowhere()
    assert str(err.value) == f"Configuration file {tmp_path / 'none' / 'core.conf'} cannot be found."


def test_paths_and_sunset_operations(home):
    s = CoreSettings()
    assert s.log_path == os.path.join(str(home), ".norvane", "logs", "norvane.log")
    assert s.get_config_file_path() == os.path.join(str(home), ".norvane", "core.conf")
    assert s.get_default_config_file_path() == os.path.join(os.path.dirname(core_settings.__file__), "core.conf")
    for op in (s.get_instances_dir, s.get_key_pairs_dir):
        with pytest.raises(
            NotImplementedError, match="^Norvane AI is sunsetting AWS AMI workers. Please use Kubernetes$"
        ):
            op()


def test_class_layout_and_constants():
    s = core_settings.core_settings_glbl
    assert isinstance(s, CoreSettings) and issubclass(CoreSettings, ConfBase)
    assert CoreSettings.CONFIG_DIR == s.CONFIG_DIR == ".norvane"
    assert (ConfBase.LOG_DIR, ConfBase.INSTANCES_DIR, ConfBase.KEY_PAIRS_DIR) == ("logs", "instances", "key_pairs")
    assert core_settings.CORE_SETTINGS == "core.conf"
    assert s.logger is logging.getLogger("norvane.core")
    assert CoreSettings._convert_key_value("7", int) == 7
    assert CoreSettings._get_list({"a0": "x"}, "a{}") == ["x"]
    with pytest.raises(TypeError):
        ConfBase()


def test_python_subclass_of_confbase_is_dispatched_to(tmp_path, home):
    package = tmp_path / "mine"
    package.mkdir()
    (package / "my.conf").write_text("[app]\ncolour = blue\n")

    class Mine(ConfBase):
        def get_default_config_dir(self):
            return str(package)

        def get_conf_file_name(self):
            return "my.conf"

    class Incomplete(ConfBase):
        def get_conf_file_name(self):
            return "my.conf"

    with pytest.raises(TypeError):
        Incomplete()
    m = Mine()
    assert m._get("app", "colour") == "blue"
    m._save_value("app", "colour", "red")
    assert (home / ".norvane" / "my.conf").read_text() == "[app]\ncolour = red\n\n"
    assert Mine()._get("app", "colour") == "red"


@pytest.mark.parametrize(
    "content",
    [
        b"proxy_pwd = s3cret\n[network]\n",  # setting before any section
        b"[cloud]\nupload_chunk_mb = 5\nupload_chunk_mb = 6\n",  # key twice
        b"[cloud]\n[cloud]\n",  # section twice
        b"[cloud]\nprofile = \xff\xfe\n",  # not UTF-8
    ],
)
def test_unreadable_user_file_is_kept_aside_and_defaults_used(home, core_logs, content):
    (home / ".norvane").mkdir()
    user_file(home).write_bytes(content)
    s = CoreSettings()
    assert s.config.sections() == PACKAGED.sections()
    kept = [p for p in (home / ".norvane").iterdir() if p.name != "core.conf"]
    assert len(kept) == 1 and kept[0].name.startswith("core.conf.unreadable-")
    assert kept[0].read_bytes() == content
    warning = messages(core_logs, "WARNING")
    assert len(warning) == 1 and str(kept[0]) in warning[0] and "s3cret" not in warning[0]
    s.container__engine = "podman"  # the next save writes a fresh file, the old one stays aside
    assert kept[0].read_bytes() == content


@pytest.mark.parametrize("failing", ["fsync", "replace", "fdopen"])
def test_failed_save_logs_its_reason_and_keeps_the_previous_file(home, core_logs, monkeypatch, failing):
    s = CoreSettings()
    s.cloud_config_list = [{"cloud": "aws", "profile": "keep-me"}]
    before = user_file(home).read_bytes()

    def broken(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, failing, broken)
    s.container__engine = "podman"  # raises nothing
    monkeypatch.undo()
    assert user_file(home).read_bytes() == before
    assert [p.name for p in (home / ".norvane").iterdir()] == ["core.conf"]  # no temporary file left
    assert s.container__engine == "podman"  # the change holds in this process
    record = [r for r in core_logs.records if r.levelname == "WARNING"][-1]
    assert record.getMessage() == "Could not save to core config file. Setting will not be preserved"
    assert isinstance(record.exc_info[1], OSError) and "No space left" in str(record.exc_info[1])


def test_save_into_unwritable_home_logs_once_and_keeps_value(home, core_logs):
    (home / ".norvane").write_text("a file where the folder belongs")
    s = CoreSettings()
    s.container__engine = "podman"
    assert messages(core_logs, "WARNING") == ["Could not save to core config file. Setting will not be preserved"]
    assert s.container__engine == "podman"


def test_removed_folder_is_created_again_on_the_next_save(home):
    s = CoreSettings()
    s.container__engine = "podman"
    user_file(home).unlink()
    (home / ".norvane").rmdir()
    s.container__engine = "lxc"
    assert stat.S_IMODE((home / ".norvane").stat().st_mode) == 0o700
    assert read_user(home)["container"]["engine"] == "lxc"


def test_save_times_out_while_another_thread_holds_the_lock(home):
    s = CoreSettings()
    held, release = threading.Event(), threading.Event()

    def holder():
        with s.write_lock:
            held.set()
            release.wait()

    t = threading.Thread(target=holder)
    t.start()
    held.wait()
    try:
        assert s.write_lock.locked()
        with pytest.raises(TimeoutError) as change:
            s.container__engine = "podman"
        assert s.config["container"]["engine"] == "docker"  # changes wait for the lock too: nothing changed
        with pytest.raises(TimeoutError) as save:
            s._save()
        assert change.value.args == save.value.args == ()  # no message, as for every lock of the package
        assert not user_file(home).exists()
    finally:
        release.set()
        t.join()
    assert not s.write_lock.locked()
    s.container__engine = "podman"
    assert read_user(home)["container"]["engine"] == "podman"


KILL_LOOP = """
    from norvanecore.core_settings import core_settings_glbl as s
    s.cloud_config_list = [{"cloud": "aws", "profile": "keep-me"}]
    print("ready", flush=True)
    i = 0
    while True:
        i += 1
        s.org_config__hash_value = ("v%d-" % i) * 40000
        if i % 3 == 0:
            print(i, flush=True)
"""


def test_killed_during_a_save_loop_leaves_a_whole_file(tmp_path, home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NVX_")}
    env["HOME"] = str(home)
    proc = child_processes.popen(
        [sys.executable, "-c", textwrap.dedent(KILL_LOOP)],
        env=env,
        stdout=subprocess.PIPE,
        text=True,
        cwd=str(tmp_path),
    )
    try:
        assert proc.stdout.readline().strip() == "ready"
        for _ in range(3):  # well inside the loop of saves
            assert proc.stdout.readline().strip()
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait()
    stored = read_user(home)
    assert stored["cloud_config_0"]["profile"] == "keep-me"
    value = stored["org_config"]["hash_value"]
    unit = value[: value.index("-") + 1]
    assert value == unit * 40000


_RACER = """
from norvanecore.core_settings import core_settings_glbl as s

def save(writer, i):
    s._save_value("writer_%d" % writer, "round", i)
    s.org_config__hash_value = ("w%d-%d-" % (writer, i)) * 2000
"""


def test_two_processes_saving_the_settings_file(tmp_path, home):
    from save_race import race

    # Each process saves its own copy of the settings: every save succeeds and the file left is one
    # process's last save, whole; no temporary file stays.
    assert race(_RACER, tmp_path, rounds=100, env={"HOME": str(home)}) == [[], []]
    stored = read_user(home)
    value = stored["org_config"]["hash_value"]
    writer, last = value.split("-")[:2]
    assert last == "99" and value == f"{writer}-99-" * 2000
    assert [n for n in os.listdir(user_file(home).parent) if n.endswith(".tmp")] == []


@pytest.fixture
def fast_switching():
    """Threads hand over the interpreter every microsecond, so races show within a few hundred saves."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def test_saves_while_other_threads_change_the_settings(home, core_logs, monkeypatch, fast_switching):
    monkeypatch.setattr(os, "fsync", lambda fd: None)  # durability is not what this test is about
    s = CoreSettings()
    errors = []

    def run(work):
        try:
            for i in range(150):
                work(i)
        except BaseException as e:  # noqa: BLE001  (reported by the test below)
            errors.append(e)

    workers = [
        lambda i: setattr(s, "cloud_config_list", [{"cloud": "aws", "n": str(j)} for j in range(i % 7)]),
        lambda i: s._save_value("extra_%d" % (i % 5), "v", i),
        lambda i: s._save(),
    ]
    threads = [threading.Thread(target=run, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert messages(core_logs, "WARNING") == []
    stored = read_user(home)
    assert {n: dict(stored[n]) for n in stored.sections()} == {n: dict(s.config[n]) for n in s.config.sections()}


# ---------------------------------------------------------------------------
# Typed reads
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stored, expected",
    [
        ("True", True),
        ("  TRUE  ", True),
        ("true", True),
        ("yes", False),
        ("1", False),
        ("on", False),
        ("", False),
        ("False", False),
    ],
)
def test_boolean_parsing(make_settings, core_logs, stored, expected):
    s = make_settings(user=f"[cloud]\npreview_saas = {stored}\n")
    assert s.cloud__preview_saas is expected
    assert s._convert_key_value(stored, bool) is expected
    assert messages(core_logs, "WARNING") == []


@pytest.mark.parametrize(
    "stored, expected, warned",
    [
        ("5", 5, False),
        (" 7 ", 7, False),
        ("-3", -3, False),
        ("5.0", 1440, True),
        ("abc", 1440, True),
        ("", 1440, True),
    ],
)
def test_integer_parsing(make_settings, home, core_logs, stored, expected, warned):
    s = make_settings(user=f"[org_config]\nrefresh_interval = {stored}\n")
    before = user_file(home).read_text()
    assert s.org_config__refresh_interval_in_minutes == expected
    warnings = messages(core_logs, "WARNING")
    assert bool(warnings) is warned
    if warned:
        assert warnings[0].startswith(
            f"Configuration error occurred while reading [org_config] refresh_interval = "
            f"{stored.strip()} from core.conf. Type needs to be <class 'int'>. \n"
            "Using default value 1440. \nError msg: invalid literal for int()"
        )
        assert s.config["org_config"]["refresh_interval"] == "1440"
    assert user_file(home).read_text() == before  # a conversion fallback is not saved


@pytest.mark.parametrize(
    "value, text",
    [(5.0, "5.0"), (0.1, "0.1"), (1e16, "1e+16"), (1e-05, "1e-05"), (True, "True"), (-12, "-12"), (None, "None")],
)
def test_written_values_take_their_text_form(home, value, text):
    s = CoreSettings()
    s._save_value("extra", "v", value)
    assert read_user(home)["extra"]["v"] == text
    assert s._get("extra", "v") == text


def test_convert_key_value_is_idempotent_and_refuses_other_types():
    for value, key_type in (("5", int), ("5.5", float), ("TRUE", bool), (" x ", str)):
        once = ConfBase._convert_key_value(value, key_type)
        assert ConfBase._convert_key_value(once, key_type) == once and type(once) is key_type
    assert ConfBase._convert_key_value(" x ", str) == " x "
    with pytest.raises(SystemError, match=r"^Unsupported key_type: <class 'list'>$"):
        ConfBase._convert_key_value("x", list)


def test_missing_option_is_taken_from_defaults_and_saved(make_settings, home, core_logs):
    s = make_settings(user="[container]\nengine = podman\n")
    assert s.cloud__upload_chunk_mb == 10
    assert "[cloud][upload_chunk_mb] was not found in core.conf file, using default value = 10" in messages(
        core_logs, "DEBUG"
    )
    stored = read_user(home)
    assert stored.sections() == ["container", "cloud"] and dict(stored["cloud"]) == {"upload_chunk_mb": "10"}


def test_option_missing_from_both_files_fails_with_key_error(make_settings, core_logs):
    s = make_settings()
    with pytest.raises(KeyError):
        s._get("cloud", "no_such_key")
    assert "Could not find default value for [cloud][no_such_key]" in messages(core_logs, "DEBUG")


@pytest.mark.parametrize(
    "accessor, key, stored, message",
    [
        ("cloud__upload_chunk_mb", "upload_chunk_mb", "0", "Must be > 0"),
        ("cloud__upload_chunk_mb", "upload_chunk_mb", "1001", "Must be <= 1000"),
        ("cloud__download_chunk_mb", "download_chunk_mb", "-1", "Must be > 0"),
        ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "19", "Must be >= 20"),
        ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "100001", "Must be <= 100000"),
        ("cloud__default_gpu_node_disk_size", "default_gpu_node_disk_size", "59", "Must be >= 60"),
    ],
)
def test_rule_failures_take_the_default_and_save_it(make_settings, home, core_logs, accessor, key, stored, message):
    s = make_settings(user=f"[cloud]\n{key} = {stored}\n")
    default = int(PACKAGED["cloud"][key])
    assert getattr(s, accessor) == default
    assert messages(core_logs, "WARNING") == [f"[cloud] {key} value {stored} is not valid. {message}"]
    assert s.validation_error == message
    assert read_user(home)["cloud"][key] == str(default)


@pytest.mark.parametrize(
    "accessor, key, value",
    [
        ("cloud__upload_chunk_mb", "upload_chunk_mb", 1),
        ("cloud__upload_chunk_mb", "upload_chunk_mb", 1000),
        ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", 20),
        ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", 100000),
        ("cloud__default_gpu_node_disk_size", "default_gpu_node_disk_size", 60),
    ],
)
def test_values_at_the_bounds_are_accepted(make_settings, accessor, key, value):
    s = make_settings(user=f"[cloud]\n{key} = {value}\n")
    assert getattr(s, accessor) == value and s.validation_error == ""


def test_rule_failure_raises_when_asked_and_writes_nothing(make_settings, home, core_logs):
    s = make_settings(user="[cloud]\nupload_chunk_mb = 0\n")
    s.raise_validation_error = True
    with pytest.raises(ValueError, match="^Must be > 0$"):
        s.cloud__upload_chunk_mb
    assert s.raise_validation_error is False and s.validation_error == "Must be > 0"
    assert read_user(home)["cloud"]["upload_chunk_mb"] == "0"
    core_logs.clear()
    assert s.cloud__upload_chunk_mb == 10 and messages(core_logs, "WARNING") == []


def test_default_breaking_the_rule_fails_the_read(make_settings):
    s = make_settings(user="[cloud]\nupload_chunk_mb = 0\n", defaults="[cloud]\nupload_chunk_mb = -5\n")
    with pytest.raises(AssertionError) as err:
        s.cloud__upload_chunk_mb
    assert str(err.value) == (
        "Default configuration value fails validation: [cloud] upload_chunk_mb value 0 is not "
        "valid. Must be > 0. \nPlease re-install Norvane AI to ensure configuration file integrity"
    )


def test_only_the_first_failing_rule_is_applied_to_the_default(make_settings):
    s = make_settings(user="[cloud]\nupload_chunk_mb = 0\n", defaults="[cloud]\nupload_chunk_mb = 5000\n")
    assert s.cloud__upload_chunk_mb == 5000


def test_rule_that_is_not_a_pair_fails_with_value_error(make_settings):
    s = make_settings()
    with pytest.raises(ValueError):
        s._get("cloud", "upload_chunk_mb", int, (lambda v: True,))
    s.validation_error = "earlier"
    assert s._get("cloud", "upload_chunk_mb", int) == 10 and s.validation_error == "earlier"
    assert s._get(section="cloud", key="upload_chunk_mb", key_type=str) == "10"


def test_numbered_keys_stop_at_the_first_gap():
    assert ConfBase._get_list({"h0": "a", "h1": "b", "h3": "d"}, "h{}") == ["a", "b"]
    assert ConfBase._get_list({"h1": "b"}, "h{}") == []


def test_section_list_follows_file_order_and_converts_by_type(make_settings, core_logs):
    s = make_settings(
        user="""\
        [acct_1]
        n = 1
        [other]
        n = 9
        [acct_0]
        n = zero
        [acct_]
        n = 2
    """
    )
    assert s._get_section_list("acct_") == [{"n": "1"}, {"n": "zero"}, {"n": "2"}]
    assert s._get_section_list("acct_", {"n": int, "absent": int}) == [{"n": 1}, {"n": "zero"}, {"n": 2}]
    record = [r for r in core_logs.records if r.levelname == "WARNING"][0]
    assert record.getMessage() == "Unable to convert zero to type :<class 'int'>" and record.exc_info
    assert s._get_section_list("none_") == []


def test_section_list_save_replaces_all_old_sections(make_settings, home):
    s = make_settings(user="[acct_7]\na = 1\n[keep]\nb = 2\n[acct_0]\na = 0\n")
    s._save_section_list("acct_", [{"A": 1}, {"a": True}, {"a": 0.5}])
    assert read_user(home).sections() == ["keep", "acct_0", "acct_1", "acct_2"]
    assert s._get_section_list("acct_") == [{"a": "1"}, {"a": "True"}, {"a": "0.5"}]
    s._save_section_list("acct_", [])
    assert read_user(home).sections() == ["keep"]


@pytest.mark.parametrize(
    "bad",
    [
        [{"cloud": "aws"}, {"cloud": None}],
        [{"cloud": "aws"}, "not a record"],
        [{"Cloud": "aws", "cloud": "gcp"}],
    ],
)
def test_bad_record_list_leaves_the_old_list_in_place(make_settings, home, bad):
    s = make_settings()
    s.cloud_config_list = [{"cloud": "aws", "profile": "keep-me"}]
    before = user_file(home).read_text()
    with pytest.raises((TypeError, ValueError)):
        s.cloud_config_list = bad
    assert s.cloud_config_list == [{"cloud": "aws", "profile": "keep-me"}]
    assert user_file(home).read_text() == before


def test_record_list_must_be_a_list(make_settings):
    with pytest.raises(AssertionError):
        make_settings()._save_section_list("acct_", {"a": "b"})


@pytest.mark.parametrize("value", ["p%ss", "100%", "%(proxy_user)s", "%%"])
def test_per_cent_signs_are_stored_and_read_back_unchanged(home, value):
    s = CoreSettings()
    s.network__proxy_pwd = value
    assert s.network__proxy_pwd == value
    assert CoreSettings().network__proxy_pwd == value
    s.cloud_config_list = [{"secret_key": value}]
    assert CoreSettings().cloud_config_list == [{"secret_key": value}]


def test_a_hand_written_reference_still_reads_and_a_broken_one_fails(make_settings):
    s = make_settings(user="[network]\nproxy_user = bob\nproxy_port = %(proxy_user)s\nproxy_pwd = 50%\n")
    assert s.network__proxy_port == "bob"
    assert s.network__proxy_pwd is None  # unreadable text: the accessor falls back
    with pytest.raises(configparser.InterpolationError):
        s._get("network", "proxy_pwd")


# ---------------------------------------------------------------------------
# What the file can hold
# ---------------------------------------------------------------------------


@pytest.fixture
def saved(home):
    """Settings with one account already in the file."""
    s = CoreSettings()
    s.cloud_config_list = [{"cloud": "aws", "profile": "keep-me"}]
    return s


def whole(config):
    return {n: dict(config.items(n, raw=True)) for n in config.sections()}


@pytest.mark.parametrize(
    "write, named",
    [
        # keys the file would read as something else
        (lambda s: s.add_cloud_config({"name\nbroken": "v"}), "'name\\nbroken'"),
        (lambda s: s.add_cloud_config({"a=b": "v"}), "'a=b'"),
        (lambda s: s.add_cloud_config({"a:b": "v"}), "'a:b'"),
        (lambda s: s.add_cloud_config({"[x]y": "v"}), "'[x]y'"),
        (lambda s: s.add_cloud_config({"#note": "v"}), "'#note'"),
        (lambda s: s.add_cloud_config({";note": "v"}), "';note'"),
        (lambda s: s.add_cloud_config({" lead": "v"}), "' lead'"),
        (lambda s: s.add_cloud_config({"trail ": "v"}), "'trail '"),
        (lambda s: s.add_cloud_config({"": "v"}), "''"),
        (lambda s: s.add_cloud_config({"[k": "v]"}), "'[k'"),  # the line would read as a section header
        # values that would not read back
        (lambda s: s.add_cloud_config({"cloud": "gcp", "notes": "a\n  indented"}), "'notes'"),
        (lambda s: s.add_cloud_config({"notes": "a\n#not a comment"}), "'notes'"),
        (lambda s: s.add_cloud_config({"notes": "ends in a new line\n"}), "'notes'"),
        (lambda s: s.add_cloud_config({"notes": "a\rb"}), "'notes'"),
        (lambda s: s.add_cloud_config({"secret_key": " s3cret"}), "'secret_key'"),
        (lambda s: s.add_cloud_config({"secret_key": "s3cret\t"}), "'secret_key'"),
        # every other write path
        (lambda s: s._save_value("extra\n[cloud]", "v", "x"), "'extra\\n[cloud]'"),
        (lambda s: s._save_value("", "v", "x"), "''"),
        (lambda s: s._save_section_list("acct\n", [{"a": "b"}]), "'acct\\n0'"),
        (lambda s: setattr(s, "network__proxy_pwd", " s3cret"), "'proxy_pwd'"),
        (lambda s: setattr(s, "network__proxy_host", "host\n;x"), "'proxy_host'"),
        (lambda s: setattr(s, "org_config__hash_value", "abc\n"), "'hash_value'"),
        (lambda s: setattr(s, "cloud__default_config_index", "1\n  2"), "'default_config'"),
        (lambda s: setattr(s, "container__engine", " podman"), "'engine'"),
        (lambda s: s.save_k8s_config_list([login("a@x", "one.io", "s3cret\n\tx ")]), "'refresh_token'"),
    ],
)
def test_what_would_not_read_back_is_refused_before_anything_changes(saved, home, write, named):
    before_memory, before_file = whole(saved.config), user_file(home).read_bytes()
    with pytest.raises(ValueError, match="^The settings file cannot hold the ") as err:
        write(saved)
    assert named in str(err.value) and "s3cret" not in str(err.value)
    assert whole(saved.config) == before_memory
    assert user_file(home).read_bytes() == before_file
    assert CoreSettings().cloud_config_list == [{"cloud": "aws", "profile": "keep-me"}]


@pytest.mark.parametrize(
    "write",
    [
        lambda s: s.add_cloud_config({"profile": "bad\udcffbyte"}),
        lambda s: s.add_cloud_config({"k\udcff": "v"}),
        lambda s: s._save_value("s\udcff", "k", "v"),
        lambda s: setattr(s, "network__proxy_user", "\udcff"),
    ],
)
def test_text_without_utf8_form_is_refused(saved, home, write):
    before = user_file(home).read_bytes()
    with pytest.raises(ValueError, match="has no UTF-8 form"):
        write(saved)
    assert user_file(home).read_bytes() == before
    saved.container__engine = "podman"  # later saves are not blocked by it
    assert read_user(home)["container"]["engine"] == "podman"


@pytest.mark.parametrize(
    "key, value",
    [
        ("notes", "first\nsecond"),
        ("notes", "kept\n\nempty line"),
        ("notes", "tab\tinside, # and ; inside"),
        ("[bracket", "= : %(y)s 100%"),
        ("Mixed", "\u00e9t\u00e9 \u2028 \x0b end"),
    ],
)
def test_what_reads_back_is_stored(saved, key, value):
    saved.add_cloud_config({key: value})
    assert CoreSettings().cloud_config_list[-1] == {key.lower(): value}


def test_section_name_with_a_bracket_reads_back(saved):
    saved._save_value("a]b", "k", "v")
    assert CoreSettings()._get("a]b", "k") == "v"


def test_a_key_that_is_no_text_fails_as_the_store_fails_and_adds_no_section(saved, home):
    before = user_file(home).read_bytes()
    with pytest.raises(TypeError, match="option keys must be strings"):
        saved._save_value("extra", 5, "x")
    assert "extra" not in saved.config.sections() and user_file(home).read_bytes() == before


# ---------------------------------------------------------------------------
# Leftovers of saves that were killed
# ---------------------------------------------------------------------------


def test_stale_temporary_files_of_the_settings_are_removed_at_the_next_save(saved, home):
    folder = home / ".norvane"
    hour_ago = time.time() - 3600

    def plant(name, old=True, directory=False):
        p = folder / name
        p.mkdir() if directory else p.write_text("[network]\nproxy_pwd = s3cret\n")
        if old:
            os.utime(p, (hour_ago, hour_ago))
        return p

    stale = [
        plant(".core.conf.k2j_9xa1.tmp"),
        plant(".core.conf.fresh_01.tmp", old=False),  # a killed save's, however recent: no one holds it
        plant(".core.conf.0123456789ab.tmp", old=False),
    ]
    in_progress = plant(".core.conf.5a5a5a5a5a5a.tmp", old=False)
    writer = open(in_progress, "rb")  # a save in progress holds its file locked
    fcntl.flock(writer, fcntl.LOCK_EX)
    kept = [
        in_progress,
        plant(".other.conf.k2j_9xa1.tmp"),  # not this file's
        plant(".core.conf.k2j_9xa1.tmp.bak"),
        plant("core.conf.k2j_9xa1.tmp"),
        plant(".core.conf.DIR0.tmp", directory=True),  # not a file
    ]
    try:
        saved.container__engine = "podman"
    finally:
        writer.close()
    assert not any(p.exists() for p in stale)
    assert all(p.exists() for p in kept)
    assert read_user(home)["container"]["engine"] == "podman"


# ---------------------------------------------------------------------------
# Paths that are not UTF-8
# ---------------------------------------------------------------------------


@pytest.fixture
def odd_home(tmp_path, monkeypatch):
    """A home folder whose name holds a byte that is not UTF-8 (a surrogate escape in Python)."""
    h = os.path.join(str(tmp_path), "home\udcff")
    os.mkdir(h)
    monkeypatch.setenv("HOME", h)
    return h


def test_settings_under_a_home_that_is_not_utf8(odd_home, core_logs):
    s = CoreSettings()
    s.container__engine = "podman"
    assert CoreSettings().container__engine == "podman"
    folder = os.path.join(odd_home, ".norvane")
    with open(os.path.join(folder, "core.conf"), "wb") as f:
        f.write(b"[cloud]\n[cloud]\n")
    assert CoreSettings().container__engine == "docker"  # set aside, defaults used
    kept = [n for n in os.listdir(folder) if n.startswith("core.conf.unreadable-")]
    assert len(kept) == 1 and os.path.join(folder, kept[0]) in messages(core_logs, "WARNING")[-1]

    class Nowhere(CoreSettings):
        def get_default_config_dir(self):
            return odd_home

    with pytest.raises(FileNotFoundError) as err:
        Nowhere()
    assert str(err.value) == f"Configuration file {os.path.join(odd_home, 'core.conf')} cannot be found."


# ---------------------------------------------------------------------------
# Simple settings
# ---------------------------------------------------------------------------


def test_refresh_interval_and_hash_value(make_settings, home):
    s = make_settings(defaults="[cloud]\nupload_chunk_mb = 10\n")
    assert s.org_config__refresh_interval_in_minutes == 1440
    s.org_config__refresh_interval_in_minutes = 1440
    assert s.org_config__hash_value is None
    assert not user_file(home).exists()
    s.org_config__hash_value = "abc"
    mtime = user_file(home).stat().st_mtime_ns
    s.org_config__hash_value = "abc"
    assert user_file(home).stat().st_mtime_ns == mtime and read_user(home)["org_config"]["hash_value"] == "abc"
    with pytest.raises(TypeError):
        s.org_config__hash_value = 5
    assert s.org_config__hash_value == "abc"


def test_last_check_date_is_always_written(home, monkeypatch):
    s = CoreSettings()
    assert s.org_config__last_check_date is None
    s.org_config__last_check_date = 1700000000.5
    saves = []
    monkeypatch.setattr(CoreSettings, "_save", lambda self: saves.append(1))
    s.org_config__last_check_date = 1700000000.5
    assert saves == [1] and s.org_config__last_check_date == 1700000000.5


@pytest.mark.parametrize(
    "stored, ami, seconds",
    [
        (None, False, 0),
        ("use_development_ami = TRUE\nprofiler_node_second = 30", True, 30),
        ("use_development_ami = yes\nprofiler_node_second = abc", False, 0),
        ("profiler_node_second = 1.5", False, 0),
    ],
)
def test_development_settings_read_the_user_file_only(make_settings, stored, ami, seconds):
    user = "[cloud]\n" if stored is None else f"[development_settings]\n{stored}\n"
    s = make_settings(user=user)
    assert s.development_settings__use_development_ami is ami
    assert s.development_settings__profiler_node_second == seconds


def test_development_ami_setter_writes_true_and_false(make_settings, home):
    s = make_settings(user="[cloud]\n")
    s.development_settings__use_development_ami = True
    assert read_user(home)["development_settings"]["use_development_ami"] == "True"
    s.development_settings__use_development_ami = False
    assert read_user(home)["development_settings"]["use_development_ami"] == "False"
    assert s.development_settings__use_development_ami is False


def test_current_username(home, core_logs, monkeypatch):
    import getpass

    s = CoreSettings()
    monkeypatch.setattr(getpass, "getuser", lambda: "ada")
    assert s.current_username == "ada"

    def failing():
        raise OSError("no login name")

    monkeypatch.setattr(getpass, "getuser", failing)
    assert s.current_username == "norvane_ai"
    record = [r for r in core_logs.records if r.levelname == "ERROR"][0]
    assert record.getMessage() == "Could not run getpass" and isinstance(record.exc_info[1], OSError)
    assert not user_file(home).exists()


def test_container_engine_and_its_alias(make_settings, home):
    s = make_settings(user="[container]\nengine = docker\n")
    s.cnt_eng = "podman"
    assert read_user(home)["container"]["engine"] == "podman"
    assert s.cnt_eng == s.container__engine == "podman"
    assert make_settings(defaults="[cloud]\n").container__engine == "podman"  # user's file wins
    broken = make_settings(user="[cloud]\n", defaults="[cloud]\n")
    assert broken.container__engine == "docker"


def test_google_maps_api_key(make_settings, home, core_logs):
    s = make_settings(user="[cloud]\ngoogle_maps_api_key = AIza-user-key\n")
    assert s.cloud__google_maps_api_key == "AIza-user-key"
    s.cloud__google_maps_api_key = None
    assert read_user(home)["cloud"]["google_maps_api_key"] == ""
    assert s.cloud__google_maps_api_key == ""
    assert not any("AIza" in m for m in messages(core_logs))
    assert make_settings(user="[cloud]\n", defaults="[cloud]\n").cloud__google_maps_api_key == ""


@pytest.mark.parametrize("stored, expected", [("TRUE", True), ("  true ", True), ("yes", False), ("1", False)])
def test_vendor_wait_flags(make_settings, stored, expected):
    s = make_settings(
        user=f"[cloud]\nalways_wait_until_cloud_vendor_ready = {stored}\n"
        f"never_wait_until_cloud_vendor_ready = {stored}\nlocal_container_enabled = {stored}\n"
    )
    assert s.cloud__always_wait_until_cloud_vendor_ready is expected
    assert s.cloud__never_wait_until_cloud_vendor_ready is expected
    assert s.cloud__local_container_enabled is expected


# ---------------------------------------------------------------------------
# Accounts, regions, connections, node counter
# ---------------------------------------------------------------------------


def test_cloud_accounts_and_the_default_one(make_settings, home):
    s = make_settings(user="[cloud]\ndefault_config = 0\n")
    assert s.cloud_config_list == [] and s.cloud_default_config is None
    s.add_cloud_config_as_default({"cloud": "aws", "profile": "first"})
    assert read_user(home)["cloud_config_0"]["profile"] == "first"
    assert s.cloud_default_config == {"cloud": "aws", "profile": "first"}
    s.add_cloud_config_as_default({"cloud": "aws", "profile": "second"})
    assert s.cloud__default_config_index == 1 and s.cloud_default_config["profile"] == "second"
    got = s.cloud_config_list
    got.append({"x": "y"})
    assert len(s.cloud_config_list) == 2  # a read is a copy


@pytest.mark.parametrize("index", ["-1", "5"])
def test_default_index_outside_the_list_gives_none(make_settings, index):
    s = make_settings(user=f"[cloud]\ndefault_config = {index}\n[cloud_config_0]\ncloud = aws\n")
    assert s.cloud_default_config is None


def test_default_position_that_does_not_compare_with_zero_raises_type_error(home):
    class TextPosition(CoreSettings):
        @property
        def cloud__default_config_index(self):
            return "0"

    s = TextPosition()
    s.cloud_config_list = [{"cloud": "aws"}]
    with pytest.raises(TypeError):
        s.cloud_default_config


def test_default_index_follows_section_name_not_file_order(make_settings):
    s = make_settings(user="[cloud]\ndefault_config = 0\n[cloud_config_1]\np = b\n[cloud_config_0]\np = a\n")
    assert s.cloud_config_list == [{"p": "b"}, {"p": "a"}]
    assert s.cloud_default_config == {"p": "a"}


def test_default_index_writes(make_settings, home, core_logs):
    s = make_settings(user="[cloud]\ndefault_config = 2\n")
    mtime = user_file(home).stat().st_mtime_ns
    s.cloud__default_config_index = 2
    assert user_file(home).stat().st_mtime_ns == mtime
    s.cloud__default_config_index = "abc"
    assert s.cloud__default_config_index == 0 and read_user(home)["cloud"]["default_config"] == "0"
    assert any(
        m.startswith("Configuration error occurred while reading [cloud] default_config = abc")
        for m in messages(core_logs, "WARNING")
    )


def test_unreadable_default_index_is_none_with_a_warning(make_settings, core_logs):
    s = make_settings(user="[cloud]\n", defaults="[cloud]\n")
    assert s.cloud__default_config_index is None
    record = [r for r in core_logs.records if r.levelname == "WARNING"][-1]
    assert record.getMessage() == "Could not read default config index" and isinstance(record.exc_info[1], KeyError)


def login(email, host, token, username="u"):
    return K8sConfig(
        host_url=f"https://{host}",
        email=email,
        username=username,
        refresh_token=token,
        region_name="r1",
        cluster_name="c1",
    )


def test_region_logins_are_deduplicated_and_the_last_is_default(home, core_logs):
    s = CoreSettings()
    a1, b, a2 = login("a@x", "one.io", "t1"), login("b@x", "two.io", "t2", "bee"), login("a@x", "one.io", "t3")
    s.save_k8s_config_list([a1, b, a2])
    stored = read_user(home)
    assert stored["k8s_config_0"]["refresh_token"] == "t3" and stored["k8s_config_1"]["email"] == "b@x"
    assert s.k8s__default_region_key == b.key == "bee@two.io"
    assert (
        messages(core_logs, "INFO").count(
            "While saving region info, some regions appeared multiple times. Saved the last one."
        )
        == 1
    )
    back = CoreSettings().get_k8s_config_list()
    assert [(c.host_url, c.email, c.username, c.refresh_token, c.region_name, c.cluster_name) for c in back] == [
        ("https://one.io", "a@x", "u", "t3", "r1", "c1"),
        ("https://two.io", "b@x", "bee", "t2", "r1", "c1"),
    ]
    s.save_k8s_config_list([])
    assert not any(n.startswith("k8s_config_") for n in read_user(home).sections())
    assert s.k8s__default_region_key == "bee@two.io"


def test_an_overridden_deduplication_may_answer_a_tuple(home):
    class Custom(CoreSettings):
        def _get_unique_k8s_config_list(self, configs):
            return tuple(configs[:1])

    a, b = login("a@x", "one.io", "t1"), login("b@x", "two.io", "t2")
    s = Custom()
    s.save_k8s_config_list([a, b])
    assert [n for n in read_user(home).sections() if n.startswith("k8s_config_")] == ["k8s_config_0"]
    assert s.k8s__default_region_key == a.key


def test_saving_logins_whose_last_key_is_default_saves_once(home, monkeypatch):
    s = CoreSettings()
    a = login("a@x", "one.io", "t1")
    s.k8s__default_region_key = a.key
    saves = []
    real = CoreSettings._save
    monkeypatch.setattr(CoreSettings, "_save", lambda self: (saves.append(1), real(self)))
    s.save_k8s_config_list([a])
    assert saves == [1]


def test_preset_connections(make_settings, home):
    s = make_settings(user="[cloud]\n")
    assert s.preset_conn_confs.preset_conn_conf_list == []
    assert read_user(home).sections() == ["cloud"]
    record = PresetConnectionConfigurations(preset_conn_conf_list=[PresetConnectionConfiguration(uuid="u1", key="k")])
    s.preset_conn_confs = record
    assert read_user(home)["connections"]["data"] == record.to_base64_str()
    assert CoreSettings().preset_conn_confs.preset_conn_conf_list[0].uuid == "u1"


def test_unreadable_preset_connections_raise_io_error(make_settings):
    s = make_settings(user="[connections]\ndata = not*base64\n")
    with pytest.raises(IOError, match="^Could not read preset connections$") as err:
        s.preset_conn_confs
    assert err.value.__cause__ is not None


def test_node_counter(make_settings, home):
    s = make_settings(user="[cloud]\nlatest_node_number = many\n", defaults="[cloud]\n")
    assert s.cloud__latest_node_number == 0
    assert read_user(home)["cloud"]["latest_node_number"] == "0"
    s.increment_cloud_latest_node_number()
    assert s.cloud__latest_node_number == 1 and read_user(home)["cloud"]["latest_node_number"] == "1"


# ---------------------------------------------------------------------------
# Network and proxy
# ---------------------------------------------------------------------------


def network(**values):
    lines = "".join(f"{k} = {v}\n" for k, v in values.items())
    return "[network]\n" + lines


@pytest.mark.parametrize(
    "values, expected",
    [
        ({}, (None, None)),
        ({"proxy_host": "proxy.corp", "proxy_port": "3128"}, ("http://proxy.corp:3128", "https://proxy.corp:3128")),
        ({"proxy_host": "10.0.0.1", "proxy_port": "3128"}, ("http://10.0.0.1:3128", "http://10.0.0.1:3128")),
        ({"proxy_host": "http://proxy.corp", "proxy_port": "80"}, ("http://proxy.corp:80", "https://proxy.corp:80")),
        ({"proxy_host": "https://proxy.corp", "proxy_port": "80"}, ("http://proxy.corp:80", "https://proxy.corp:80")),
        ({"proxy_host": "px", "proxy_port": "1"}, ("http://px:1", "https://px:1")),
        ({"proxy_host": "p.io", "proxy_port": "eighty"}, ("http://p.io:eighty", "https://p.io:eighty")),
        (
            {"proxy_host": "p.io", "proxy_port": "8", "proxy_user": "u", "proxy_pwd": "secret"},
            ("http://p.io:8", "https://p.io:8"),
        ),
        (
            {"proxy_host": "p.io", "proxy_port": "8", "proxy_user": "bob", "proxy_pwd": "pa:ss@w/rd"},
            ("http://bob:pa%3Ass%40w%2Frd@p.io:8", "https://bob:pa%3Ass%40w%2Frd@p.io:8"),
        ),
    ],
)
def test_proxy_url_forms(make_settings, values, expected):
    s = make_settings(user=network(**values))
    assert s.get_proxy_conf_tuple() == expected


def test_proxy_user_without_password_is_ignored_with_a_warning(make_settings, core_logs):
    s = make_settings(user=network(proxy_host="p.io", proxy_port="8", proxy_user="bob", proxy_pwd="x"))
    assert s.get_proxy_conf_tuple() == ("http://p.io:8", "https://p.io:8")
    assert "Proxy user defined without password. User will be ignored" in messages(core_logs, "WARNING")


def test_proxy_host_without_port(make_settings, core_logs):
    s = make_settings(user=network(proxy_host="proxy.corp", proxy_pwd="s3cret"))
    with pytest.raises(ValueError, match="^No proxy port defined"):
        s._get_proxy_setup()
    assert s.get_proxy_conf_tuple() == (None, None)
    assert s.get_requests_proxy_settings() == ({"http": None, "https": None}, True)
    record = [r for r in core_logs.records if r.levelname == "ERROR"][-1]
    assert record.getMessage() == "Could not get proxy info" and isinstance(record.exc_info[1], ValueError)
    assert not any("s3cret" in m for m in messages(core_logs))


@pytest.mark.parametrize(
    "setup, urls, error",
    [
        (["", "p.io", "8"], ("http://p.io:8", "https://p.io:8"), None),  # any iterable, as Python unpacks
        (("", "p.io"), (None, None), "not enough values to unpack (expected 3, got 2)"),
        (("", "p.io", "8", "x"), (None, None), "too many values to unpack (expected 3)"),
        (5, (None, None), "cannot unpack non-iterable int object"),
    ],
)
def test_overridden_proxy_setup_is_unpacked_as_python_does(home, core_logs, setup, urls, error):
    class Custom(CoreSettings):
        def _get_proxy_setup(self):
            return setup

    s = Custom()
    assert s.get_proxy_conf_tuple() == urls
    assert s.get_proxy_conf_for_ssh() == (None if error else '-o "ProxyCommand=nc -X connect -x p.io:8 %h %p"')
    failures = [str(r.exc_info[1]) for r in core_logs.records if r.getMessage() == "Could not get proxy info"]
    assert failures == ([error] * 2 if error else [])


@pytest.mark.parametrize(
    "answer, error",
    [
        (("http://p.io:8",), "not enough values to unpack (expected 2, got 1)"),
        (None, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_overridden_proxy_pair_fails_as_python_unpacking_does(make_settings, monkeypatch, answer, error):
    class Custom(CoreSettings):
        def get_proxy_conf_tuple(self):
            return answer

    make_settings(user=network(proxy_host="p.io", proxy_port="8"))
    monkeypatch.delenv("HTTP_PROXY", raising=False)
    s = Custom()
    for call in (s.get_requests_proxy_settings, s.apply_proxy_settings):
        with pytest.raises((ValueError, TypeError), match=f"^{re.escape(error)}$"):
            call()
    assert "HTTP_PROXY" not in os.environ


def test_overridden_proxy_pair_may_be_any_iterable(make_settings, monkeypatch):
    class Custom(CoreSettings):
        def get_proxy_conf_tuple(self):
            return ["http://p.io:8", "https://p.io:8"]

    make_settings(user=network(proxy_host="p.io", proxy_port="8"))
    assert Custom().get_requests_proxy_settings() == ({"http": "http://p.io:8", "https": "https://p.io:8"}, True)


@pytest.mark.parametrize(
    "values, expected",
    [
        ({}, None),
        ({"proxy_custom_ssh": "-o ProxyJump=bastion"}, "-o ProxyJump=bastion"),
        (
            {"proxy_host": "proxy.corp", "proxy_port": "3128"},
            '-o "ProxyCommand=nc -X connect -x proxy.corp:3128 %h %p"',
        ),
        ({"proxy_host": "http://10.1.2.3", "proxy_port": "80"}, '-o "ProxyCommand=nc -X connect -x 10.1.2.3:80 %h %p"'),
        (
            {"proxy_host": "proxy.corp", "proxy_port": "3128", "proxy_user": "bob", "proxy_pwd": "s3cret"},
            '-o "ProxyCommand=nc -X connect -x proxy.corp:3128 %h %p"',
        ),
        ({"proxy_host": "proxy.corp;rm -rf ~", "proxy_port": "3128"}, None),
        ({"proxy_host": "-oProxyCommand=x", "proxy_port": "3128"}, None),
        ({"proxy_host": "proxy.corp", "proxy_port": "3128 -v"}, None),
        ({"proxy_host": "proxy.corp", "proxy_port": "70000"}, None),
        ({"proxy_host": 'proxy.corp"', "proxy_port": "1"}, None),
    ],
)
def test_ssh_proxy_option_forms(make_settings, core_logs, values, expected):
    s = make_settings(user=network(**values))
    assert s.get_proxy_conf_for_ssh() == expected
    if expected is None and values.get("proxy_host"):
        assert any("cannot go on an ssh command line" in m for m in messages(core_logs, "WARNING"))
    assert not any("s3cret" in m for m in messages(core_logs))


@pytest.mark.parametrize("host, enabled", [("", False), ("ab", False), ("abc", True)])
def test_proxy_enabled_depends_on_host_length(make_settings, monkeypatch, host, enabled):
    s = make_settings(user=network(proxy_host=host, proxy_port="8"))
    for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
        monkeypatch.delenv(name, raising=False)
    assert s.proxy_enabled is enabled
    proxies, verify = s.get_requests_proxy_settings()
    assert (proxies is not None) is enabled and verify is True
    s.apply_proxy_settings()
    assert ("HTTP_PROXY" in os.environ) is bool(host)  # the set-up alone decides, not the flag


def test_apply_proxy_settings_sets_and_clears_environment(make_settings, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", "http://old:1")
    monkeypatch.setenv("https_proxy", "http://old:1")
    monkeypatch.delenv("http_proxy", raising=False)
    monkeypatch.delenv("HTTPS_PROXY", raising=False)
    s = make_settings(user=network())
    s.apply_proxy_settings()
    assert os.environ["HTTP_PROXY"] == "http://old:1"
    s.apply_proxy_settings(force_overwrite=True)
    assert not {"HTTP_PROXY", "https_proxy", "http_proxy", "HTTPS_PROXY"} & set(os.environ)
    s.network__proxy_port = "3128"
    s.network__proxy_host = "proxy.corp"
    assert s.proxy_enabled is True
    s.apply_proxy_settings()
    assert (os.environ["HTTP_PROXY"], os.environ["http_proxy"]) == ("http://proxy.corp:3128",) * 2
    assert (os.environ["HTTPS_PROXY"], os.environ["https_proxy"]) == ("https://proxy.corp:3128",) * 2


def test_host_setter_renews_the_proxy_flag_only_on_change(make_settings, home):
    s = make_settings(user=network(proxy_host="old.host", proxy_port="8"))
    assert s.proxy_enabled is True
    mtime = user_file(home).stat().st_mtime_ns
    s._proxy_enabled = "untouched"
    s.network__proxy_host = "old.host"
    assert s._proxy_enabled == "untouched" and user_file(home).stat().st_mtime_ns == mtime
    s.network__proxy_host = "ab"
    assert s.proxy_enabled is False
    with pytest.raises(TypeError):
        s.network__proxy_host = 5


@pytest.mark.parametrize("stored, verify", [("True", False), ("TRUE", False), ("false", True), ("x", True)])
def test_bypass_switch_gives_the_verification_flag(make_settings, stored, verify):
    s = make_settings(user=network(bypass_ssl_verification=stored))
    assert s.get_requests_proxy_settings() == (None, verify)


@pytest.mark.parametrize(
    "stored, k8s, answer, kept",
    [
        ("auto", None, True, "True"),
        ("AUTO", "", False, "False"),
        ("Auto", "10.0.0.1", False, "False"),
        ("True", "10.0.0.1", True, "True"),
        ("maybe", None, False, "maybe"),
    ],
)
def test_trust_local_certificates(make_settings, home, monkeypatch, stored, k8s, answer, kept):
    if k8s is None:
        monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    else:
        monkeypatch.setenv("KUBERNETES_SERVICE_HOST", k8s)
    s = make_settings(user=network(trust_local_certificates=stored))
    assert s.network__trust_local_certificates is answer
    assert read_user(home)["network"]["trust_local_certificates"] == kept


def test_vpc_and_subnet_create_the_section(make_settings, home):
    s = make_settings(user="[cloud]\n", defaults="[cloud]\n")
    assert s.network__aws_custom_vpc is None
    s.network__aws_custom_vpc = "vpc-1"
    s.network__aws_custom_subnet = "subnet-1"
    s.network__bypass_ssl_verification = True
    stored = read_user(home)["network"]
    assert (stored["aws_custom_vpc"], stored["aws_custom_subnet"], stored["bypass_ssl_verification"]) == (
        "vpc-1",
        "subnet-1",
        "True",
    )


# ---------------------------------------------------------------------------
# Loading the module
# ---------------------------------------------------------------------------


def test_loading_writes_nothing_and_defers_conf_model(run_python, tmp_path):
    home = tmp_path / "fresh"
    home.mkdir()
    run = run_python(
        """
        import os, sys
        from norvanecore.core_settings import core_settings_glbl as s
        from norvanecore import core_settings
        assert "norvanecore.conf_model" not in sys.modules
        assert "HTTP_PROXY" not in os.environ
        assert s.cloud__upload_chunk_mb == 10
        s.preset_conn_confs
        assert "norvanecore.conf_model" in sys.modules
        print(sorted(os.listdir(os.path.join(os.environ["HOME"], ".norvane"))))
    """,
        home=home,
        env={"HTTP_PROXY": None},
    ).check()
    assert run.stdout.split()[-1] == "['logs']"
    assert not (home / ".norvane" / "core.conf").exists()


def test_loading_without_the_packaged_default_fails(run_python):
    run = run_python("""
        import os, os.path, norvanecore
        target = os.path.join(os.path.dirname(norvanecore.__file__), "core.conf")
        real = os.path.exists
        os.path.exists = lambda p: False if os.fspath(p) == target else real(p)
        try:
            import norvanecore.core_settings
        except FileNotFoundError as e:
            print("FNF:" + str(e))
    """).check()
    target = os.path.join(os.path.dirname(core_settings.__file__), "core.conf")
    assert run.stdout.strip().splitlines()[-1] == f"FNF:Configuration file {target} cannot be found."


def test_module_level_instance_is_shared_and_new_objects_read_its_changes(home):
    from norvanecore.core_settings import core_settings_glbl

    assert core_settings.core_settings_glbl is core_settings_glbl
    writer = CoreSettings()
    writer.container__engine = "podman"
    assert CoreSettings().container__engine == "podman"


# A bad default under -O (optimized_checks): the check writes the packaged and the home settings files (its own
# folder, its child's home) before the package is imported.
OPTIMIZED_CHECKS = {
    "bad default": {
        "code": """
        import os
        package = os.path.join(os.getcwd(), "package")
        os.makedirs(package)
        with open(os.path.join(package, "core.conf"), "w") as f:
            f.write("[cloud]\\nupload_chunk_mb = -5\\n")
        os.makedirs(os.path.expanduser("~/.norvane"))
        with open(os.path.expanduser("~/.norvane/core.conf"), "w") as f:
            f.write("[cloud]\\nupload_chunk_mb = 0\\n")

        from norvanecore.core_settings import CoreSettings

        class Local(CoreSettings):
            def get_default_config_dir(self):
                return package

        s = Local()
        print(s.cloud__upload_chunk_mb)
        s._save_section_list("acct_", ())
        print(s._get_section_list("acct_"))
    """,
        "preload": False,
    },
}


def test_without_assertion_checks_a_bad_default_is_returned(optimized_checks):
    run = optimized_checks["bad default"].check()
    assert run.stdout.split("\n")[-3:-1] == ["-5", "[]"]


SAVE_LOOP = """
    from norvanecore.core_settings import core_settings_glbl as s
    s.container__engine = "podman"
    print("ready", flush=True)
    i = 0
    while True:
        i += 1
        s.org_config__hash_value = ("v%d-" % i) * 40000
"""


def test_saves_killed_at_random_moments_leave_no_copy_beyond_the_next_save(tmp_path, home):
    from kill_loop import kill_saves, leftovers

    folder = home / ".norvane"
    seen = []
    kill_saves(
        SAVE_LOOP,
        tmp_path,
        env={"HOME": str(home)},
        after_kill=lambda: seen.append(len(leftovers(folder, "core.conf"))),
    )
    # Each save removed what the kills before it left: at most the save that was killed remains.
    assert max(seen) <= 1
    child_processes.run(
        [
            sys.executable,
            "-c",
            "from norvanecore.core_settings import core_settings_glbl as s\ns.container__engine = 'docker'",
        ],
        env={**os.environ, "HOME": str(home)},
        check=True,
        cwd=str(tmp_path),
        timeout=60,
    )
    assert leftovers(folder, "core.conf") == []
    assert read_user(home)["container"]["engine"] == "docker"
