import json
import logging
import logging.config
import os
import re
import stat
import sys

import pytest

from norvanecore import log_hub
from norvanecore.log_hub import JsonFormatter, Log, LogHub, get_logger, set_logging_level

SYS_MODULES = ["root", "requests", "urllib3", "urllib3.connectionpool", "botocore", "pyspark", "py4j"]
PACKAGE_LOGGERS = [m.value for m in Log]


@pytest.fixture
def level_files(tmp_path, monkeypatch):
    """Level files in a folder of the test's own; both environment variables unset."""
    monkeypatch.setattr(LogHub, "_default_log_level_file", str(tmp_path / "log_level.conf"))
    monkeypatch.setattr(LogHub, "_modules_log_level_file", str(tmp_path / "modules_log_level.conf"))
    for name in ("NVX_LOG_LEVEL", "NVX_MODULES_LOG_LEVEL"):
        monkeypatch.setenv(name, "")  # recorded, so the test's own changes are undone too
        monkeypatch.delenv(name)
    yield tmp_path
    LogHub.configure_global_logger()


def test_logger_names_and_text_form():
    assert [m.name for m in Log] == [
        "CORE",
        "SDK",
        "CLI",
        "WEB_SOCKET",
        "ENGINES",
        "AIRFLOW",
        "APPS",
        "LLM_ASSIST",
        "TEST",
    ]
    assert str(Log.LLM_ASSIST) == "norvane.core.llm_assist"
    assert f"{Log.SDK}" == "norvane.core.sdk"
    assert get_logger(Log.CORE) is get_logger(Log.CORE) is logging.getLogger("norvane.core")


def make_record(msg, args=(), exc_info=None):
    return logging.LogRecord("norvane.core", logging.WARNING, __file__, 1, msg, args, exc_info)


TIME = re.compile(r'^\{"time": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})", ')


def test_json_record_is_byte_for_byte_the_default_json_form():
    text = JsonFormatter().format(make_record('caf\u00e9 %s \U0001f600 "q"\t', ("x",)))
    stamp = TIME.match(text).group(1)
    expected = {"time": stamp, "level": "WARNING", "name": "norvane.core", "message": 'caf\u00e9 x \U0001f600 "q"\t'}
    assert text == json.dumps(expected)
    assert "\\u00e9" in text and "\\ud83d\\ude00" in text


def test_json_record_with_traceback_stays_on_one_line():
    try:
        raise ValueError("bad")
    except ValueError:
        record = make_record("failed", exc_info=sys.exc_info())
    text = JsonFormatter().format(record)
    stamp = TIME.match(text).group(1)
    trace = logging.Formatter().formatException(record.exc_info)
    assert text == json.dumps(
        {"time": stamp, "level": "WARNING", "name": "norvane.core", "message": "failed\n" + trace}
    )
    assert "\n" not in text and record.exc_text is None


def test_json_time_is_utc_at_formatting(monkeypatch):
    import datetime as dt

    before = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    stamp = TIME.match(JsonFormatter().format(make_record("m"))).group(1)
    after = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    assert before <= dt.datetime.fromisoformat(stamp) <= after


@pytest.mark.parametrize(
    "text, sys_modules, levels, extra, stderr_lines",
    [
        ("requests: DEBUG , urllib3:ERROR", SYS_MODULES, {"requests": "DEBUG", "urllib3": "ERROR"}, [], []),
        ("a:DEBUG,a:INFO", SYS_MODULES, {"a": "INFO"}, ["a", "a"], []),
        ("requests:DEBUG,", SYS_MODULES, {"requests": "DEBUG"}, [], ["Could not parse custom log conf: "]),
        ("x:y:z", SYS_MODULES, {}, [], ["Could not parse custom log conf: x:y:z"]),
        ("   ", SYS_MODULES, {}, [], ["Could not parse custom log conf: "]),
        ("*:ERROR", SYS_MODULES, {"*": "ERROR"}, ["*"], []),
        ("", SYS_MODULES, {}, [], []),
    ],
)
def test_parse_modules_custom_log_levels(capsys, text, sys_modules, levels, extra, stderr_lines):
    assert LogHub.parse_modules_custom_log_levels(text, sys_modules) == (levels, extra)
    assert capsys.readouterr().err.splitlines() == stderr_lines


@pytest.mark.parametrize(
    "answer, error",
    [
        (({},), "not enough values to unpack (expected 2, got 1)"),
        (({}, [], []), "too many values to unpack (expected 2)"),
        (None, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_generation_unpacks_an_overridden_parse_as_python_does(monkeypatch, answer, error):
    monkeypatch.setattr(LogHub, "parse_modules_custom_log_levels", staticmethod(lambda **kw: answer))
    with pytest.raises((ValueError, TypeError), match=re.escape(error)):
        LogHub.generate_log_conf_dict(None, None, None, None, "")


def test_generation_takes_any_pair_from_an_overridden_parse(monkeypatch):
    answer = iter([{"extra": "ERROR"}, ["extra"]])
    monkeypatch.setattr(LogHub, "parse_modules_custom_log_levels", staticmethod(lambda **kw: answer))
    assert LogHub.generate_log_conf_dict(None, None, None, None, "")["loggers"]["extra"]["level"] == "ERROR"


@pytest.mark.parametrize("answer, configured", [(1, False), ("yes", False), (0, True), (None, True)])
def test_an_overridden_skip_check_counts_by_truth(monkeypatch, answer, configured):
    applied = []
    monkeypatch.setattr(LogHub, "skip_configuring", staticmethod(lambda: answer))
    monkeypatch.setattr(logging.config, "dictConfig", applied.append)
    LogHub.configure_global_logger()
    assert bool(applied) is configured


def test_parse_reads_the_stored_text_when_given_none(level_files, monkeypatch):
    monkeypatch.setenv("NVX_MODULES_LOG_LEVEL", "botocore:ERROR")
    assert LogHub.parse_modules_custom_log_levels(None, SYS_MODULES) == ({"botocore": "ERROR"}, [])


@pytest.mark.parametrize(
    "name, custom, default, is_system, expected",
    [
        ("requests", {"requests": "DEBUG"}, "ERROR", True, "DEBUG"),
        ("norvane.core.sdk", {"norvane.core": "DEBUG"}, None, False, "STORED"),
        ("requests", {"*": "ERROR"}, None, True, "ERROR"),
        ("requests", {}, "DEBUG", True, "WARNING"),
        ("norvane.core", {}, "DEBUG", False, "DEBUG"),
        ("norvane.core", {}, "", False, "STORED"),
        ("requests", {}, None, 1, "WARNING"),  # any true value marks a system module
    ],
)
def test_level_of_one_logger(level_files, monkeypatch, name, custom, default, is_system, expected):
    monkeypatch.setenv("NVX_LOG_LEVEL", "STORED")
    assert LogHub._get_log_level(name, custom, default, is_system) == expected


@pytest.mark.parametrize(
    "env, file_text, expected",
    [
        (None, None, "INFO"),
        ("", None, "INFO"),
        ("debug", "ERROR", "debug"),
        (None, "WARNING\n", "WARNING"),
        (None, "  \n", ""),
        ("", "ERROR", "ERROR"),
    ],
)
def test_stored_default_level(level_files, monkeypatch, env, file_text, expected):
    if env is not None:
        monkeypatch.setenv("NVX_LOG_LEVEL", env)
    if file_text is not None:
        (level_files / "log_level.conf").write_text(file_text)
    assert LogHub.get_default_log_level() == expected


def test_stored_modules_level_defaults_to_empty(level_files):
    assert LogHub.get_modules_log_level() == ""


def test_set_default_level_writes_file_only_when_asked_or_present(level_files):
    LogHub.set_default_log_level("ERROR")
    assert os.environ["NVX_LOG_LEVEL"] == "ERROR" and not (level_files / "log_level.conf").exists()
    LogHub.set_default_log_level("ERROR", write_local_dataset=True)
    assert (level_files / "log_level.conf").read_text() == "ERROR"
    LogHub.set_modules_log_level("requests:DEBUG")
    assert not (level_files / "modules_log_level.conf").exists()
    LogHub.set_modules_log_level("requests:DEBUG", write_local_dataset=1)
    assert (level_files / "modules_log_level.conf").read_text() == "requests:DEBUG"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "You must set log_level, modules_log_level or both"),
        ({"log_level": None, "modules_log_level": None}, "You must set log_level, modules_log_level or both"),
        ({"log_level": "Debug"}, "Incorrect log level 'Debug'. Must be one of DEBUG, INFO, WARNING, ERROR, CRITICAL"),
        ({"log_level": "\udcff"}, "Incorrect log level '\udcff'. Must be one of DEBUG, INFO, WARNING, ERROR, CRITICAL"),
    ],
)
def test_set_logging_level_rejects_before_storing(level_files, capsys, kwargs, message):
    with pytest.raises(ValueError) as err:
        set_logging_level(**kwargs)
    assert str(err.value) == message
    assert "NVX_LOG_LEVEL" not in os.environ and not list(level_files.iterdir())
    assert capsys.readouterr().out == ""


def test_set_logging_level_stores_prints_and_applies(level_files, capsys):
    (level_files / "log_level.conf").write_text("INFO")
    set_logging_level("DEBUG")
    assert capsys.readouterr().out == "Changed logging level to: DEBUG\n"
    assert (level_files / "log_level.conf").read_text() == "DEBUG"
    assert "NVX_MODULES_LOG_LEVEL" not in os.environ
    assert get_logger(Log.SDK).level == logging.DEBUG

    set_logging_level(modules_log_level="requests:DEBUG")
    assert capsys.readouterr().out == "Updated modules level log using: requests:DEBUG\n"
    assert logging.getLogger("requests").level == logging.DEBUG
    assert get_logger(Log.SDK).level == logging.DEBUG  # the stored default still applies


def test_generation_needs_five_arguments():
    with pytest.raises(TypeError):
        LogHub.generate_log_conf_dict(None, None, None, None)
    conf = LogHub.generate_log_conf_dict(None, None, None, None, None)
    assert list(conf["loggers"]) == SYS_MODULES + PACKAGE_LOGGERS


def test_generation_default_levels_and_handlers(level_files):
    conf = LogHub.generate_log_conf_dict(None, None, None, None, "")
    handlers = ["default"] if log_hub.disable_file_logging else ["default", "file"]
    assert conf["loggers"]["requests"] == {"handlers": handlers, "level": "WARNING", "propagate": False}
    assert {conf["loggers"][n]["level"] for n in PACKAGE_LOGGERS} == {"INFO"}


def test_generation_never_changes_the_template():
    import copy

    before = copy.deepcopy(LogHub._log_conf_base_dict)
    forced = LogHub.generate_log_conf_dict(None, None, None, None, None, force_json_formatter=True)
    assert forced["handlers"]["default"]["formatter"] == "json_formatter"
    again = LogHub.generate_log_conf_dict(None, None, None, None, None)
    assert again == LogHub.generate_log_conf_dict(None, None, None, None, None)
    assert LogHub._log_conf_base_dict == before and again["loggers"] and not before["loggers"]
    assert forced["formatters"]["json_formatter"]["()"] is JsonFormatter


def test_generation_additions(level_files):
    import enum

    class Extra(enum.Enum):
        SAME = "norvane.core"
        NEW = "my.app"

    base = {"version": 1, "handlers": {}, "loggers": {"kept": {"level": "ERROR"}}}
    conf = LogHub.generate_log_conf_dict(base, "DEBUG", ["mylib"], Extra, "other:ERROR", force_json_formatter=True)
    names = list(conf["loggers"])
    assert names == ["kept"] + SYS_MODULES + ["mylib", "other"] + PACKAGE_LOGGERS + ["my.app"]
    assert conf["loggers"]["my.app"]["level"] == "DEBUG" and conf["loggers"]["other"]["level"] == "ERROR"
    assert base["loggers"] == {"kept": {"level": "ERROR"}}


def test_forcing_json_without_default_handler_is_reported(capsys):
    LogHub.generate_log_conf_dict({"handlers": {}, "loggers": {}}, None, None, None, "", True)
    assert capsys.readouterr().out.startswith("ERROR: Could not force formatter to json: ")


# --- start-up, each in a fresh interpreter -------------------------------------------------


def test_startup_defaults(run_python, tmp_path):
    run = run_python("""
        import logging
        from norvanecore import log_hub
        log_hub.get_logger(log_hub.Log.CORE).info("hello %s", "there")
        print(log_hub.LogHub.generate_log_conf_dict(None, None, None, None, None)["loggers"]["norvane.core"])
    """).check()
    line, entry = run.stdout.splitlines()
    assert json.loads(line)["message"] == "hello there"
    assert entry == "{'handlers': ['default', 'file'], 'level': 'INFO', 'propagate': False}"
    config_dir = tmp_path / "home" / ".norvane"
    log_file = config_dir / "logs" / "norvane.log"
    assert " | hello there" in log_file.read_text()
    assert stat.S_IMODE(os.stat(config_dir / "logs").st_mode) == 0o700
    assert stat.S_IMODE(os.stat(log_file).st_mode) == 0o600


@pytest.mark.parametrize(
    "value, file_logging", [(None, True), ("FALSE", True), ("", False), ("0", False), ("\udcff", False)]
)
def test_disable_file_logging_variable(run_python, tmp_path, value, file_logging):
    run = run_python(
        """
        from norvanecore import log_hub
        print(log_hub.disable_file_logging, "file" in log_hub.LogHub._log_conf_base_dict["handlers"])
    """,
        env={"NVX_DISABLE_FILE_LOGGING": value},
    ).check()
    assert run.stdout.split() == [str(not file_logging), str(file_logging)]
    assert (tmp_path / "home" / ".norvane" / "logs").exists() == file_logging


def test_interactive_console_layout(run_python):
    run = run_python(
        """
        from norvanecore import log_hub
        log = log_hub.get_logger(log_hub.Log.SDK)
        log.warning("plain %d", 1)
        log_hub.LogHub.configure_global_logger(force_json_formatter=True)
        log.warning("json")
        log_hub.LogHub.configure_global_logger()
        log.warning("plain again")
    """,
        env={"NVX_INTERACTIVE": "True"},
    ).check()
    lines = run.stdout.splitlines()
    assert lines[0] == "WARNING: plain 1" and lines[2] == "WARNING: plain again"
    assert json.loads(lines[1])["message"] == "json"


def test_airflow_skips_configuration(run_python):
    run = run_python(
        """
        from norvanecore import log_hub
        import logging
        print(log_hub.get_logger(log_hub.Log.CORE).handlers)
    """,
        env={"AIRFLOW_CTX_DAG_ID": ""},
    ).check()
    notice, handlers = run.stdout.splitlines()
    assert notice.startswith("Skipping to configure custom logging since norvanecore is running inside Airflow.")
    assert handlers == "[]"


@pytest.mark.parametrize(
    "env, level_file, expected_level",
    [
        ({"NVX_LOG_LEVEL": "debug"}, None, "DEBUG"),
        ({"NVX_LOG_LEVEL": "chatty"}, None, "INFO"),
        ({}, "", "INFO"),
        ({"NVX_MODULES_LOG_LEVEL": "norvane.core:loud"}, None, "INFO"),
        # bytes that are not UTF-8, as os gives them
        ({"NVX_LOG_LEVEL": "\udcff"}, None, "INFO"),
        ({}, "\udcff", "INFO"),
        ({"NVX_MODULES_LOG_LEVEL": "norvane.core:\udcff"}, None, "INFO"),
        ({"NVX_MODULES_LOG_LEVEL": "\udcff"}, None, "INFO"),
    ],
)
def test_bad_level_text_keeps_the_package_importable(run_python, tmp_path, env, level_file, expected_level):
    home = tmp_path / "home"
    (home / ".norvane").mkdir(parents=True)
    if level_file is not None:
        (home / ".norvane" / "log_level.conf").write_text(level_file, errors="surrogateescape")
    run = run_python(
        """
        import logging
        from norvanecore import log_hub
        print(logging.getLevelName(log_hub.get_logger(log_hub.Log.CORE).level))
    """,
        env=env,
        home=home,
    ).check()
    assert run.stdout.strip() == expected_level
    assert len(run.stderr.splitlines()) <= 1


# Tests run as root, so modes block nothing: something else stands where a folder or the file must be.
@pytest.mark.parametrize(
    "blocked, notice",
    [
        (".norvane", "Could not create the log folder"),
        (".norvane/logs/norvane.log", "Could not open the log file"),  # the folder exists, the file cannot be opened
    ],
)
def test_unwritable_log_location_falls_back_to_console(run_python, tmp_path, blocked, notice):
    home = tmp_path / "home"
    (home / blocked).parent.mkdir(parents=True)
    if blocked.endswith(".log"):
        (home / blocked).mkdir()
    else:
        (home / blocked).write_text("not a folder")
    run = run_python(
        """
        from norvanecore import log_hub
        log = log_hub.get_logger(log_hub.Log.CORE)
        log.warning("still logging")
        log_hub.LogHub.configure_global_logger()
        log.warning("and after configuring again")
        print(log_hub.disable_file_logging, [type(h).__name__ for h in log.handlers])
    """,
        home=home,
    ).check()
    out = run.stdout.splitlines()
    assert [json.loads(line)["message"] for line in out[:2]] == ["still logging", "and after configuring again"]
    assert out[2] == "True ['StreamHandler']"
    assert run.stderr.count(notice) == 1


@pytest.mark.parametrize("value, interactive", [("True", True), ("false", False), ("\udcff", False)])
def test_interactive_variable(run_python, value, interactive):
    run = run_python(
        """
        from norvanecore import log_hub
        print(log_hub.LogHub._interactive, log_hub.LogHub._default_formatter)
    """,
        env={"NVX_INTERACTIVE": value},
    ).check()
    assert run.stdout.split() == [str(interactive), "default" if interactive else "json_formatter"]


def test_home_folder_that_is_not_utf8(run_python, tmp_path):
    home = tmp_path / "h\udcff"
    home.mkdir()
    run = run_python(
        """
        from norvanecore import log_hub
        log_hub.get_logger(log_hub.Log.CORE).warning("hello")
        print(ascii(log_hub.LogHub._log_dir))
    """,
        home=home,
    ).check()
    assert run.stdout.splitlines()[1] == ascii(str(home / ".norvane" / "logs"))
    assert " | hello" in (home / ".norvane" / "logs" / "norvane.log").read_text()
