"""The worksheet file: its members byte for byte, its reader's modes and failures, how a save replaces the target,
and the read statistics of its present data."""

import base64
import datetime as dt
import io
import os
import random
import signal
import sys
import zipfile
import zlib

import pandas as pd
import pytest

from norvanecore import local_dataset as ld

WsFile = ld.WsFile


def _save(path, doc="{}", original=None, present=None):
    WsFile.save_ws_file(
        str(path),
        doc,
        None if original is None else io.StringIO(original),
        None if present is None else io.StringIO(present),
    )


def _hand_made(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return str(path)


def _twice(data: bytes) -> bytes:
    return base64.b64encode(base64.b64encode(data))


@pytest.mark.parametrize(
    "doc, original, present",
    [
        ("{}", None, None),
        ('{"name": "Umsätze ✓", "n": [1, 2]}', "a,b\n1,2\n", None),
        ("[1]", None, "x\n\udc80"[:2]),
        ('{"k": "v"}', "", "h\r\n1\r\n"),
    ],
)
def test_members_byte_for_byte(tmp_path, doc, original, present):
    path = tmp_path / "w.nvx"
    _save(path, doc, original, present)
    expected = [("core_version", b"24.8.0"), ("meta_data", _twice(doc.encode()))]
    if original is not None:
        expected.append(("original_data.csv", original.encode()))
    if present is not None:
        expected.append(("present_data.csv", present.encode()))
    with zipfile.ZipFile(path) as z:
        assert z.comment == b""
        infos = z.infolist()
        assert [(i.filename, z.read(i)) for i in infos] == expected
        for info, (_, data) in zip(infos, expected):
            assert info.compress_type == zipfile.ZIP_DEFLATED and info.flag_bits & 1 == 0
            packer = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
            assert info.compress_size == len(packer.compress(data) + packer.flush())
    # 4·⌈4·⌈n/3⌉/3⌉ bytes for a document of n bytes: "{}" takes 8.
    assert len(expected[1][1]) == 4 * -(-4 * -(-len(doc.encode()) // 3) // 3)


def test_round_trip_in_full_and_preview_mode(tmp_path):
    path = tmp_path / "w.nvx"
    _save(path, '{"a": [1, {"b": null}]}', "o,p\n1,2\n", "q\n3\n")
    full = WsFile.read_ws_file(str(path))
    assert full.saving_core_version == "24.8.0" and full.ws_data_dict == {"a": [1, {"b": None}]}
    assert (full.original_data_bytes_io.read(), full.original_data_size) == (b"o,p\n1,2\n", 8)
    assert (full.present_data_bytes_io.read(), full.present_data_size) == (b"q\n3\n", 4)
    preview = WsFile.read_ws_file(str(path), preview_only=1)
    assert (preview.original_data_bytes_io.read(), preview.original_data_size) == (b"", 0)
    assert (preview.present_data_bytes_io.read(), preview.present_data_size) == (b"q\n3\n", 4)


@pytest.mark.parametrize(
    "original, present, preview, expected",
    [
        (None, None, False, (None, 0, None, 0)),
        (None, None, True, (b"", 0, None, 0)),  # preview mode: an empty original stream, never None
        ("", "", False, (b"", 0, b"", 0)),  # a given empty buffer is an empty member
        ("abc", None, True, (b"", 0, None, 0)),
    ],
)
def test_data_members(tmp_path, original, present, preview, expected):
    _save(tmp_path / "w.nvx", "{}", original, present)
    ws = WsFile.read_ws_file(str(tmp_path / "w.nvx"), preview)
    got = (ws.original_data_bytes_io, ws.original_data_size, ws.present_data_bytes_io, ws.present_data_size)
    assert tuple(s.getvalue() if isinstance(s, io.BytesIO) else s for s in got) == expected
    assert ws.ws_data_dict == {}


def test_preview_mode_never_decompresses_the_original_data(tmp_path, monkeypatch):
    path = _hand_made(
        tmp_path / "w.nvx",
        [("core_version", "1"), ("meta_data", _twice(b"{}")), ("original_data.csv", "o"), ("extra", "e")],
    )
    read = []
    real = zipfile.ZipFile.open

    def opened(self, name, *a, **k):
        read.append(getattr(name, "filename", name))
        return real(self, name, *a, **k)

    monkeypatch.setattr(zipfile.ZipFile, "open", opened)
    ws = WsFile.read_ws_file(path, preview_only=True)
    assert read == ["core_version", "meta_data", "extra"] and ws.saving_core_version == "1"


NEWER = (
    "File was saved with a newer version 24.10.0 and you have 24.8.0\n\n"
    "Please upgrade Norvane Bench and try opening the file again."
)


def _reinstall(version):
    return (
        f"Could not load worksheet metadata. File was saved with version:{version}\n\n"
        "Please consider upgrading or re-installing Norvane Bench."
    )


@pytest.mark.parametrize(
    "members, error, message",
    [
        (
            [("core_version", "24.8.0")],
            SystemError,
            "Could not find worksheet meta_data. File was saved with version:24.8.0",
        ),
        ([], SystemError, "Could not find worksheet meta_data. File was saved with version:None"),
        (
            [("core_version", "24.10.0"), ("meta_data", "")],
            SystemError,
            "Could not find worksheet metadata. File was saved with version:24.10.0",
        ),
        (
            [("core_version", b"\xff"), ("meta_data", "")],
            SystemError,
            "Could not find worksheet metadata. File was saved with version:None",
        ),
        ([("core_version", "24.10.0"), ("meta_data", "abc")], SystemError, NEWER),
        ([("core_version", "24.8.0"), ("meta_data", "abc")], SystemError, _reinstall("24.8.0")),
        ([("core_version", "24.7.9"), ("meta_data", "abc")], SystemError, _reinstall("24.7.9")),
        ([("core_version", "not a version"), ("meta_data", "abc")], SystemError, _reinstall("not a version")),
        ([("meta_data", "abc")], SystemError, _reinstall("None")),
        # The second decoding fails, and the first gives bytes that are not UTF-8.
        ([("core_version", "24.10.0"), ("meta_data", base64.b64encode(b"abc"))], SystemError, NEWER),
        ([("core_version", "24.8.0"), ("meta_data", base64.b64encode(b"\xff\xfe"))], SystemError, _reinstall("24.8.0")),
        ([("core_version", "24.10.0"), ("meta_data", b"\xff")], UnicodeDecodeError, None),
        ([("core_version", "24.10.0"), ("meta_data", _twice(b"{not json"))], ValueError, "Expecting property name"),
    ],
)
def test_read_failures(tmp_path, members, error, message):
    path = _hand_made(tmp_path / "w.nvx", members)
    with pytest.raises(error) as e:
        WsFile.read_ws_file(path)
    if message is not None and error is SystemError:
        assert str(e.value) == message
    elif message is not None:
        assert message in str(e.value)
    if message in (NEWER,) or (message or "").startswith("Could not load"):
        assert isinstance(e.value.__cause__, (ValueError, UnicodeDecodeError))


def test_read_of_what_is_no_worksheet_file(tmp_path):
    (tmp_path / "x.nvx").write_bytes(b"plain text")
    with pytest.raises(zipfile.BadZipFile):
        WsFile.read_ws_file(str(tmp_path / "x.nvx"))
    with pytest.raises(FileNotFoundError):
        WsFile.read_ws_file(str(tmp_path / "none.nvx"))


def test_a_document_from_another_version_reads_without_a_version_test(tmp_path):
    path = _hand_made(tmp_path / "w.nvx", [("meta_data", _twice(b'{"v": 1}')), ("core_version", "99.0")])
    ws = WsFile.read_ws_file(path)
    assert (ws.saving_core_version, ws.ws_data_dict) == ("99.0", {"v": 1})


def _mode(path):
    return os.stat(path).st_mode & 0o7777


def test_save_creates_the_folder_chain_and_owner_only_files(tmp_path):
    old = os.umask(0)
    try:
        _save(tmp_path / "a" / "b" / "w.nvx")
    finally:
        os.umask(old)
    assert _mode(tmp_path / "a" / "b" / "w.nvx") == 0o600
    assert os.listdir(tmp_path / "a" / "b") == ["w.nvx"]


def test_a_replaced_file_keeps_its_permission_bits(tmp_path):
    path = tmp_path / "w.nvx"
    _save(path, '{"v": 1}')
    os.chmod(path, 0o640)
    _save(path, '{"v": 2}')
    assert _mode(path) == 0o640 and WsFile.read_ws_file(str(path)).ws_data_dict == {"v": 2}


def test_a_name_without_folder_is_saved_in_the_working_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    _save("w.nvx", '{"here": true}')
    assert WsFile.read_ws_file(str(tmp_path / "w.nvx")).ws_data_dict == {"here": True}


@pytest.mark.parametrize("stale", ["file", "link"])
def test_a_stale_temporary_file_is_removed_never_written_through(tmp_path, stale, monkeypatch):
    target, temp, victim = tmp_path / "w.nvx", tmp_path / "w.nvx.temp", tmp_path / "victim"
    _save(target, '{"v": 2}')
    victim.write_text("untouched")
    if stale == "file":
        temp.write_text("half a save")
    else:
        os.symlink(victim, temp)
    removed = []
    for name in ("remove", "unlink"):
        monkeypatch.setattr(
            os, name, lambda p, *a, _real=getattr(os, name), **k: removed.append(p) or _real(p, *a, **k)
        )
    _save(target, '{"v": 3}')
    # Only the temporary file is removed: the target is replaced by the rename, never deleted first.
    assert removed == [str(temp)]
    assert WsFile.read_ws_file(str(target)).ws_data_dict == {"v": 3}
    assert sorted(os.listdir(tmp_path)) == ["victim", "w.nvx"]
    assert victim.read_text() == "untouched" and _mode(target) == 0o600


def test_a_failed_rename_leaves_the_target_and_the_complete_temporary_file(tmp_path):
    target = tmp_path / "w.nvx"
    (target / "inside").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        _save(target, '{"v": 4}')
    assert os.listdir(target) == ["inside"]
    assert WsFile.read_ws_file(str(target) + ".temp").ws_data_dict == {"v": 4}


class _BytearrayBuffer(io.BytesIO):
    def getvalue(self):
        return bytearray(super().getvalue())


def test_the_archive_is_written_from_whatever_bytes_like_value_the_buffer_gives(tmp_path, monkeypatch):
    monkeypatch.setattr(ld, "BytesIO", _BytearrayBuffer)
    _save(tmp_path / "w.nvx", '{"v": 5}', present="p\n1\n")
    monkeypatch.undo()
    ws = WsFile.read_ws_file(str(tmp_path / "w.nvx"))
    assert ws.ws_data_dict == {"v": 5} and ws.present_data_bytes_io.read() == b"p\n1\n"


class _Unreadable(io.StringIO):
    def read(self, *a):
        raise OSError("buffer gone")


@pytest.mark.parametrize(
    "original, present, error",
    [
        (_Unreadable("x"), None, OSError),
        (None, io.StringIO("lone \udc80"), UnicodeEncodeError),
    ],
)
def test_a_failed_save_leaves_the_disk_unchanged(tmp_path, original, present, error):
    path = tmp_path / "w.nvx"
    _save(path, '{"v": 1}')
    with pytest.raises(error):
        WsFile.save_ws_file(str(path), '{"v": 2}', original, present)
    assert os.listdir(tmp_path) == ["w.nvx"] and WsFile.read_ws_file(str(path)).ws_data_dict == {"v": 1}


_SAVER = """
import io, sys
from norvanecore.local_dataset import WsFile
body = "c1,c2\\n" + "1234567,abcdefg\\n" * 60000
n = 0
while True:
    n += 1
    WsFile.save_ws_file(path, '{"n": %d}' % n, io.StringIO(body), io.StringIO(body[:n * 16]))
    if n == 1:
        ready.set()
"""


def test_a_save_killed_at_any_moment_leaves_the_target_whole(tmp_path):
    import multiprocessing

    # Children fork from a server that has loaded the package once, so twenty of them start quickly.
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["norvanecore.local_dataset"])
    path = tmp_path / "w.nvx"
    _save(path, '{"n": 0}')
    body = b"c1,c2\n" + b"1234567,abcdefg\n" * 60000
    rng = random.Random(20)
    # Twenty kills at least; on a loaded machine the first twenty may all land between saves, so it goes on
    # (within a bound) until one has caught a save in the middle, which is the case the test is for.
    kills = caught_mid_save = 0
    while kills < 20 or (not caught_mid_save and kills < 200):
        kills += 1
        ready = context.Event()
        child = context.Process(target=exec, args=(_SAVER, {"path": str(path), "ready": ready}))
        child.start()
        assert ready.wait(timeout=60)
        child.join(timeout=rng.uniform(0.0, 0.3))
        os.kill(child.pid, signal.SIGKILL)
        child.join()
        assert child.exitcode == -signal.SIGKILL
        caught_mid_save += os.path.exists(str(path) + ".temp")
        ws = WsFile.read_ws_file(str(path))
        n = ws.ws_data_dict["n"]
        assert n >= 1 and ws.original_data_bytes_io.read() == body
        assert ws.present_data_bytes_io.read() == body[: n * 16]
    assert caught_mid_save > 0


_RACER = """
import io
from norvanecore.local_dataset import WsFile
body = "c1,c2\\n" + "1234567,abcdefg\\n" * 20000

def save(writer, i):
    WsFile.save_ws_file("w.nvx", '{"w": %d, "i": %d}' % (writer, i), io.StringIO(body), io.StringIO(body[:i * 16]))
"""


def test_two_processes_saving_one_file_take_turns(tmp_path):
    from save_race import race

    rounds = 100
    _save(tmp_path / "w.nvx", '{"w": -1}')
    # Every save succeeds (none takes the other's file in progress for a dead save's leftover), and the file
    # left is one writer's last save, whole.
    assert race(_RACER, tmp_path, rounds=rounds) == [[], []]
    ws = WsFile.read_ws_file(str(tmp_path / "w.nvx"))
    assert ws.ws_data_dict["i"] == rounds - 1 and ws.present_data_size == (rounds - 1) * 16
    assert sorted(os.listdir(tmp_path)) == ["w.nvx"]


# Read statistics of the present data.


def _stats(path):
    return ld.LocalDataset()._get_ws_file_read_stats(str(path))


def test_stats_without_present_data(tmp_path):
    _save(tmp_path / "w.nvx", "{}", "a\n1\n")
    stats = _stats(tmp_path / "w.nvx")
    assert vars(stats) == {
        "file_size": 0,
        "estimated_rows": 0,
        "estimated_sec_to_process_1_mb": 0,
        "encoding": "utf-8",
        "encoding_confidence": 0.0,
        "preview_text": "",
        "preview_df": None,
    }
    assert type(stats.estimated_sec_to_process_1_mb) is int


def test_stats_of_an_empty_present_member_fail_in_the_preview_parse(tmp_path):
    _save(tmp_path / "w.nvx", "{}", None, "")
    with pytest.raises(pd.errors.EmptyDataError):
        _stats(tmp_path / "w.nvx")


@pytest.mark.parametrize(
    "present, rows",
    [
        ("h\n1\n2\n3\n", 3),
        ("h\n1\n2\n3", 2),
        ("h\n1", 1),
        ("h", 10),
        ("h\r\n1\r\n2\r\n", 2),
        ("h\r1\r2\r", 10),
        ("h\n" + "x" * 102400 + "\n1\n", 1),  # only the first 102,400 bytes are scanned: one line feed
        ("h" * 102401 + "\n1\n2\n", 10),
    ],
)
def test_estimated_rows(tmp_path, present, rows):
    _save(tmp_path / "w.nvx", "{}", "o\n" * 1000, present)
    stats = _stats(tmp_path / "w.nvx")
    assert (stats.file_size, stats.estimated_rows) == (len(present), rows)
    assert type(stats.estimated_sec_to_process_1_mb) is float


def test_estimate_over_a_large_present_data_and_its_preview(tmp_path):
    block = ("v" * 50 + "\n") * 2000 + "w" * 400  # 102,400 bytes holding 2,000 line feeds
    present = "v" * 50 + "\n" + block[51:] + ("y,z\n" * 300000)[: 1_000_000 - len(block)]
    assert len(present) == 1_000_000 and present[:102400].count("\n") == 2000
    _save(tmp_path / "w.nvx", "{}", None, present)
    stats = _stats(tmp_path / "w.nvx")
    assert (stats.file_size, stats.estimated_rows) == (1_000_000, 19530)
    assert stats.file_size != os.path.getsize(tmp_path / "w.nvx")
    assert list(stats.preview_df.columns) == ["v" * 50] and len(stats.preview_df) == 500


def test_preview_keeps_500_rows_and_drops_long_lines(tmp_path):
    present = "a,b\n1,2\n3,4,5,6\n" + "7,8\n" * 600
    _save(tmp_path / "w.nvx", "{}", None, present)
    df = _stats(tmp_path / "w.nvx").preview_df
    assert len(df) == 500 and df.iloc[0].tolist() == [1, 2] and df.iloc[1].tolist() == [7, 8]


def test_seconds_per_mib_from_the_timed_block_read(tmp_path, monkeypatch):
    times = iter([dt.datetime(2026, 1, 1, 0, 0, 0), dt.datetime(2026, 1, 1, 0, 0, 0, 500000)])

    class Clock:
        @staticmethod
        def now():
            return next(times)

    monkeypatch.setattr(ld, "datetime", Clock)
    _save(tmp_path / "w.nvx", "{}", None, "a\n" * 1024)
    assert _stats(tmp_path / "w.nvx").estimated_sec_to_process_1_mb == 1048576 * 0.5 / 2048


def test_stats_of_a_file_whose_document_cannot_be_read(tmp_path):
    path = _hand_made(
        tmp_path / "w.nvx", [("core_version", "24.10.0"), ("meta_data", "abc"), ("present_data.csv", "a\n1\n")]
    )
    with pytest.raises(SystemError, match="newer version 24.10.0"):
        _stats(path)


def test_packaging_is_needed_only_for_the_version_test(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "packaging.version", None)
    good = _hand_made(tmp_path / "good.nvx", [("core_version", "24.10.0"), ("meta_data", _twice(b"{}"))])
    assert WsFile.read_ws_file(good).ws_data_dict == {}
    bad = _hand_made(tmp_path / "bad.nvx", [("core_version", "24.10.0"), ("meta_data", "abc")])
    with pytest.raises(ImportError):
        WsFile.read_ws_file(bad)


def test_a_save_waits_for_the_save_in_progress_and_hears_ctrl_c(tmp_path):
    import fcntl
    import subprocess
    import time

    import child_processes

    path = tmp_path / "w.nvx"
    _save(path, '{"v": 1}')
    temp = str(path) + ".temp"
    # A save in progress elsewhere: its temporary file, held.
    holder = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    fcntl.flock(holder, fcntl.LOCK_EX)
    os.write(holder, b"another save's half")
    code = (
        "import io\nfrom norvanecore.local_dataset import WsFile\n"
        "print('ready', flush=True)\n"
        f"WsFile.save_ws_file({str(path)!r}, '{{\"v\": 2}}')\nprint('saved', flush=True)\n"
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("NVX_")}
    try:
        child = child_processes.popen(
            [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
        )
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        assert child.poll() is None  # waiting, not removing the file in progress
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        assert child.returncode != 0 and "KeyboardInterrupt" in err and "saved" not in out
        with open(temp, "rb") as f:
            assert f.read() == b"another save's half"
        assert WsFile.read_ws_file(str(path)).ws_data_dict == {"v": 1}
        # Once the other save has finished (its file renamed away), the next save goes through.
        os.rename(temp, str(tmp_path / "elsewhere"))
    finally:
        os.close(holder)
    _save(path, '{"v": 3}')
    assert WsFile.read_ws_file(str(path)).ws_data_dict == {"v": 3}


_SAVE_LOOP = """
import io
from norvanecore.local_dataset import WsFile
body = "c1,c2\\n" + "1234567,abcdefg\\n" * 60000
print("ready", flush=True)
n = 0
while True:
    n += 1
    WsFile.save_ws_file("w.nvx", '{"n": %d}' % n, io.StringIO(body), io.StringIO(body[:n * 16]))
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_saves_stopped_by_a_signal_leave_the_target_whole_and_the_next_save_clears_the_leftover(tmp_path, sig):
    import subprocess
    import time

    import child_processes

    path = tmp_path / "w.nvx"
    _save(path, '{"n": 0}', "x", "y")
    body = b"c1,c2\n" + b"1234567,abcdefg\n" * 60000
    rng = random.Random(int(sig))
    env = {k: v for k, v in os.environ.items() if not k.startswith("NVX_")}
    for _ in range(8):
        child = child_processes.popen(
            [sys.executable, "-c", _SAVE_LOOP],
            cwd=str(tmp_path),
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        assert child.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.05, 0.4))
        # Python drops a KeyboardInterrupt that lands in a finalizer (a zipfile writer's __del__): Ctrl-C is
        # pressed again, as a user would, until the loop stops.
        for _ in range(20):
            child.send_signal(sig)
            try:
                child.wait(timeout=1)
                break
            except subprocess.TimeoutExpired:
                pass
        child.wait(timeout=30)
        child.stdout.close()
        ws = WsFile.read_ws_file(str(path))
        n = ws.ws_data_dict["n"]
        if n:
            assert ws.original_data_bytes_io.read() == body and ws.present_data_bytes_io.read() == body[: n * 16]
    _save(path, '{"n": -1}')
    assert os.listdir(tmp_path) == ["w.nvx"] and WsFile.read_ws_file(str(path)).ws_data_dict == {"n": -1}
