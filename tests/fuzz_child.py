"""The fuzzing sweep's child: every reader of outside bytes fed deterministic mutations of what the package's own
writers wrote. Run as `python fuzz_child.py <folder> <reader> <seed> <cases>`; before each case it prints the case's
name (so a crash names the case), after each one whose outcome is not allowed a line "FINDING <case>: <outcome>",
and "done" at the end."""

import io
import json
import os
import random
import sys
import types
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zip_surgery as zs  # noqa: E402


def flip(data, rng):
    if not data:
        return b"\x00"
    i = rng.randrange(len(data))
    return data[:i] + bytes([data[i] ^ (1 << rng.randrange(8))]) + data[i + 1 :]


def truncate(data, rng):
    if not data:
        return b"\x00"
    return data[: rng.randrange(len(data))]


def duplicate(data, rng):
    if not data:
        return b"\x00"
    i = rng.randrange(len(data))
    j = min(len(data), i + rng.randrange(1, 64))
    return data[:j] + data[i:j] + data[j:]


def delete(data, rng):
    if not data:
        return b"\x00"
    i = rng.randrange(len(data))
    return data[:i] + data[min(len(data), i + rng.randrange(1, 64)) :]


def invalid_utf8(data, rng):
    i = rng.randrange(len(data) + 1)
    return data[:i] + rng.choice([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\x00"]) + data[i:]


def lone_surrogate(data, rng):
    i = rng.randrange(len(data) + 1)
    return data[:i] + rng.choice([b"\\ud800", b"\\udfff", b"\\ud83d", b"\\u0000"]) + data[i:]


BYTE_MUTATIONS = [flip, truncate, duplicate, delete, invalid_utf8, lone_surrogate]


def huge_size(data, rng):
    listed = zs.members(data)
    return zs.declared_size(data, rng.randrange(len(listed)), rng.choice([0xFFFFFFFF, 0x7FFFFFFF, 0x10000000]))


def odd_name(data, rng):
    listed = zs.members(data)
    k = rng.randrange(len(listed))
    name = listed[k][2]
    new = rng.choice([b"../", b"/", b"\x00", b"\xff", b"C:", b"\\"]) * len(name)
    return zs.rename(data, k, new[: len(name)], rng.choice([["central"], ["local"], ["central", "local"]]))


def hide_member(data, rng):
    return zs.comment_swallows_next(data, rng.randrange(len(zs.members(data)) - 1))


ZIP_MUTATIONS = BYTE_MUTATIONS + [huge_size, odd_name, hide_member]


# ---------------------------------------------------------------------------------------------------------------
# The readers: each gives (seed bytes, mutations, read(path, data) -> outcome or None when allowed).


def worksheet_file(folder):
    from norvanecore.local_dataset import WsFile

    seed = os.path.join(folder, "seed.nvx")
    WsFile.save_ws_file(
        seed,
        json.dumps({"tab_name": "Umsätze ✓", "step_list": []}),
        io.StringIO("a,b\n1,x\n" * 50),
        io.StringIO("a,b\n2,é\n" * 40),
    )
    expected = {}
    for preview in (False, True):
        ws = WsFile.read_ws_file(seed, preview_only=preview)
        expected[preview] = record(ws)

    def read(path, data):
        for preview in (False, True):
            try:
                ws = WsFile.read_ws_file(path, preview_only=preview)
            except zipfile.BadZipFile as e:
                if not str(e).startswith(f"{path} is damaged: "):
                    return f"BadZipFile naming no file: {e}"
                continue
            except ValueError as e:
                # The size limit, or the document's own decoding (the Part's errors).
                if "is refused: " in str(e) or isinstance(e, (UnicodeDecodeError, json.JSONDecodeError)):
                    continue
                return f"{type(e).__name__}: {e}"
            except SystemError as e:
                if "worksheet meta" in str(e) or "saved with" in str(e):
                    continue
                return f"SystemError: {e}"
            except Exception as e:  # noqa: BLE001
                return f"{type(e).__name__}: {e}"
            # A member renamed in both its headers is a member outside the format, which the reader ignores.
            with zipfile.ZipFile(path) as z:
                outside = set(z.namelist()) - {"core_version", "meta_data", "original_data.csv", "present_data.csv"}
            if record(ws) != expected[preview] and not outside:
                return f"read as success with other data (preview={preview}): {record(ws)!r}"
        return None

    with open(seed, "rb") as f:
        return f.read(), ZIP_MUTATIONS, read


def record(ws):
    def data(stream):
        return None if stream is None else stream.getvalue()

    return (
        ws.saving_core_version,
        ws.ws_data_dict,
        data(ws.original_data_bytes_io),
        ws.original_data_size,
        data(ws.present_data_bytes_io),
        ws.present_data_size,
    )


def worker_frames(folder):
    from norvanecore.webs_format import APIFooter

    footer = APIFooter.generate({"OP_RESULT": True, "OP_RESULT_MSG": "ok <)(> \u00e9\ud800"[:14], "NODE_PATH": "/a"})
    seed = b"body \x00\xff bytes" + footer.encode("utf-8", "surrogatepass")

    def read(path, data):
        for message in (data, data.decode("utf-8", "surrogateescape")):
            try:
                found, at = APIFooter.locate(message)
            except (ValueError, SystemError):
                continue
            except Exception as e:  # noqa: BLE001
                return f"{type(e).__name__}: {e}"
            if (found, at) != (None, None) and not (isinstance(at, int) and 0 <= at <= len(message)):
                return f"an index outside the message: {at!r}"
        return None

    return seed, BYTE_MUTATIONS, read


def settings_file(folder):
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    os.environ["HOME"] = home
    from norvanecore.core_settings import CoreSettings

    s = CoreSettings()
    s.cloud_config_list = [{"cloud": "aws", "profile": "keep-me"}]
    s.container__engine = "podman"
    conf = os.path.join(home, ".norvane", "core.conf")
    with open(conf, "rb") as f:
        seed = f.read()

    def read(path, data):
        for name in os.listdir(os.path.dirname(conf)):
            if name != "core.conf" and name != "logs":
                os.remove(os.path.join(os.path.dirname(conf), name))
        with open(conf, "wb") as f:
            f.write(data)
        try:
            CoreSettings()
        except Exception as e:  # noqa: BLE001
            return f"{type(e).__name__}: {e}"
        return None

    return seed, BYTE_MUTATIONS, read


SNIPPET = '''from enum import Enum
class Color(str, Enum):
    RED = "red"
    BLUE = "blue"
def snip(df, color: Color = Color.RED, n: int = 3, names: list = None):
    """Paints the frame.

    :param color: the colour
    :param n: how many
    """
    return df
'''


def snippet_files(folder):
    from norvanecore.snippets_assist import SnippetHelper

    snippets = os.path.join(folder, "snips")
    os.makedirs(snippets, exist_ok=True)

    def read(path, data):
        try:
            SnippetHelper.get_snippet_meta(
                snippet_path=path,
                code_block=data.decode("utf-8", "surrogateescape"),
                system_snippet=False,
                category="Cat",
            )
        except Exception:  # noqa: BLE001  an ordinary error of one snippet is its caller's to report
            pass
        with open(os.path.join(snippets, "snip.py"), "wb") as f:
            f.write(data)
        try:
            # The folder reader reports a bad file and lists the rest: it never raises.
            SnippetHelper.generate_snippets_for_dir(snippet_dir_path=snippets, system_snippet=False, category="Cat")
        except Exception as e:  # noqa: BLE001
            return f"{type(e).__name__}: {e}"
        return None

    return SNIPPET.encode(), BYTE_MUTATIONS, read


def data_files(kind):
    def make(folder):
        import pandas as pd
        from norvanecore.local_dataset import LocalDataset

        df = pd.DataFrame({"id": [1, 2, 3], "t": ["a", "b,c", "Grüße"]})
        seed_path = os.path.join(folder, "seed." + kind)
        if kind == "csv":
            df.to_csv(seed_path, index=False)
        elif kind == "json":
            df.to_json(seed_path)
        else:
            df.to_excel(seed_path, index=False)
        with open(seed_path, "rb") as f:
            seed = f.read()
        settings = types.SimpleNamespace(sampling_method="ALL", sample_size_worker=None, sample_size_app=None)

        def read(path, data):
            target = path + "." + kind
            with open(target, "wb") as f:
                f.write(data)
            try:
                if kind == "csv":
                    LocalDataset().load_csv(target, settings, encoding="utf-8")
                else:
                    LocalDataset.load_non_csv(target)
            except Exception:  # noqa: BLE001  pandas' and openpyxl's own errors reach the caller (the Parts)
                pass
            finally:
                os.remove(target)
            return None

        return seed, ZIP_MUTATIONS if kind == "xlsx" else BYTE_MUTATIONS, read

    return make


READERS = {
    "worksheet_file": worksheet_file,
    "worker_frames": worker_frames,
    "settings_file": settings_file,
    "snippet_files": snippet_files,
    "csv": data_files("csv"),
    "json": data_files("json"),
    "xlsx": data_files("xlsx"),
}


def main():
    folder, reader, seed, cases = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data, mutations, read = READERS[reader](folder)
    rng = random.Random(seed)
    path = os.path.join(folder, "case")
    for i in range(cases):
        mutation = mutations[i % len(mutations)]
        mutated = mutation(data, rng)
        if rng.random() < 0.3:
            mutated = rng.choice(BYTE_MUTATIONS)(mutated or b" ", rng)
        print(f"case {i} {mutation.__name__}", flush=True)
        with open(path, "wb") as f:
            f.write(mutated)
        outcome = read(path, mutated)
        if outcome is not None:
            print(f"FINDING {i} {mutation.__name__}: {outcome}", flush=True)
    print("done", flush=True)


if __name__ == "__main__":
    main()
