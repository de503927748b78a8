"""Stand-in for the platform's ``util`` module.

Holds only the operations that the compiled modules of this package call.
"""

from __future__ import annotations

import datetime as _dt
import inspect as _inspect
import keyword as _keyword
import re as _re
import time as _time
import unicodedata as _unicodedata


class ObjectMetaTextUtil:
    """Object-storage keys as prefix and name."""

    @staticmethod
    def split_to_prefix_and_name(key: str) -> tuple[str, str]:
        """Split an object-storage key at its last "/": ("in/", "a.csv") for "in/a.csv"."""
        cut = key.rfind("/") + 1
        return key[:cut], key[cut:]

    @staticmethod
    def get_extension(path: str):
        """The ending of the path's last name from its last dot, dot included (".csv"), as written; None
        when the name has no such ending (no dot, or only a leading one as in ".bashrc")."""
        import os

        return os.path.splitext(path)[1] or None

    @staticmethod
    def convert_s3_arn_to_s3_uri(arn: str) -> str:
        """The S3 URI of an object's or bucket's S3 ARN: "s3://b/k" for "arn:aws:s3:::b/k" (any AWS
        partition). ValueError for a text that is no S3 ARN."""
        found = _re.fullmatch(r"arn:aws[a-z-]*:s3:::(.+)", arn, _re.DOTALL)
        if found is None:
            raise ValueError(f"Not an S3 ARN: {arn!r}")
        return "s3://" + found.group(1)

    @staticmethod
    def get_profile_name_from_arn(arn: str) -> str:
        """The name of an instance profile from its ARN: the last path segment
        ("web" for "arn:aws:iam::123456789012:instance-profile/team/web")."""
        return arn.rsplit("/", 1)[-1]


class CoreTextUtil:
    """Small text look-ups."""

    @staticmethod
    def get_last_index_of(text: str, search: str):
        """The position of the last occurrence of `search` in `text`, or None when there is none."""
        position = text.rfind(search)
        return None if position < 0 else position


class NumberFormatUtil:
    """Numbers written for people."""

    @staticmethod
    def rows_to_text(rows: int, estimated: bool = False, long_text: bool = False) -> str:
        """A row count for people: 950, 25K, 1.5M (25 thousand, 1.5 million in the long form)."""
        text = str(rows)
        for limit, short, word in ((10**9, "B", " billion"), (10**6, "M", " million"), (10**3, "K", " thousand")):
            if abs(rows) >= limit:
                text = f"{rows / limit:.1f}".rstrip("0").rstrip(".") + (word if long_text else short)
                break
        return ("~" if estimated else "") + text


class NVXDateUtil:
    """Reading stored date values."""

    @staticmethod
    def parse(value):
        """A date-time for a stored date value, or None when it cannot be read."""
        if isinstance(value, _dt.datetime):
            return value
        if value is None:
            return None
        try:
            from dateutil import parser as _parser

            return _parser.parse(str(value))
        except (ValueError, OverflowError, TypeError):
            return None


class FilePathUtil:
    """Checks on file paths."""

    @staticmethod
    def has_extension(path: str) -> bool:
        """True when the path's base name carries an extension ("a.csv"; not "a" nor ".env")."""
        import os

        return os.path.splitext(os.path.basename(path))[1] != ""


class OSHelper:
    """Facts about the operating system, and hiding a file on Windows."""

    @staticmethod
    def is_windows() -> bool:
        """True on Windows."""
        import os

        return os.name == "nt"

    @staticmethod
    def is_mac() -> bool:
        """True on macOS."""
        import sys

        return sys.platform == "darwin"

    @staticmethod
    def get_windows_build() -> int:
        """The running Windows' build number (19045, 22631, ...); Windows only."""
        import sys

        return sys.getwindowsversion().build

    @staticmethod
    def make_windows_file_hidden(path: str) -> None:
        """Mark a file or folder hidden (Windows only; elsewhere nothing happens)."""
        import os

        if os.name != "nt":
            return
        import ctypes

        file_attribute_hidden = 0x02
        ctypes.windll.kernel32.SetFileAttributesW(str(path), file_attribute_hidden)


class CodeMetaUtil:
    """Reading the functions Python code defines."""

    @staticmethod
    def get_last_function(code: str):
        """The syntax-tree record of the last function defined at the top level of the code, or None.

        The code is parsed, never run.
        """
        import ast

        last = None
        for node in ast.parse(code).body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                last = node
        return last

    @staticmethod
    def is_worker_required(code: str, function_name: str) -> bool:
        """True when the named top-level function carries the decorator ``worker_required``."""
        import ast

        for node in ast.parse(code).body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == function_name:
                for decorator in node.decorator_list:
                    if isinstance(decorator, ast.Call):
                        decorator = decorator.func
                    name = decorator.attr if isinstance(decorator, ast.Attribute) else getattr(decorator, "id", None)
                    if name == "worker_required":
                        return True
        return False

    @staticmethod
    def get_last_function_name(code: str):
        """The name of the last function defined at the top level of the code, or None."""
        import ast

        name = None
        for node in ast.parse(code).body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                name = node.name
        return name

    # The snippet reader hands over the parsed module and the primary function's
    # name; the stand-in reads nothing more from the tree than it needs.
    @staticmethod
    def is_worker_required_parsed(tree, function_name: str) -> bool:
        """Whether the snippet must run on a worker; the stand-in knows no such snippet."""
        return False

    @staticmethod
    def get_supported_engines_parsed(tree, function_name: str):
        """The engines the snippet supports, or None when it names none (the stand-in's answer)."""
        return None


class SQLUtil:
    """Preparing SQL that runs on a data frame."""

    @staticmethod
    def prepare_sql_table_name(sql: str, table_name: str) -> str:
        """The query with every reference to ``table_name`` made ``table__4__sql``.

        A reference is the whole bare identifier (not one qualified by a name
        before it, such as ``schema.sales``) or the double-quoted one. String
        literals, comments and other identifiers are copied as they are: with
        the table ``t``, a column ``total`` and the text ``'t'`` stay.
        """
        import re

        out = []
        i, n = 0, len(sql)
        last = ""  # the last character outside blanks, to tell qualified names
        escapes = False  # the literal that follows is an E'...' one, where a backslash escapes
        while i < n:
            c = sql[i]
            dollar = re.compile(r"\$(?:[^\W\d]\w*)?\$").match(sql, i) if c == "$" else None
            if c == "'":  # a string literal; '' is a quote inside it
                j = i + 1
                while j < n:
                    if escapes and sql[j] == "\\":
                        j += 2
                        continue
                    if sql[j] == "'":
                        if j + 1 < n and sql[j + 1] == "'":
                            j += 2
                            continue
                        break
                    j += 1
                out.append(sql[i : j + 1])
                i, last, escapes = j + 1, "'", False
            elif dollar:  # $$...$$ or $tag$...$tag$: copied up to the same delimiter
                j = sql.find(dollar.group(), dollar.end())
                j = n if j < 0 else j + len(dollar.group())
                out.append(sql[i:j])
                i, last = j, "'"
            elif sql.startswith("--", i):
                j = sql.find("\n", i)
                j = n if j < 0 else j
                out.append(sql[i:j])
                i = j
            elif sql.startswith("/*", i):  # block comments nest
                j, depth = i + 2, 1
                while j < n and depth:
                    if sql.startswith("/*", j):
                        j, depth = j + 2, depth + 1
                    elif sql.startswith("*/", j):
                        j, depth = j + 2, depth - 1
                    else:
                        j += 1
                out.append(sql[i:j])
                i = j
            elif c == '"':  # a quoted identifier; "" is a quote inside it
                j = i + 1
                while j < n:
                    if sql[j] == '"':
                        if j + 1 < n and sql[j + 1] == '"':
                            j += 2
                            continue
                        break
                    j += 1
                quoted = sql[i : j + 1]
                inside = quoted[1:-1].replace('""', '"')
                out.append("table__4__sql" if inside == table_name and last != "." and j < n else quoted)
                i, last = j + 1, '"'
            elif c.isalnum() or c == "_":
                j = i
                while j < n and (sql[j].isalnum() or sql[j] in "_$"):
                    j += 1
                word = sql[i:j]
                escapes = word in ("E", "e") and sql.startswith("'", j)
                # a word that starts with a digit is a number, never a name (the table 5 keeps LIMIT 5)
                name = not word[0].isdigit() and not escapes
                out.append("table__4__sql" if name and word == table_name and last != "." else word)
                i, last = j, word[-1]
            else:
                out.append(c)
                if not c.isspace():
                    last = c
                i += 1
        return "".join(out)


class NVXTimer:
    """A stopwatch: started when made, restarted by start()."""

    def __init__(self):
        self._start = _time.monotonic()

    def start(self) -> None:
        """Start timing again from now."""
        self._start = _time.monotonic()

    def seconds_passed(self) -> float:
        """The seconds since the last start, rounded to two decimals."""
        return round(_time.monotonic() - self._start, 2)


class PythonModuleNameValidator:
    """Names usable for generated code modules."""

    @staticmethod
    def get_clean_module_name(name, default_name: str = "module") -> str:
        """A name usable for a generated code module: lower-case ASCII letters (accents dropped), digits and
        "_" only (other characters become "_", runs of them one), never starting with a digit nor a keyword;
        default_name when nothing usable is left."""
        plain = "".join(c for c in _unicodedata.normalize("NFKD", str(name or "")) if not _unicodedata.combining(c))
        clean = _re.sub(r"[^0-9a-z_]+", "_", plain.strip().lower()).strip("_")
        if not clean:
            return default_name
        if clean[0].isdigit():
            clean = "_" + clean
        if _keyword.iskeyword(clean):
            clean += "_"
        return clean


# A field or key named so holds a secret: a password, a token, a secret or private key, an API key,
# credentials, a key file's PEM text. Only text and containers under such a name count: numbers and flags so named (max_tokens,
# has_extra_secret) hold none.
_SECRET_NAME = _re.compile(
    r"passw(?:or)?d|token|secret|api_?key|private_?key|credential|(?:^|_)pem(?:_|$)", _re.IGNORECASE
)


class SecretText:
    """How records show what they hold: "***" for the value of every field (or key, at any depth of a
    dictionary or list it holds) named as a secret, everything else as it is. The values themselves, the
    dumps and the JSON sent to peers stay whole."""

    MASK = "***"

    @staticmethod
    def is_secret(name, value) -> bool:
        """True when a field named `name` is shown as "***": a name of a secret, and a value that is set and
        is no bool or number."""
        return (
            isinstance(name, str)
            and _SECRET_NAME.search(name) is not None
            and value is not None
            and not isinstance(value, (bool, int, float))
        )

    @staticmethod
    def shown(name, value, _depth: int = 0):
        """The value as a record's text form shows it under `name`."""
        if SecretText.is_secret(name, value):
            return SecretText.MASK
        if _depth > 32:  # deeper than any configuration: shown as its kind only
            return f"<{type(value).__name__}>"
        if isinstance(value, dict):
            return {k: SecretText.shown(k, v, _depth + 1) for k, v in value.items()}
        if isinstance(value, (list, tuple)):
            return (
                type(value)(SecretText.shown(None, v, _depth + 1) for v in value)
                if type(value) in (list, tuple)
                else [SecretText.shown(None, v, _depth + 1) for v in value]
            )
        return value

    @staticmethod
    def repr_args(args):
        """(name, value) pairs with the secrets among the values shown as "***"."""
        return [(name, SecretText.shown(name, value)) for name, value in args]

    @staticmethod
    def record_repr_args(record):
        """``__repr_args__`` of a pydantic record that may hold secrets (``__repr_args__ =
        SecretText.record_repr_args`` in its class): pydantic's own pairs, which its repr, str and f-strings
        show, with the secrets as "***"."""
        from pydantic import BaseModel

        return SecretText.repr_args(BaseModel.__repr_args__(record))


class UnauthorizedError(Exception):
    """The caller holds no credentials the service accepts; built with one message text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class SSOError(Exception):
    """A single-sign-on login that cannot give credentials; built from the caught error."""

    # The exception types' own constructor shows inspect no signature.
    __signature__ = _inspect.Signature([_inspect.Parameter("args", _inspect.Parameter.VAR_POSITIONAL)])


class JsonLoader:
    """Reading JSON given as text or as a file path."""

    @staticmethod
    def load_json(value):
        """The parsed value of JSON text, or of the JSON file whose path the text is ("~" is the user's home);
        a value that is not text (a dict already parsed) is returned as it is. ValueError when the text is
        neither; the message never repeats the text, which may hold a connection's secrets."""
        import json
        import os

        if isinstance(value, os.PathLike):
            # A path object always names a file, even one whose name reads as JSON ("1", "null").
            path = os.path.expanduser(os.fspath(value))
        elif not isinstance(value, str):
            return value
        else:
            try:
                return json.loads(value)
            except json.JSONDecodeError as e:
                path = os.path.expanduser(value.strip())
                if not (path and os.path.isfile(path)):
                    raise ValueError(
                        f"Neither JSON text nor the path of a JSON file ({e.msg} at line {e.lineno} column {e.colno})"
                    ) from None
        with open(path, encoding="utf-8") as f:
            try:
                return json.load(f)
            except json.JSONDecodeError as e:
                raise ValueError(
                    f"The file {path} holds no JSON ({e.msg} at line {e.lineno} column {e.colno})"
                ) from None


class NvxList(list):
    """A list whose copies are of its own kind. `read_only` is a flag its holder sets on a list it hands
    out; it refuses nothing (the holder itself sorts its flagged lists again), and a copy starts unflagged."""

    read_only = False

    def copy(self):
        return type(self)(self)

    def __copy__(self):
        return type(self)(self)


class BrowserHelper:
    """Opening addresses in the user's browser."""

    @staticmethod
    def smart_open(url) -> bool:
        """Opens the address in a new tab of the user's browser; False when no browser could be started."""
        import webbrowser

        return webbrowser.open(str(url), new=2)


class LocalProcessHelper:
    """Probing a local port and ending local processes (Linux: processes are read from /proc)."""

    # How long a process is given to end on SIGTERM before it is sent SIGKILL.
    TERMINATE_GRACE_SEC = 5.0

    @staticmethod
    def test_local_http_connection(port) -> bool:
        """True when something answers HTTP (any status) on 127.0.0.1:port; False when nothing listens there,
        the answer is not HTTP or none comes within 3 seconds."""
        import http.client

        connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=3)
        try:
            connection.request("GET", "/")
            connection.getresponse()
            return True
        except (OSError, http.client.HTTPException):
            return False
        finally:
            connection.close()

    @staticmethod
    def kill_apps_run_with_command(run_command: str) -> list:
        """Ends every process (other than this one) started with run_command: its command line, the arguments
        joined by blanks, is run_command or begins with it and a blank. A process that merely mentions the
        command (an editor, a search, a shell script) is left alone, as are processes of other users that may
        not be signalled. Returns the ids of the processes ended."""
        import os

        if not run_command:
            raise ValueError("run_command must be a non-empty text")
        own = os.getpid()
        pids = [
            pid
            for pid, line in LocalProcessHelper._command_lines()
            if pid != own and (line == run_command or line.startswith(run_command + " "))
        ]
        return LocalProcessHelper._end(
            pids, lambda: [p for p in pids if LocalProcessHelper._alive(p)], lambda pid, sig: os.kill(pid, sig)
        )

    @staticmethod
    def kill_app_group(pid) -> None:
        """Ends the process group of the process pid: SIGTERM, then SIGKILL for what is left after the grace
        period. Nothing happens when the process no longer exists; the caller's own group is refused."""
        import os

        try:
            group = os.getpgid(int(pid))
        except ProcessLookupError:
            return
        if group == os.getpgrp():
            raise ValueError(f"Process {pid} belongs to the caller's own process group; it is not ended")
        LocalProcessHelper._end(
            [group],
            lambda: [group] if LocalProcessHelper._group_members(group) else [],
            lambda g, sig: os.killpg(g, sig),
        )

    @staticmethod
    def _end(targets, left, send) -> list:
        """SIGTERM to each target, a wait of up to TERMINATE_GRACE_SEC while left() still names some, then
        SIGKILL to those."""
        import signal

        def signal_all(names, sig):
            for name in names:
                try:
                    send(name, sig)
                except (ProcessLookupError, PermissionError):
                    pass

        signal_all(targets, signal.SIGTERM)
        deadline = _time.monotonic() + LocalProcessHelper.TERMINATE_GRACE_SEC
        while left() and _time.monotonic() < deadline:
            _time.sleep(0.05)
        signal_all(left(), signal.SIGKILL)
        return list(targets)

    @staticmethod
    def _stat(pid):
        """(state, process group) of a process from /proc/<pid>/stat, or None when it is gone."""
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                # The command name in parentheses may hold blanks and parentheses: read after the last ")".
                fields = f.read().rsplit(b")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return None
        return fields[0].decode(), int(fields[2])

    @staticmethod
    def _alive(pid) -> bool:
        """A process that exists and has not ended (a zombie, ended but not yet reaped, counts as ended)."""
        stat = LocalProcessHelper._stat(pid)
        return stat is not None and stat[0] not in ("Z", "X")

    @staticmethod
    def _pids():
        import os

        return [int(name) for name in os.listdir("/proc") if name.isdigit()]

    @staticmethod
    def _group_members(group) -> list:
        members = []
        for pid in LocalProcessHelper._pids():
            stat = LocalProcessHelper._stat(pid)
            if stat is not None and stat[1] == group and stat[0] not in ("Z", "X"):
                members.append(pid)
        return members

    @staticmethod
    def _command_lines():
        """(pid, command line) of every process whose command line can be read; arguments joined by blanks,
        bytes that are not UTF-8 decoded as os decodes them."""
        import os

        for pid in LocalProcessHelper._pids():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    raw = f.read()
            except OSError:
                continue
            if raw:
                yield pid, " ".join(os.fsdecode(arg) for arg in raw.rstrip(b"\0").split(b"\0"))
