"""A refused console reply becomes one error OPResult: the console's message and details, the error code,
the user-error mark, and one error log record."""

import json
import logging

import pytest
import requests

from norvanecore.core_spec import OPResultErrorCode
from norvanecore.k8s_console_gateway import K8sResponseConverter

UNKNOWN, UNAUTHORIZED = OPResultErrorCode.UNKNOWN, OPResultErrorCode.UNAUTHORIZED_OPERATION


def reply(status, body):
    """A requests.Response as the HTTP client hands it over: a status and the body's bytes."""
    r = requests.Response()
    r.status_code = status
    r._content = body if isinstance(body, bytes) else json.dumps(body).encode()
    r.encoding = "utf-8"
    return r


CALLER = "Could not start a new Worker."

# status, body, caller's msg -> result's msg, details, error code, user error
CASES = [
    (
        400,
        {"msg": "Image missing", "details": "no such tag"},
        CALLER,
        CALLER + "\nImage missing",
        "no such tag",
        UNKNOWN,
        False,
    ),
    (400, {"msg": "  padded \n", "details": "\t d \n"}, CALLER, CALLER + "\n  padded", "d", UNKNOWN, False),
    (400, {"msg": "Only the console's"}, "", "Only the console's", '{"msg": "Only the console\'s"}', UNKNOWN, False),
    (404, {"other": 1}, CALLER, CALLER, '{"other": 1}', UNKNOWN, False),
    (500, {"msg": 5, "details": ""}, CALLER, CALLER + "\n5", "", UNKNOWN, False),
    # The console writes line breaks as backslash-n; a line feed of the JSON itself stays one.
    (400, {"msg": "line 1\\nline 2\nline 3", "details": "x"}, "C", "C\nline 1\nline 2\nline 3", "x", UNKNOWN, False),
    # "CapacityError" anywhere in the combined message, case-sensitive.
    (
        400,
        {"msg": "CapacityError: no nodes", "details": "x"},
        CALLER,
        CALLER + "\nCapacityError: no nodes",
        "x",
        UNKNOWN,
        True,
    ),
    (400, {"details": "x"}, "CapacityError in the caller", "CapacityError in the caller", "x", UNKNOWN, True),
    (400, {"msg": "capacityerror", "details": "x"}, "C", "C\ncapacityerror", "x", UNKNOWN, False),
    (401, {"msg": "Unauthorized", "details": "expired"}, "C", "C\nUnauthorized", "expired", UNAUTHORIZED, False),
    # Bodies that are not JSON: the caller's message is lost from the result.
    (502, b"", CALLER, "Connection error 502", "", UNKNOWN, False),
    (502, b"  <html>Bad gateway</html>\n", CALLER, "Connection error 502", "<html>Bad gateway</html>", UNKNOWN, False),
    (401, b"denied", CALLER, "Connection error 401", "denied", UNAUTHORIZED, False),
    # "details" that is not text fails the whole reading.
    *[
        (
            400,
            {"msg": "m", "details": d},
            "C",
            "Connection error 400",
            json.dumps({"msg": "m", "details": d}),
            UNKNOWN,
            False,
        )
        for d in (3, {"a": 1}, ["x"], None)
    ],
    # JSON that is not an object: membership among an array's elements or inside a string's text.
    (400, ["a", "b"], "C", "C", '["a", "b"]', UNKNOWN, False),
    (400, "plain words", "C", "C", '"plain words"', UNKNOWN, False),
    (400, ["msg"], "C", "Connection error 400", '["msg"]', UNKNOWN, False),
    (400, "no details here", "C", "Connection error 400", '"no details here"', UNKNOWN, False),
    *[(400, v, "C", "Connection error 400", json.dumps(v), UNKNOWN, False) for v in (7, True, None)],
]


@pytest.mark.parametrize("status, body, msg, out_msg, out_details, code, user_error", CASES)
def test_error_result(status, body, msg, out_msg, out_details, code, user_error):
    result = K8sResponseConverter().get_exception_op_result(reply(status, body), msg=msg)
    assert result.error and not result.success
    assert (result.msg, result.details, result.error_code, result.user_error) == (
        out_msg,
        out_details,
        code,
        user_error,
    )


@pytest.mark.parametrize(
    "msg, details, line",
    [
        (CALLER, "", "API returned an error. \nMessage: " + CALLER + ' \nResponse: {"msg": "M"}'),
        ("", "", 'API returned an error. \nResponse: {"msg": "M"}'),
        ("C", "more", 'API returned an error. \nMessage: C \nDetails: more\nResponse: {"msg": "M"}'),
    ],
)
def test_one_error_line_is_logged(core_logs, msg, details, line):
    core_logs.clear()
    result = K8sResponseConverter().get_exception_op_result(reply(400, {"msg": "M"}), msg, details)
    assert [(r.levelno, r.getMessage()) for r in core_logs.records] == [(logging.ERROR, line)]
    assert result.details == details + '{"msg": "M"}'


def test_details_reading_without_a_usable_reply():
    assert K8sResponseConverter.get_response_err_details(None, "m", "d") == ("Unknown connection error.", "")
    assert K8sResponseConverter.get_response_err_details(reply(400, {"msg": "M", "details": "D"}), "m", "d") == (
        "m\nM",
        "dD",
    )


def test_a_failure_while_composing_falls_back_to_an_untrimmed_result(core_logs):
    class Converter(K8sResponseConverter):
        @staticmethod
        def get_response_err_details(response, msg="", details=""):
            return (" read ", "details ", "one too many")

    core_logs.clear()
    result = Converter().get_exception_op_result(reply(401, b"body"), " Could not list Workers", "x")
    assert result.error and (result.msg, result.details) == (" Could not list Workers", "xbody\nResponse code:401")
    assert result.error_code == UNAUTHORIZED and result.user_error is False
    fallback = core_logs.records[-1]
    assert fallback.getMessage() == "Could not parse API error response. Response status: 401"
    assert fallback.levelno == logging.ERROR and fallback.exc_info[0] is ValueError
