"""The worksheet's activity log through the manager: the four entries, the others'-comment question, and the
success/error pair that writes the entry first and then builds the result."""

import pytest

from norvanecore import sheet_hub
from norvanecore.core_spec import OPResult
from norvanecore.sheet_hub import WorksheetManager
from norvanecore.ws import ActivityLog, ActivityState, ActivityType

SUCCESSFUL, ERROR = ActivityState.SUCCESSFUL, ActivityState.ERROR
SYS_LOG, COMMENT = ActivityType.SYS_LOG, ActivityType.COMMENT


class Manager(WorksheetManager):
    """The current user comes from `users`, one name per read, so each read shows."""

    users = None

    @property
    def _current_username(self):
        return next(self.users)


def manager(*users):
    m = Manager()
    m.users = iter(users)
    return m


def entries(m):
    return [(e.state, e.message, e.type, e.username) for e in m.ws.activity_log_list]


@pytest.mark.parametrize(
    "operation, state, kind",
    [
        ("add_sys_log_loading_success", SUCCESSFUL, SYS_LOG),
        ("add_sys_log_success", SUCCESSFUL, SYS_LOG),
        ("add_sys_log_err", ERROR, SYS_LOG),
        ("add_comment", SUCCESSFUL, COMMENT),
    ],
)
def test_each_append_writes_its_entry_for_the_user_of_the_moment(operation, state, kind):
    m = manager("ada", "bob")
    assert getattr(m, operation)("first\n text ") is None
    getattr(m, operation)("second")
    assert entries(m) == [(state, "first\n text ", kind, "ada"), (state, "second", kind, "bob")]


@pytest.mark.parametrize("operation", ["success", "error"])
@pytest.mark.parametrize(
    "msg, details, text",
    [
        (None, None, "None"),
        ("Loaded", "", "Loaded"),
        ("Loaded", None, "Loaded"),
        ("Loaded", "3 rows", "Loaded\nDetails: 3 rows"),
        (None, "why", "None\nDetails: why"),
        (5, 0, "5"),
        (5, 7, "5\nDetails: 7"),
    ],
)
def test_success_and_error_write_the_composed_text_and_keep_msg_and_details_apart(operation, msg, details, text):
    m = manager("ada")
    result = getattr(m, operation)(msg, details)
    assert entries(m) == [(SUCCESSFUL if operation == "success" else ERROR, text, SYS_LOG, "ada")]
    assert type(result) is OPResult
    assert (result.success, result.error) == ((True, False) if operation == "success" else (False, True))
    assert result.msg is msg and result.details is details


def test_success_and_error_append_through_the_instances_own_operations():
    seen = []

    class Recording(Manager):
        def add_sys_log_success(self, success_log_message):
            seen.append(("ok", success_log_message))

        def add_sys_log_err(self, err_log_message):
            seen.append(("err", err_log_message))

    m = Recording()
    m.success(msg="a", details="b")
    m.error(msg="c")
    assert seen == [("ok", "a\nDetails: b"), ("err", "c")] and m.ws.activity_log_list == []


def test_the_entry_comes_before_the_result(monkeypatch):
    def refuse(**kwargs):
        raise RuntimeError("no result")

    m = manager("ada", "ada")
    monkeypatch.setattr(sheet_hub, "OPResult", refuse)
    for operation in (m.success, m.error):
        with pytest.raises(RuntimeError, match="no result"):
            operation("kept")
    assert [e[1] for e in entries(m)] == ["kept", "kept"]


def test_an_entry_that_cannot_be_appended_gives_no_result():
    m = manager()  # reading the user fails: the iterator is empty
    with pytest.raises(StopIteration):
        m.success("never")
    assert m.ws.activity_log_list == []


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.add_sys_log_loading_success("x"),
        lambda m: m.add_sys_log_success("x"),
        lambda m: m.add_sys_log_err("x"),
        lambda m: m.add_comment("x"),
        lambda m: m.success("x"),
        lambda m: m.error("x"),
        lambda m: m.has_others_comment_in_activities,
    ],
)
def test_every_operation_needs_the_worksheet(call):
    m = manager("ada")
    m.ws = None
    with pytest.raises(AssertionError) as raised:
        call(m)
    assert raised.value.args == ()


def entry(kind, user):
    return ActivityLog(SUCCESSFUL, "t", kind, user)


@pytest.mark.parametrize(
    "log, expected",
    [
        ([], False),
        (None, False),
        ([entry(SYS_LOG, "bob"), entry(SYS_LOG, "eve")], False),
        ([entry(COMMENT, "ada"), entry(SYS_LOG, "bob"), entry(COMMENT, "ada")], False),
        ([entry(COMMENT, "ada"), entry(SYS_LOG, "ada"), entry(COMMENT, "bob")], True),
        ([entry(COMMENT, "bob"), entry(COMMENT, "ada")], True),
    ],
)
def test_others_comment_is_a_comment_of_another_user_anywhere_in_the_log(log, expected):
    m = manager(*["ada"] * 5)
    m.ws.activity_log_list = log
    assert m.has_others_comment_in_activities is expected


def test_the_walk_stops_at_the_first_comment_of_another_user():
    m = manager("ada", "ada")  # a third read would fail: the walk must stop at the second comment
    m.ws.activity_log_list = [entry(COMMENT, "ada"), entry(SYS_LOG, "x"), entry(COMMENT, "bob"), entry(COMMENT, "carl")]
    assert m.has_others_comment_in_activities is True
