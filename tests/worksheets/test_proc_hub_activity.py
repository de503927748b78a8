"""The activity log and the issues of asynchronous operations as a process handle shows them: the log as one
text, every entry logged at the level its state asks for, and the issues logged and raised for on every call."""

import pytest

from norvanecore.core_spec import OPResult
from norvanecore.exceptions import ProcessExecutionError
from norvanecore.proc_hub import Process
from norvanecore.ws import ActivityLog, ActivityState, ActivityType
from manager_helpers import local_machine
from proc_helpers import records

AT = "2026-12-20T01:00:00+00:00"


def entry(state, text):
    return ActivityLog(state, text, ActivityType.SYS_LOG, "ada", created_at=AT)


@pytest.fixture
def proc():
    return Process(local_machine(), None)


@pytest.mark.parametrize(
    "state, level, message",
    [
        (ActivityState.SUCCESSFUL, "INFO", f"Loaded ({AT})"),
        (ActivityState.WARNING, "WARNING", f"Loaded ({AT})"),
        (ActivityState.IN_PROGRESS, "ERROR", f"Still in progress: Loaded ({AT})"),
        (ActivityState.ERROR, "ERROR", f"Loaded ({AT})"),
    ],
)
def test_each_entry_is_logged_at_the_level_of_its_state(proc, sdk_logs, state, level, message):
    proc.sheet_hub.ws.activity_log_list.append(entry(state, "Loaded"))
    proc.show_logs()
    assert records(sdk_logs) == [("INFO", "Displaying worker activity"), (level, message)]


def test_an_empty_log_without_issues_logs_only_its_title(proc, sdk_logs):
    assert proc.show_logs() is None
    assert records(sdk_logs) == [("INFO", "Displaying worker activity")]


def test_a_percent_sign_in_an_entry_is_logged_as_written(proc, sdk_logs):
    proc.sheet_hub.ws.activity_log_list.append(entry(ActivityState.SUCCESSFUL, "100% of %s rows"))
    proc.show_logs()
    assert records(sdk_logs)[-1] == ("INFO", f"100% of %s rows ({AT})")


ISSUES = [("ERROR", "disk full\nDetails: on /data"), ("ERROR", "slow")]


@pytest.fixture
def issues(proc):
    proc.async_op_issue_list.extend(
        [OPResult(error=True, msg="disk full", details="on /data"), OPResult(error=True, msg="slow")]
    )
    return proc


def test_issues_are_logged_and_raised_for_on_every_call(issues, sdk_logs):
    for _ in range(2):
        sdk_logs.clear()
        with pytest.raises(ProcessExecutionError) as raised:
            issues.show_issues()
        assert raised.value.args == ()
        assert records(sdk_logs) == [("INFO", "Showing issues:")] + ISSUES
    assert len(issues.async_op_issue_list) == 2


@pytest.mark.parametrize(
    "show",
    [lambda p: p.show_issues(False), lambda p: p.show_issues(raise_error_on_issues=0), lambda p: p.show_logs(False)],
)
def test_issues_without_raising(issues, sdk_logs, show):
    assert show(issues) is None
    assert records(sdk_logs)[-3:] == [("INFO", "Showing issues:")] + ISSUES


def test_show_logs_raises_after_logging_every_entry(issues, sdk_logs):
    issues.sheet_hub.ws.activity_log_list.append(entry(ActivityState.SUCCESSFUL, "Loaded"))
    with pytest.raises(ProcessExecutionError):
        issues.show_logs()
    assert (
        records(sdk_logs)
        == [("INFO", "Displaying worker activity"), ("INFO", f"Loaded ({AT})"), ("INFO", "Showing issues:")] + ISSUES
    )


def test_the_log_text_turns_backslash_n_into_line_breaks_only(proc):
    proc.sheet_hub.ws.get_activity_text = lambda: "first\\nsecond \\ third\\\\n"
    assert proc.get_ws_activity_log() == "first\nsecond \\ third\\\n"


def test_the_log_text_is_the_worksheets(proc):
    proc.sheet_hub.ws.activity_log_list.append(entry(ActivityState.SUCCESSFUL, "Loaded"))
    assert proc.get_ws_activity_log() == proc.sheet_hub.ws.get_activity_text()
    assert "Loaded" in proc.get_ws_activity_log()


@pytest.mark.parametrize("broken", ["manager", "worksheet"])
def test_a_missing_worksheet_fails_before_anything_is_logged(proc, sdk_logs, broken):
    if broken == "manager":
        proc.sheet_hub = None
    else:
        proc.sheet_hub.ws = None
    for show in (proc.get_ws_activity_log, proc.show_logs):
        with pytest.raises(AssertionError):
            show()
    assert records(sdk_logs) == []
    assert proc.show_issues() is None  # the issues do not need the worksheet
