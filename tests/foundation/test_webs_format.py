"""The worker websocket vocabulary (SysCmd) and message footer (APIFooter)."""

import json
import math

import pytest

from norvanecore.core_spec import CoreSpec
from norvanecore.webs_format import APIFooter, SysCmd
from peers import framing

SEP = "<)(>"

SYS_CMD = [
    ("SYS_PROCESS_COUNT", 1),
    ("PING_SYS", "PING_SYS"),
    ("ACK", "ACK"),
    ("ERROR_MSG", "ERROR_MSG"),
    ("REQ_HANDLER_UUID", "REQ_HANDLER_UUID"),
    ("CREATE_PROCESS", "CREATE_PROCESS"),
    ("NEW_PROCESS_ID", "NEW_PROCESS_ID"),
    ("NEW_PROCESS_OS_PID", "NEW_PROCESS_OS_PID"),
    ("KILL_PROCESS", "KILL_PROCESS"),
    ("PROCESS_ID_TO_KILL", "PROCESS_ID_TO_KILL"),
    ("KILL_YOURSELF", "KILL_YOURSELF"),
    ("GET_SYSTEM_STAT", "GET_SYSTEM_STAT"),
    ("TOTAL_MEMORY", "TOTAL_MEMORY"),
    ("FREE_MEMORY", "FREE_MEMORY"),
    ("PROCESS_MEMORY_LIST", "PROCESS_MEMORY_LIST"),
    ("MAX_PROCESS_COUNT", "MAX_PROCESS_COUNT"),
    ("DISK_TOTAL", "DISK_TOTAL"),
    ("DISK_FREE", "DISK_FREE"),
    ("CPU_CORES", "CPU_CORES"),
    ("CREATE_EXT_SVC", "CREATE_EXT_SVC"),
    ("CREATE_EXT_SVC_NAME", "EXT_SVC_NAME"),
    ("EXT_SVC_PORT", "EXT_SVC_PORT"),
    ("CREATE_EXT_SVC_DARK_MODE", "CREATE_EXT_SVC_DARK_MODE"),
    ("CREATE_EXT_SVC_AUTO_START_AFTER_FAILURE", "CREATE_EXT_SVC_AUTO_START_AFTER_FAILURE"),
    ("CREATE_EXT_SVC_SINGLETON_PER_NODE", "CREATE_EXT_SVC_SINGLETON_PER_NODE"),
    ("CREATE_EXT_SVC_OPTIONS", "CREATE_EXT_SVC_OPTIONS"),
    ("RESTART_NODE_SVC", "RESTART_NODE_SVC"),
    ("CREATE_PLOT_SVC", "CREATE_PLOT_SVC"),
    ("PLOT_TOKEN", "PLOT_TOKEN"),
    ("MAX_SYS_DICT_SIZE", 10000),
    ("INTERNAL_PORT_RANGE_BEGIN", 50000),
    ("BC_MSG", "BC_MSG"),
    ("BC_MSG_VAL", "BC_MSG_VAL"),
]

FOOTER_KEYS = [
    "COMPRESSION",
    "IS_STR_BEFORE_COMPRESSION",
    "START_MULTI_PART_APP_TO_NODE",
    "STOP_MULTI_PART_APP_TO_NODE",
    "START_MULTI_PART_NODE_TO_APP",
    "STOP_MULTI_PART_NODE_TO_APP",
    "OP_RESULT",
    "OP_RESULT_MSG",
    "OP_RESULT_DETAILS",
    "NODE_PATH",
    "CLOUD_PATH",
    "CLIENT_PATH",
    "FILE_OPERATION",
    "FILE_CHUNK",
    "FILE_MODIFIED_EPOCH",
    "CUSTOM_RESPONSE_DICT",
    "DF_META",
    "DF_DTYPE",
    "DF_WORKER_ROWS",
    "DF_TOTAL_ROWS",
    "DF_TOTAL_ROWS_IS_ESTIMATED",
]


def public_attributes(cls):
    return [(k, v) for k, v in vars(cls).items() if not k.startswith("__")]


def test_class_attributes_in_definition_order():
    assert public_attributes(SysCmd) == SYS_CMD
    assert all(type(v) in (int, str) for _, v in SYS_CMD)
    assert public_attributes(APIFooter)[:22] == [("NO_BODY", ")NO_BODY(")] + [(k, k) for k in FOOTER_KEYS]
    assert [k for k, _ in public_attributes(APIFooter)[22:]] == ["generate", "locate"]


# --- generate -------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "footer",
    [
        {},
        {"COMPRESSION": "lz4"},
        {"b": 1, "a": 2},  # insertion order, not sorted
        {"OP_RESULT": "error", "OP_RESULT_MSG": "naïve ☃ 𝄞", "OP_RESULT_DETAILS": None},
        {"t": 'tab\t nl\n cr\r bs\b ff\f q" bsl\\ nul\x00 esc\x1b del\x7f'},
        {"f": [1.5, -0.0, 1e300, math.inf, -math.inf], "i": -(2**70), "b": [True, False]},
        {"DF_META": {"DF_TOTAL_ROWS": 3, "nested": [{"x": []}, {}]}},
        {"sep_chars": "< ) ( > ()<>", "<": ">"},
        {1: "int key", 2.5: "float key", None: "null key", True: ("tuple",)},
    ],
)
def test_generate_writes_json_dumps_between_separators(footer):
    out = APIFooter.generate(footer)
    assert out == SEP + json.dumps(footer) + SEP
    assert out.isascii()


def test_generate_writes_nan_as_python_does():
    assert APIFooter.generate({"x": math.nan}) == SEP + '{"x": NaN}' + SEP


@pytest.mark.parametrize("value", ["<)(>", "a<)(>b<)(><)(>", "\\<)(>", {"<)(>": ["<)(>"]}])
def test_generate_escapes_the_separator_so_the_footer_stays_readable(value):
    footer = {"v": value}
    out = APIFooter.generate(footer)
    inner = out[len(SEP) : -len(SEP)]
    assert SEP not in inner
    assert json.loads(inner) == footer
    assert APIFooter.locate("body" + out) == (footer, 4)


@pytest.mark.parametrize("bad", [{"s": {1, 2}}, {"o": object()}, {"b": b"x"}])
def test_generate_refuses_values_without_json_form(bad):
    with pytest.raises(TypeError):
        APIFooter.generate(bad)


def test_generate_refuses_a_cyclic_footer():
    footer = {"list": []}
    footer["list"].append(footer)
    with pytest.raises(ValueError, match="Circular reference detected"):
        APIFooter.generate(footer)


# --- locate ---------------------------------------------------------------------------------------------------------

BODIES = ["", "plain", "naïve ☃ 𝄞 body", "a<)(>b", "<)(>" * 3, ")NO_BODY(", "x" * 70000 + "<)(>", "\ud800 lone"]
FOOTERS = [{}, {"COMPRESSION": "lz4", "IS_STR_BEFORE_COMPRESSION": True}, {"OP_RESULT_MSG": "日本 ☃"}]


@pytest.mark.parametrize("footer", FOOTERS)
@pytest.mark.parametrize("body", BODIES)
def test_locate_finds_the_footer_of_a_text_message(body, footer):
    message = body + APIFooter.generate(footer)
    assert framing.split(message) == (footer, body)
    assert APIFooter.locate(message) == (footer, len(body))


@pytest.mark.parametrize("kind", [bytes, bytearray])
@pytest.mark.parametrize("footer", FOOTERS)
@pytest.mark.parametrize("body", [b"", b"\x00\xff\xfe binary", "naïve ☃".encode(), b"a<)(>b<)(>", b"<)(>" * 2])
def test_locate_finds_the_footer_of_a_byte_message(kind, body, footer):
    message = kind(body + APIFooter.generate(footer).encode())
    assert framing.split(message) == (footer, body)
    assert APIFooter.locate(message) == (footer, len(body))


def test_locate_reads_messages_framed_by_the_plain_speaker():
    assert APIFooter.locate(framing.frame("body ☃", {"k": "ü"})) == ({"k": "ü"}, 6)
    assert APIFooter.locate(framing.frame(bytearray(b"\x01\x02"), {"k": 1})) == ({"k": 1}, 2)


def footer_of_length(n):
    """A footer dictionary whose JSON text has exactly n characters (n >= 9)."""
    footer = {"p": "x" * (n - 9)}
    assert len(json.dumps(footer)) == n
    return footer


@pytest.mark.parametrize("as_bytes", [False, True])
def test_the_window_ends_at_49999_characters_of_footer(as_bytes):
    found = footer_of_length(49999)
    too_long = footer_of_length(50000)
    for footer, ok in [(found, True), (too_long, False)]:
        message = "b" + APIFooter.generate(footer)
        message = message.encode() if as_bytes else message
        if ok:
            assert APIFooter.locate(message) == (footer, 1)
        else:
            with pytest.raises(
                SystemError, match="^Could not get message footer. Found the end tag but not the opening tag$"
            ):
                APIFooter.locate(message)


def test_the_window_is_read_at_each_call(monkeypatch):
    message = APIFooter.generate(footer_of_length(20))
    monkeypatch.setattr(CoreSpec, "API_MAX_MESSAGE_FOOTER_LEN", 21)
    assert APIFooter.locate(message)[1] == 0
    monkeypatch.setattr(CoreSpec, "API_MAX_MESSAGE_FOOTER_LEN", 20)
    with pytest.raises(SystemError):
        APIFooter.locate(message)
    monkeypatch.setattr(CoreSpec, "API_MAX_MESSAGE_FOOTER_LEN", 0)
    with pytest.raises(SystemError):
        APIFooter.locate(message)


@pytest.mark.parametrize("message", ["", "abc", "no footer", "<)(", "<)(> ", b"", b"<)(", bytearray(b"x<)( >")])
def test_locate_of_a_message_without_closing_separator(message):
    assert APIFooter.locate(message) == (None, None)


@pytest.mark.parametrize(
    "message, error",
    [
        ("<)(>", SystemError),
        ("abc<)(>", SystemError),  # shorter than two separators
        ("body with no opening<)(>", SystemError),
        (b"<)(>", SystemError),
        ("<)(><)(>", ValueError),  # empty JSON text
        (b"<)(><)(>", ValueError),
        ("x<)(>{'a': 1}<)(>", ValueError),
        ('x<)(>{"v": "<)(>"}<)(>', ValueError),  # a separator inside the value, written by another writer
        (b'x<)(>{"v": "\xff"}<)(>', ValueError),  # a byte footer that is not UTF-8
    ],
)
def test_locate_errors(message, error):
    with pytest.raises(error):
        APIFooter.locate(message)


@pytest.mark.parametrize("message", [memoryview(b"<)(>{}<)(>"), None, 12, ["<)(>{}<)(>"]])
def test_locate_takes_text_bytes_or_bytearray_only(message):
    with pytest.raises(TypeError):
        APIFooter.locate(message)
