"""ApiErrorConverter of both hosting gateway modules: an error answer of the app or model host read as a message,
details and an error OPResult. Each module has its own class over one implementation, so every case runs on both."""

import importlib
import inspect
import json
import logging

import pytest
import requests

from norvanecore.core_spec import OPResult, OPResultErrorCode

MODULES = ["norvanecore.app_host_gateway", "norvanecore.model_host_gateway"]


@pytest.fixture(params=MODULES)
def converter_class(request):
    return importlib.import_module(request.param).ApiErrorConverter


def answer(status, body):
    """A requests.Response as the gateways receive it: `body` is JSON-encoded unless it is bytes."""
    r = requests.Response()
    r.status_code = status
    r._content = body if isinstance(body, bytes) else json.dumps(body).encode()
    r.encoding = "utf-8"
    return r


HTML = b"<html><body>\n<h1>502 Bad Gateway</h1>\n</body></html>\n"
TEXTS = {"msg": "token expired", "details": "sign in again"}


@pytest.mark.parametrize(
    "status, body, msg, expected_msg, expected_details, code",
    [
        (
            401,
            TEXTS,
            "Could not read app metadata",
            "Could not read app metadata\ntoken expired",
            "sign in again",
            "UNAUTHORIZED_OPERATION",
        ),
        (
            500,
            TEXTS,
            "Could not read app metadata",
            "Could not read app metadata\ntoken expired",
            "sign in again",
            "UNKNOWN",
        ),
        (403, TEXTS, "m", "m\ntoken expired", "sign in again", "UNKNOWN"),
        # An empty caller message: the strip takes the leading line break.
        (401, TEXTS, "", "token expired", "sign in again", "UNAUTHORIZED_OPERATION"),
        (
            500,
            {"msg": "line one\\nline two"},
            "m",
            "m\nline one\nline two",
            '{"msg": "line one\\\\nline two"}',
            "UNKNOWN",
        ),
        (500, {"msg": 42, "details": ""}, "m", "m\n42", "", "UNKNOWN"),
        (500, {"msg": 2.5, "details": ""}, "m", "m\n2.5", "", "UNKNOWN"),
        # A "msg" that is neither text nor number: the interpreter's text form.
        (500, {"msg": True, "details": ""}, "m", "m\nTrue", "", "UNKNOWN"),
        (500, {"msg": None, "details": ""}, "m", "m\nNone", "", "UNKNOWN"),
        (500, {"msg": {"a": [1, "x"]}, "details": ""}, "m", "m\n{'a': [1, 'x']}", "", "UNKNOWN"),
        (500, {"msg": [1, 2], "details": ""}, "m", "m\n[1, 2]", "", "UNKNOWN"),
        # Neither key: the caller's message, and the whole body as details.
        (500, {"error": "boom"}, "Could not read", "Could not read", '{"error": "boom"}', "UNKNOWN"),
        (
            502,
            HTML,
            "Could not read",
            "Connection error 502",
            "<html><body>\n<h1>502 Bad Gateway</h1>\n</body></html>",
            "UNKNOWN",
        ),
        (
            401,
            HTML,
            "Could not read",
            "Connection error 401",
            "<html><body>\n<h1>502 Bad Gateway</h1>\n</body></html>",
            "UNAUTHORIZED_OPERATION",
        ),
        # A "details" value that is not text cannot be appended: the connection-error pair.
        (
            500,
            {"msg": "x", "details": {"k": 1}},
            "m",
            "Connection error 500",
            '{"msg": "x", "details": {"k": 1}}',
            "UNKNOWN",
        ),
        (500, {"msg": "x", "details": [1]}, "m", "Connection error 500", '{"msg": "x", "details": [1]}', "UNKNOWN"),
        (500, {"details": 7}, "m", "Connection error 500", '{"details": 7}', "UNKNOWN"),
        # JSON that is not an object is no error body: the connection-error pair too.
        (500, ["msg", "details"], "m", "Connection error 500", '["msg", "details"]', "UNKNOWN"),
        (500, "msg", "m", "Connection error 500", '"msg"', "UNKNOWN"),
        (500, 3, "m", "Connection error 500", "3", "UNKNOWN"),
        (500, None, "m", "Connection error 500", "null", "UNKNOWN"),
        (400, b"", "m", "Connection error 400", "", "UNKNOWN"),
    ],
)
def test_an_error_answer_becomes_an_error_result(
    converter_class, core_logs, status, body, msg, expected_msg, expected_details, code
):
    result = converter_class().get_exception_op_result(answer(status, body), msg=msg)
    assert core_logs.records == []  # only the fallback of a failed conversion logs
    assert isinstance(result, OPResult) and result.error
    assert (result.msg, result.details) == (expected_msg, expected_details)
    assert result.error_code is getattr(OPResultErrorCode, code)


@pytest.mark.parametrize(
    "response, msg, details, expected",
    [
        # Caller details and the body's details are joined as they are; nothing is stripped here.
        (
            answer(500, {"msg": " x ", "details": "from body "}),
            " caller ",
            "given:",
            (" caller \n x ", "given:from body "),
        ),
        (answer(500, {"other": 1}), "", "given:", ("", 'given:{"other": 1}')),
        # The fallback drops the caller's values.
        (answer(503, HTML), "caller", "given", ("Connection error 503", HTML.decode())),
        (None, "caller", "given", ("Unknown connection error.", "")),
        (object(), "caller", "given", ("Unknown connection error.", "")),
    ],
)
def test_details_of_an_answer(converter_class, response, msg, details, expected):
    assert converter_class.get_response_err_details(response, msg, details) == expected


def test_the_defaults_are_empty_texts_and_the_details_are_static(converter_class):
    assert converter_class.get_response_err_details(answer(500, TEXTS)) == ("\ntoken expired", "sign in again")
    assert converter_class().get_response_err_details(answer(500, TEXTS)) == ("\ntoken expired", "sign in again")
    result = converter_class().get_exception_op_result(answer(500, {"details": " d "}))
    assert (result.msg, result.details) == ("", "d")


def test_the_class_surface(converter_class):
    assert converter_class.__bases__ == (object,)
    assert converter_class.logger is logging.getLogger("norvane.core")
    assert isinstance(converter_class.__dict__["get_response_err_details"], staticmethod)
    assert (
        str(inspect.signature(converter_class.get_response_err_details))
        == "(response, msg: 'str' = '', details: 'str' = '') -> 'Tuple[str, str]'"
    )
    assert (
        str(inspect.signature(converter_class.get_exception_op_result))
        == "(self, response, msg: 'str' = '', details: 'str' = '') -> 'OPResult'"
    )


def test_each_module_has_its_own_class():
    first, second = (importlib.import_module(name).ApiErrorConverter for name in MODULES)
    assert first is not second and first.__name__ == second.__name__ == "ApiErrorConverter"
    assert first.__module__ != second.__module__


def test_the_details_come_from_the_instance_by_keyword(converter_class, core_logs):
    calls = []

    class Converter(converter_class):
        def get_response_err_details(self, *, response, msg, details):
            calls.append((response.status_code, msg, details))
            return "  from override  ", "  detailed  "

    result = Converter().get_exception_op_result(answer(401, TEXTS), msg="m", details="d")
    assert calls == [(401, "m", "d")]
    assert (result.msg, result.details, result.error_code) == (
        "from override",
        "detailed",
        OPResultErrorCode.UNAUTHORIZED_OPERATION,
    )
    assert core_logs.records == []


def failing(exc):
    def get_response_err_details(self, **kwargs):
        raise exc

    return get_response_err_details


@pytest.mark.parametrize(
    "override, status, expected_msg, expected_details, code",
    [
        # The override fails: the caller's values, unstripped, then the body and the status.
        (failing(ValueError("no")), 401, " m ", ' d {"msg": "x"}\nResponse code:401', "UNAUTHORIZED_OPERATION"),
        (lambda self, **kw: ("only one",), 500, " m ", ' d {"msg": "x"}\nResponse code:500', "UNKNOWN"),
        # The pair was taken, then the strip failed: the pair as it stands.
        (lambda self, **kw: (5, " pair "), 403, 5, ' pair {"msg": "x"}\nResponse code:403', "UNKNOWN"),
    ],
)
def test_a_failing_conversion_falls_back_and_logs_the_trace(
    converter_class, core_logs, override, status, expected_msg, expected_details, code
):
    Converter = type("Converter", (converter_class,), {"get_response_err_details": override})
    result = Converter().get_exception_op_result(answer(status, {"msg": "x"}), msg=" m ", details=" d ")
    assert result.error and (result.msg, result.details) == (expected_msg, expected_details)
    assert result.error_code is getattr(OPResultErrorCode, code)
    [record] = core_logs.records
    assert record.levelno == logging.ERROR and record.name == "norvane.core"
    assert record.getMessage() == f"Could not parse API error response. Response status: {status}"
    assert record.exc_info is not None and record.exc_info[0] in (ValueError, AttributeError)


def test_without_a_response_the_second_reading_of_the_status_fails(converter_class, core_logs):
    with pytest.raises(AttributeError, match="status_code"):
        converter_class().get_exception_op_result(None, msg="m")
    assert core_logs.records == []


class Interrupting:
    """An answer whose reading is interrupted by Ctrl-C."""

    status_code = 500
    text = "body"

    def json(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "call",
    [
        lambda cls: cls.get_response_err_details(Interrupting(), "m", "d"),
        lambda cls: cls().get_exception_op_result(Interrupting(), msg="m"),
    ],
)
def test_an_interrupt_is_not_converted(converter_class, core_logs, call):
    with pytest.raises(KeyboardInterrupt):
        call(converter_class)
    assert core_logs.records == []
