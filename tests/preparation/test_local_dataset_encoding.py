"""Encoding detection: how the detector is fed, how its answer is read, and the fallbacks.

The detector is scripted: the installed chardet answers differently from one
version to the next, and what matters here is what happens around it.
"""

import logging
import sys
import types

import pytest

from norvanecore import local_dataset as ld


class ScriptedDetector:
    """Stands for chardet's UniversalDetector: records what it is fed, answers the script on close()."""

    answer: object = {}
    made: list = []

    def __init__(self):
        self.fed = []
        self.closed = False
        self.result = {"encoding": None, "confidence": 0.0}
        ScriptedDetector.made.append(self)

    def feed(self, block):
        if not isinstance(block, (bytes, bytearray)):
            raise TypeError(f"Expected object of type bytes or bytearray, got: {type(block)}")
        self.fed.append(bytes(block))

    def close(self):
        self.closed = True
        self.result = ScriptedDetector.answer


@pytest.fixture
def detector(monkeypatch):
    module = types.ModuleType("chardet")
    module.UniversalDetector = ScriptedDetector
    monkeypatch.setitem(sys.modules, "chardet", module)
    ScriptedDetector.made = []
    ScriptedDetector.answer = {}
    return ScriptedDetector


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text form")


@pytest.mark.parametrize(
    "answer, expected",
    [
        ({"encoding": None, "confidence": 0}, ("None", 0.0)),  # chardet fed nothing at all
        ({"encoding": "", "confidence": 0.7}, ("utf-8", 0.7)),
        ({"encoding": "ascii", "confidence": 1}, ("ascii", 1.0)),
        ({"encoding": "Windows-1252", "confidence": 0.73}, ("Windows-1252", 0.73)),  # the name as reported
        ({"encoding": "x", "confidence": -0.5}, ("x", 0.0)),
        ({}, ("utf-8", 0.0)),
        ({"language": ""}, ("utf-8", 0.0)),
        ({"encoding": "koi8-r", "confidence": "high"}, ("koi8-r", 0.0)),  # one step failing leaves the other
        ({"encoding": Unprintable(), "confidence": 0.5}, ("utf-8", 0.5)),
        (None, ("utf-8", 0.0)),  # no mapping: both defaults
    ],
)
def test_answer_is_read_with_its_defaults(detector, core_logs, answer, expected):
    detector.answer = answer
    result = ld.LocalDataset()._detect_encoding(b"a,b\n1,2\n")
    assert result == expected
    assert type(result) is tuple and type(result[1]) is float
    assert "Can't detect encoding" not in core_logs.text


@pytest.mark.parametrize(
    "args, fed",
    [
        ((b"top",), [b"top"]),
        ((b"top", None), [b"top"]),
        ((b"top", b""), [b"top", b""]),  # an empty bottom block is fed too
        ((b"top", b"bottom"), [b"top", b"bottom"]),
        ((bytearray(b"t"), b"b"), [b"t", b"b"]),
    ],
)
def test_blocks_are_fed_whole_top_first_then_closed(detector, args, fed):
    detector.answer = {"encoding": "ascii", "confidence": 0.5}
    ld.LocalDataset()._detect_encoding(*args)
    (made,) = detector.made
    assert made.fed == fed and made.closed


def test_keywords_and_a_new_detector_for_every_call(detector):
    dataset = ld.LocalDataset()
    dataset._detect_encoding(bytes_top=b"1", bytes_bottom=b"2")
    dataset._detect_encoding(b"3")
    assert [d.fed for d in detector.made] == [[b"1", b"2"], [b"3"]]


@pytest.mark.parametrize("args", [("text",), (b"top", "bottom"), (None,)])
def test_a_refused_block_gives_the_defaults_with_the_message(detector, core_logs, args):
    detector.answer = {"encoding": "ascii", "confidence": 0.9}
    assert ld.LocalDataset()._detect_encoding(*args) == ("utf-8", 0.0)
    (record,) = [r for r in core_logs.records if r.getMessage() == "Can't detect encoding"]
    assert record.levelno == logging.INFO


def test_missing_library_gives_the_defaults_on_every_call(monkeypatch, core_logs):
    monkeypatch.setitem(sys.modules, "chardet", None)
    dataset = ld.LocalDataset()
    assert [dataset._detect_encoding(b"abc") for _ in range(2)] == [("utf-8", 0.0)] * 2
    assert [r.getMessage() for r in core_logs.records].count("Can't detect encoding") == 2


def test_a_failing_logger_does_not_stop_the_answer(monkeypatch):
    class BrokenLogger:
        def info(self, message):
            raise RuntimeError("handler down")

    monkeypatch.setattr(ld.LocalDataset, "logger", BrokenLogger())
    monkeypatch.setitem(sys.modules, "chardet", None)
    assert ld.LocalDataset()._detect_encoding(b"abc") == ("utf-8", 0.0)


def test_wrong_argument_counts_are_refused():
    dataset = ld.LocalDataset()
    with pytest.raises(TypeError):
        dataset._detect_encoding()
    with pytest.raises(TypeError):
        dataset._detect_encoding(b"a", b"b", b"c")


def test_the_detector_library_is_loaded_at_the_first_detection(run_python):
    run_python("""
        import sys
        from norvanecore import local_dataset as ld
        assert "chardet" not in sys.modules
        encoding, confidence = ld.LocalDataset()._detect_encoding("caf\\u00e9 au lait\\n".encode("utf-8") * 50)
        assert "chardet" in sys.modules
        assert isinstance(encoding, str) and encoding and 0.0 < confidence <= 1.0
    """).check()


def test_an_interrupt_is_not_taken_for_a_failed_detection(detector, monkeypatch):
    def interrupted(self, block):
        raise KeyboardInterrupt

    monkeypatch.setattr(detector, "feed", interrupted)
    with pytest.raises(KeyboardInterrupt):
        ld.LocalDataset()._detect_encoding(b"abc")
