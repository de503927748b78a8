import logging
import threading

import pytest

from norvanecore import settings_center
from norvanecore.config_spec import NVXEnvironment
from norvanecore.core_settings import core_settings_glbl
from norvanecore.settings_center import ConfigCenter


@pytest.fixture
def started(monkeypatch):
    """The threads started through threading.Thread during the test, joined at its end."""
    threads = []

    class Recorded(threading.Thread):
        def start(self):
            threads.append(self)
            super().start()

    monkeypatch.setattr(threading, "Thread", Recorded)
    yield threads
    for thread in threads:
        thread.join()


class Recording(ConfigCenter):
    """Records each configure run: its argument and the thread it ran on."""

    def __init__(self):
        super().__init__()
        self.runs = []

    def configure(self, wait_before_running_in_secs=None):
        self.runs.append((wait_before_running_in_secs, threading.current_thread()))


def join_all(threads):
    for thread in threads:
        thread.join()


def test_fields_are_the_shared_settings_and_the_core_logger():
    first, second = ConfigCenter(), ConfigCenter()
    assert first._core_settings is second._core_settings is core_settings_glbl
    assert first.logger is second.logger is logging.getLogger("norvane.core")
    assert first._environment() is NVXEnvironment.APP


@pytest.mark.parametrize("args, kwargs", [((), {}), ((30,), {}), ((), {"wait_before_running_in_secs": 30})])
def test_plain_centre_configure_does_nothing(args, kwargs):
    center = ConfigCenter()
    assert center.configure(*args, **kwargs) is None
    assert vars(center) == {"_core_settings": core_settings_glbl, "logger": logging.getLogger("norvane.core")}


@pytest.mark.parametrize("method", ["refresh_async", "configure_async"])
def test_plain_centre_starts_one_foreground_thread(started, method):
    assert getattr(ConfigCenter(), method)(10) is None
    assert len(started) == 1 and started[0].daemon is False
    join_all(started)


@pytest.mark.parametrize("method", ["refresh_async", "configure_async"])
@pytest.mark.parametrize(
    "args, kwargs, received",
    [
        ((), {}, None),
        ((5,), {}, 5),
        ((), {"wait_before_running_in_secs": 7}, 7),
        (("not checked",), {}, "not checked"),
    ],
)
def test_override_of_configure_runs_on_the_thread(started, method, args, kwargs, received):
    center = Recording()
    getattr(center, method)(*args, **kwargs)
    join_all(started)
    assert len(started) == 1
    assert center.runs == [(received, started[0])]
    assert started[0] is not threading.main_thread()


def test_refresh_reaches_an_override_of_configure_async(started):
    class Deferred(ConfigCenter):
        def __init__(self):
            super().__init__()
            self.asked = []

        def configure_async(self, wait_before_running_in_secs=None):
            self.asked.append(wait_before_running_in_secs)

    center = Deferred()
    center.refresh_async(3)
    center.refresh_async()
    assert center.asked == [3, None]
    assert started == []


def test_configure_is_taken_as_it_resolves_at_the_call(started):
    center = Recording()
    late = []
    center.configure = lambda wait: late.append(wait)
    center.configure_async(1)
    join_all(started)
    assert late == [1] and center.runs == []


def test_every_call_starts_a_new_thread(started):
    center = Recording()
    center.configure_async(1)
    center.refresh_async(2)
    join_all(started)
    assert len(set(started)) == 2
    assert sorted(wait for wait, _ in center.runs) == [1, 2]


def test_thread_is_foreground_even_when_started_from_a_daemon(started):
    center = Recording()
    starter = threading.Thread(target=center.configure_async, args=(4,), daemon=True)
    starter.start()
    starter.join()
    assert [t.daemon for t in started] == [True, False]
    join_all(started)
    assert center.runs == [(4, started[1])]


def test_failure_of_configure_ends_only_its_thread(started, monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda hook_args: seen.append(hook_args.exc_value))

    class Failing(ConfigCenter):
        def configure(self, wait_before_running_in_secs=None):
            raise RuntimeError("configuration failed")

    assert Failing().configure_async() is None
    join_all(started)
    assert [str(e) for e in seen] == ["configuration failed"]


def test_failure_to_create_the_thread_reaches_the_caller(monkeypatch):
    def refuse(*args, **kwargs):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading, "Thread", refuse)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        ConfigCenter().refresh_async()


def test_settings_instance_is_looked_up_at_construction(monkeypatch):
    stand_in = object()
    monkeypatch.setattr(settings_center, "core_settings_glbl", stand_in)
    assert ConfigCenter()._core_settings is stand_in


def test_module_load(run_python):
    run_python(
        """
        import sys, threading
        from norvanecore import settings_center
        from norvanecore.config_spec import NVXEnvironment
        from norvanecore.core_settings import core_settings_glbl
        from norvanecore.log_hub import Log, get_logger
        for short in ("config_spec", "core_settings", "log_hub"):
            assert "norvanecore." + short in sys.modules, short
        names = [n for n in vars(settings_center) if not n.startswith("__")]
        assert names == ["NVXEnvironment", "core_settings_glbl", "get_logger", "Log", "ConfigCenter"], names
        assert settings_center.NVXEnvironment is NVXEnvironment
        assert settings_center.core_settings_glbl is core_settings_glbl
        assert (settings_center.get_logger, settings_center.Log) == (get_logger, Log)
        assert threading.active_count() == 1
        """
    ).check()
