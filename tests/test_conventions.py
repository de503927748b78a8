"""The rulebook's rules that a search of the sources can decide, checked on the tree: each failure names the file, the
line and the section of ARCHITECTURE.md whose rule it breaks. A site the rulebook lists under "Deliberate exceptions"
is accepted by the paths or module names that bullet gives in backticks; the rules no search can decide stay prose.
Each check is also run on a planted violation, so a check that finds nothing is shown to be able to find something."""

import ast
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator

import pytest

ROOT = Path(__file__).resolve().parents[1]


# --- reading the tree --------------------------------------------------------------------------------------------


def code_only(text: str) -> str:
    """The text with comments blanked (newlines kept, so line numbers hold); string and character literals stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):  # 1'000 is a digit separator
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i : j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


@dataclass
class Source:
    path: str  # relative to the tree's root, with "/"
    lines: list[str]  # the code, comments blanked

    def matches(self, pattern: str) -> Iterator[tuple[int, re.Match]]:
        for number, line in enumerate(self.lines, 1):
            for m in re.finditer(pattern, line):
                yield number, m


@dataclass
class Tree:
    root: Path
    sources: list[Source]  # every C++ source and header of the support layer and the layers
    modules: dict[str, str]  # module name -> its folder
    exceptions: dict[str, str]  # "Deliberate exceptions" bullet label -> its text

    def accepted(self, label: str, path: str) -> bool:
        """Whether the rulebook's deliberate exceptions of `label` name this file, its folder or its module."""
        for token in re.findall(r"`([^`]+)`", self.exceptions.get(label, "")):
            token = token.strip()
            folder = self.modules.get(token)
            if folder and path.startswith(folder + "/"):
                return True
            if "/" in token and (path == token or (token.endswith("/") and path.startswith(token))):
                return True
        return False


def layers(root: Path) -> list[str]:
    m = re.search(r"^foreach\(layer ([^)]*)\)", (root / "CMakeLists.txt").read_text(), re.M)
    return m.group(1).split() if m else []


def read_tree(root: Path) -> Tree:
    sources, modules = [], {}
    for top in ["support", *layers(root)]:
        for path in sorted((root / top).rglob("*")):
            rel = path.relative_to(root).as_posix()
            if path.suffix in (".cpp", ".hpp"):
                sources.append(Source(rel, code_only(path.read_text()).split("\n")))
            elif path.name == "CMakeLists.txt":
                for name in re.findall(r"nvx_add_module\(\s*(\w+)", path.read_text()):
                    modules[name] = path.parent.relative_to(root).as_posix()
    rulebook = (root / "ARCHITECTURE.md").read_text()
    part = rulebook.split("### Deliberate exceptions", 1)[-1].split("\n## ", 1)[0]
    exceptions = {m.group(1): m.group(2) for m in re.finditer(r"^- ([^:\n]+): (.*(?:\n  .*)*)", part, re.M)}
    return Tree(root, sources, modules, exceptions)


def call_arguments(line: str, start: int) -> list[str] | None:
    """The top-level arguments of the call whose "(" is at `start`, when it closes on the line."""
    depth, args, begin, i = 0, [], start + 1, start
    while i < len(line):
        c = line[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(line[begin:i].strip())
                return [a for a in args if a]
        elif c == "," and depth == 1:
            args.append(line[begin:i].strip())
            begin = i + 1
        elif c == '"':
            while (i := i + 1) < len(line) and line[i] != '"':
                i += line[i] == "\\"
        i += 1
    return None


# --- the rules ---------------------------------------------------------------------------------------------------


@dataclass
class Finding:
    path: str
    line: int
    what: str
    section: str

    def __str__(self):
        return f'{self.path}:{self.line}: {self.what} (ARCHITECTURE.md, "{self.section}")'


@dataclass
class Rule:
    name: str
    section: str
    check: Callable[["Rule", Tree], Iterator[Finding]]

    def findings(self, tree: Tree) -> list[Finding]:
        return list(self.check(self, tree))

    def found(self, source: Source, line: int, what: str) -> Finding:
        return Finding(source.path, line, what, self.section)


def forbidden(pattern: str, what: str, allowed: Callable[[str], bool] = lambda path: False, label: str | None = None):
    """A check that `pattern` occurs nowhere but in the files `allowed` names or `label`'s deliberate exceptions."""

    def check(rule: Rule, tree: Tree) -> Iterator[Finding]:
        for source in tree.sources:
            if allowed(source.path) or (label and tree.accepted(label, source.path)):
                continue
            for number, m in source.matches(pattern):
                yield rule.found(source, number, what.format(m.group(0)))

    return check


def outside_support(path: str) -> bool:
    return path.startswith("support/")


# A C API call that gives a new reference or null on failure: checked at once or handed to `checked`. (The raised
# exception taken is null only when nothing was raised, which is no failure.)
STEAL = re.compile(r"nb::steal(?:<[\w:]+>)?\(\s*(Py(?!Err_GetRaisedException\b)\w+)\s*\(")


def unchecked_steals(rule: Rule, tree: Tree) -> Iterator[Finding]:
    for source in tree.sources:
        for number, line in enumerate(source.lines, 1):
            for m in STEAL.finditer(line):
                before = line[: m.start()]
                # The statement's start, when the formatter broke it before the steal.
                k = number - 2
                while k >= 0 and number - k <= 4 and not re.search(r"[;{}]\s*$|^\s*#", source.lines[k]):
                    before = source.lines[k] + " " + before
                    k -= 1
                if re.search(r"\b(while|if)\s*\(", before):
                    continue  # the condition is the check
                target = re.search(r"([\w.\->\[\]]+)\s*=\s*$", before)
                following = "\n".join(source.lines[number : number + 2])
                if target:
                    name = re.escape(target.group(1))
                    if re.search(
                        rf"!\s*{name}(?!\w)|(?<!\w){name}(\.is_valid\(\)|\s*\?)|\bif\s*\(\s*{name}\s*[)&|]", following
                    ):
                        continue
                yield rule.found(source, number, f"nb::steal({m.group(1)}(...)) without a null check")


# Values whose type the code itself fixes, and the checks that fix it, before a raw item read.
OWN_SEQUENCE = (
    r"PySequence_List|PySequence_Tuple|PySequence_Fast|PyList_New|PyTuple_New|PyTuple_Pack|PyDict_Items|"
    r"PyDict_Keys|PyDict_Values|PyList_GetSlice|PyTuple_GetSlice|nb::make_tuple|nb::list\(|nb::tuple\(|"
    r"text_list|PyObject_Dir"
)
# What a caller's code gives: an attribute read or a call of one, a module global, a call through the C API.
FROM_PYTHON = re.compile(
    r"(checked\()?([\w:]+(\.\w+\(\))?\.attr\(|global\(|import_attr\(|getattr_or\(|"
    r"PyObject_(Call|Vectorcall|GetAttr|GetItem|GetIter)\w*\()"
)
RAW_ITEM = re.compile(r"Py(List|Tuple)_GET_ITEM\(\s*([\w]+)(?:\.ptr\(\))?\s*,")


def function_start(lines: list[str], number: int) -> int:
    """The index of the line that opens the function holding line `number` (1-based): the last line before it that
    starts in the first column and is no closing brace, preprocessor line or blank."""
    for i in range(number - 1, -1, -1):
        text = lines[i]
        if text and not text[0].isspace() and not text.startswith(("}", "#")):
            return i
    return 0


def raw_items_of_unchecked_values(rule: Rule, tree: Tree) -> Iterator[Finding]:
    for source in tree.sources:
        for number, m in source.matches(RAW_ITEM.pattern):
            kind, name = m.group(1), re.escape(m.group(2))
            start = function_start(source.lines, number)
            body = "\n".join(source.lines[start:number])
            if re.search(rf"Py{kind}_Check(?:Exact)?\(\s*{name}\b", body):
                continue
            header = "\n".join(source.lines[start : start + 3]).split("{", 1)[0]
            if re.search(rf"\b{name}\b", header):
                continue  # a parameter: the caller's value, of the type the function takes
            made = list(re.finditer(rf"\b{name}\b[^=\n;(]*=(?!=)\s*([^;]*)", body))
            if not made or re.search(OWN_SEQUENCE, made[-1].group(1)) or not FROM_PYTHON.match(made[-1].group(1)):
                continue  # a value the code made itself, or one its own helper gives
            yield rule.found(source, number, f"Py{kind}_GET_ITEM on {m.group(2)}, whose type was not checked")


def getattr_with_default(rule: Rule, tree: Tree) -> Iterator[Finding]:
    for source in tree.sources:
        for number, m in source.matches(r"\bnb::(getattr|hasattr)\s*\("):
            args = call_arguments(source.lines[number - 1], m.end() - 1)
            if m.group(1) == "hasattr" or args is None or len(args) >= 3:
                yield rule.found(source, number, f"nb::{m.group(1)} with a default swallows every error")


def json_with_default_arguments(rule: Rule, tree: Tree) -> Iterator[Finding]:
    for source in tree.sources:
        if outside_support(source.path):
            continue
        for number, m in source.matches(r'import_attr\("json",\s*"(dumps|loads)"\)\s*\('):
            args = call_arguments(source.lines[number - 1], m.end() - 1)
            if args is not None and len(args) == 1:
                yield rule.found(source, number, f"json.{m.group(1)} with default arguments: json_{m.group(1)}")


def module_main_files(tree: Tree) -> Iterator[tuple[str, Path]]:
    for name, folder in sorted(tree.modules.items()):
        for candidate in ("module.cpp", f"{name}_module.cpp", f"{name}.cpp"):
            if (tree.root / folder / candidate).exists():
                yield name, tree.root / folder / candidate
                break


def modules_head_comment(rule: Rule, tree: Tree) -> Iterator[Finding]:
    for name, path in module_main_files(tree):
        if not path.read_text().startswith("//"):
            yield Finding(
                path.relative_to(tree.root).as_posix(),
                1,
                f"module {name}'s main file opens with no comment saying what it is",
                rule.section,
            )


def peers_import_no_package(rule: Rule, tree: Tree) -> Iterator[Finding]:
    for path in sorted((tree.root / "tests" / "peers").rglob("*.py")):
        for node in ast.walk(ast.parse(path.read_text())):
            names = (
                [a.name for a in node.names]
                if isinstance(node, ast.Import)
                else [node.module or ""]
                if isinstance(node, ast.ImportFrom) and not node.level
                else []
            )
            if any(n == "norvanecore" or n.startswith("norvanecore.") for n in names):
                yield Finding(
                    path.relative_to(tree.root).as_posix(),
                    node.lineno,
                    "a peer imports the package it serves",
                    rule.section,
                )


def logs_read_through_log_capture(rule: Rule, tree: Tree) -> Iterator[Finding]:
    for path in sorted((tree.root / "tests").rglob("*.py")):
        if path.name == "log_capture.py":
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "caplog":
                yield Finding(
                    path.relative_to(tree.root).as_posix(),
                    node.lineno,
                    f"caplog.{node.attr}: log records are read through tests/log_capture.py",
                    rule.section,
                )


# The calls that start a child process, by module.
CHILD_STARTS = {
    "subprocess": {"run", "Popen", "call", "check_call", "check_output", "getoutput", "getstatusoutput"},
    "os": {"system", "popen", "posix_spawn", "posix_spawnp", "spawnv", "spawnve", "spawnvp", "spawnvpe", "spawnl"},
    "asyncio": {"create_subprocess_exec", "create_subprocess_shell"},
}


def children_through_child_processes(rule: Rule, tree: Tree) -> Iterator[Finding]:
    for path in sorted((tree.root / "tests").rglob("*.py")):
        if path.name == "child_processes.py":
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            func = node.func if isinstance(node, ast.Call) else None
            if (
                isinstance(func, ast.Attribute)
                and isinstance(func.value, ast.Name)
                and func.attr in CHILD_STARTS.get(func.value.id, ())
            ):
                yield Finding(
                    path.relative_to(tree.root).as_posix(),
                    node.lineno,
                    f"{func.value.id}.{func.attr}: a child is started through tests/child_processes.py",
                    rule.section,
                )


RULES = [
    Rule(
        "signal-checks",
        "Walking user data, long loops",
        forbidden(
            r"\bPyErr_CheckSignals\s*\(",
            "a hand-written signal check: check_signals() or SignalCheck",
            allowed=lambda path: path == "support/src/runtime.cpp",
        ),
    ),
    Rule(
        "pyerr-clear",
        "Catching",
        forbidden(r"\bPyErr_Clear\s*\(", "PyErr_Clear in module code: clear_error_if(type)", allowed=outside_support),
    ),
    Rule("unchecked-steal", "Raising", unchecked_steals),
    Rule("getattr-default", "Attributes with a default", getattr_with_default),
    Rule("raw-items", "Unpacking a result a caller can override", raw_items_of_unchecked_values),
    Rule(
        "version-tests",
        "Build",
        forbidden(
            r"\bPY_VERSION_HEX\b",
            "a version test outside nvx/py_compat.hpp",
            allowed=lambda path: path == "support/include/nvx/py_compat.hpp",
            label="Python versions",
        ),
    ),
    Rule("module-macro", "Modules", forbidden(r"\bNB_MODULE\s*\(", "NB_MODULE: NVX_MODULE", allowed=outside_support)),
    Rule(
        "imports",
        "Imports",
        forbidden(
            r"\bPyImport_(Import|ExecCode)\w*\s*\(|\bnb::module_::import_\s*\(",
            "{0}...): import_module / import_attr",
            allowed=outside_support,
        ),
    ),
    Rule(
        "environment-streams",
        "Environment, streams, files",
        forbidden(
            r"\bstd::getenv\b|(?<![\w:])::getenv\b|\bsecure_getenv\b|\bputenv\s*\(|(?<![\w:])::setenv\b|"
            r"\bstd::(cout|cerr|clog)\b|(?<![\w:])(std::)?(printf|fprintf|puts)\s*\(",
            "{0}: the environment and streams go through Python",
            allowed=outside_support,
        ),
    ),
    Rule(
        "module-global",
        "Module state",
        forbidden(
            r"\bmodule_global\s*\(", "another module's global read", allowed=outside_support, label="Module state"
        ),
    ),
    Rule(
        "locks",
        "Locks",
        forbidden(
            r"\bstd::(mutex|timed_mutex|recursive_mutex|shared_mutex|condition_variable\w*)\b|\bpthread_mutex",
            "{0}: LockGuard over an nvx::TimedMutex",
            allowed=outside_support,
            label="Locks",
        ),
    ),
    Rule(
        "named-logger",
        "Logging",
        forbidden(
            r'\bLogger\s+\w+\s*[({]\s*"|\bLogger\s*\(\s*"', "a named Logger", allowed=outside_support, label="Logging"
        ),
    ),
    Rule(
        "class-builder",
        "Classes",
        forbidden(
            r"\bClassBuilder\b",
            "ClassBuilder in a module built with ClassStatement",
            allowed=outside_support,
            label="Classes",
        ),
    ),
    Rule(
        "http",
        "HTTP",
        forbidden(
            r'import_module\("(requests|httpx)"\)|import_attr\("(requests|httpx)",\s*"(?!Session")',
            "{0}: a request goes through http_send",
            allowed=lambda path: path == "support/src/http.cpp",
            label="HTTP",
        ),
    ),
    Rule(
        "assertions",
        "Assertions",
        forbidden(r"(?<![\w])assert\s*\(", "C assert: check / check_that / require", allowed=outside_support),
    ),
    Rule(
        "numbers",
        "Numbers",
        forbidden(r"\bPyFloat_AsDouble\s*\(", "PyFloat_AsDouble: float_value", allowed=outside_support),
    ),
    Rule("json", "JSON", json_with_default_arguments),
    Rule(
        "def-lists",
        "Parameters beside the body",
        forbidden(
            r"\bextern\s+const\s+(?:::)?(?:nvx::)?Def\b",
            "a Def declared again: the class statement takes it by its name",
            allowed=outside_support,
        ),
    ),
    Rule("module-head-comment", "How to add", modules_head_comment),
    Rule("peers", "How to add", peers_import_no_package),
    Rule("log-capture", "How to add", logs_read_through_log_capture),
    Rule("child-start", "How to add", children_through_child_processes),
]


@pytest.fixture(scope="module")
def tree():
    return read_tree(ROOT)


@pytest.mark.parametrize("rule", RULES, ids=lambda rule: rule.name)
def test_the_tree_keeps_the_rule(tree, rule):
    findings = rule.findings(tree)
    assert not findings, "\n".join(map(str, findings))


def test_the_sections_named_exist_and_the_exceptions_are_read(tree):
    rulebook = (ROOT / "ARCHITECTURE.md").read_text()
    for rule in RULES:
        assert f"**{rule.section}" in rulebook or f"## {rule.section}" in rulebook, rule.section
    for label in ("HTTP", "Locks", "Module state", "Logging", "Classes", "Python versions"):
        assert label in tree.exceptions, label
    assert tree.accepted("Locks", "worksheets/proc_hub/lifecycle.cpp")
    assert tree.accepted("Classes", "foundation/core_definitions/records.cpp")  # core_spec, by its module name
    assert not tree.accepted("Classes", "cloud/cloud_definitions/regions.cpp")


# --- each check finds a planted violation ------------------------------------------------------------------------

PLANTED = [
    # (rule, file, the violation, the rule kept)
    (
        "signal-checks",
        "preparation/m/loop.cpp",
        "void f() {\n    for (;;) {\n        if (PyErr_CheckSignals() != 0) throw nb::python_error();\n    }\n}\n",
        "void f() {\n    SignalCheck signals;\n    for (;;) {\n        signals.tick();\n    }\n}\n",
    ),
    (
        "pyerr-clear",
        "preparation/m/m.cpp",
        "void f() {\n    if (!x) PyErr_Clear();\n}\n",
        "void f() {\n    // never PyErr_Clear();\n    if (!x && !clear_error_if(PyExc_KeyError)) throw nb::python_error();\n}\n",
    ),
    (
        "unchecked-steal",
        "preparation/m/m.cpp",
        "nb::object f(nb::handle o) {\n    return nb::steal(PyObject_Str(o.ptr()));\n}\n",
        "nb::object f(nb::handle o) {\n    nb::object s = nb::steal(PyObject_Str(o.ptr()));\n"
        "    if (!s) throw nb::python_error();\n    return checked(PyObject_Repr(s.ptr()));\n}\n",
    ),
    (
        "unchecked-steal",
        "preparation/m/m.cpp",
        "void f(nb::handle o) {\n    nb::object s = nb::steal(PyObject_Str(o.ptr()));\n    use(s);\n}\n",
        "void f(nb::handle o) {\n    while (nb::object s = nb::steal(PyIter_Next(o.ptr()))) use(s);\n"
        "    walk.endings =\n        nb::steal<nb::tuple>(PySequence_Tuple(o.ptr()));\n"
        "    if (!walk.endings) throw nb::python_error();\n}\n",
    ),
    (
        "getattr-default",
        "worksheets/m/m.cpp",
        'nb::object f(nb::handle o) {\n    return nb::getattr(o, "dtype", nb::none());\n}\n',
        'nb::object f(nb::handle o) {\n    return getattr_or(o, "dtype", nb::none()).attr("x")(nb::getattr(o, "y"));\n}\n',
    ),
    (
        "getattr-default",
        "support/src/x.cpp",
        'bool f(nb::handle o) {\n    return nb::hasattr(o, "dtype");\n}\n',
        'bool f(nb::handle o) {\n    return has_attr(o, "dtype");\n}\n',
    ),
    (
        "raw-items",
        "preparation/m/m.cpp",
        'nb::object f(nb::handle self) {\n    nb::object pair = self.attr("parts")();\n'
        "    return nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));\n}\n",
        'nb::object f(nb::handle self) {\n    nb::object pair = self.attr("parts")();\n'
        '    if (!PyTuple_CheckExact(pair.ptr())) raise(PyExc_TypeError, "x");\n'
        "    nb::object items = checked(PySequence_List(pair.ptr()));\n"
        "    return nb::borrow(PyList_GET_ITEM(items.ptr(), 0)) + nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));\n}\n",
    ),
    ("version-tests", "foundation/m/m.cpp", "#if PY_VERSION_HEX >= 0x030D0000\nvoid f();\n#endif\n", "void f();\n"),
    ("module-macro", "features/m/module.cpp", "// m\nNB_MODULE(m, mod) {}\n", "// m\nNVX_MODULE(m, mod) {}\n"),
    (
        "imports",
        "platform/m/m.cpp",
        'nb::object f() {\n    return nb::steal(PyImport_ImportModule("os"));\n}\n',
        'nb::object f() {\n    return import_module("os");\n}\n',
    ),
    (
        "environment-streams",
        "regions/m/m.cpp",
        'void f() {\n    const char* home = std::getenv("HOME");\n}\n',
        'void f() {\n    auto home = getenv("HOME");\n    std::snprintf(buf, 4, "%d", 1);\n}\n',
    ),
    (
        "environment-streams",
        "regions/m/m.cpp",
        'void f() {\n    std::cerr << "failed";\n}\n',
        'void f() {\n    print_line(Stream::err, nb::str("failed"));\n}\n',
    ),
    (
        "module-global",
        "platform/m/m.cpp",
        'nb::object f() {\n    return module_global(package_module("x"), "Y");\n}\n',
        'nb::object f() {\n    return global("Y");\n}\n',
    ),
    ("locks", "transport/m/m.cpp", "std::mutex m_;\n", "static nvx::TimedMutex m_;\n"),
    (
        "named-logger",
        "regions/m/m.cpp",
        'static const nvx::Logger log("norvane.core");\n',
        'void f(nb::handle self) {\n    Logger::of(self).warning("x");\n}\n',
    ),
    (
        "class-builder",
        "cloud/m/m.cpp",
        'void f(nb::module_ m) {\n    ClassBuilder c(m, "X");\n}\n',
        'void f(nb::module_ m) {\n    ClassStatement c(m, "X", {});\n}\n',
    ),
    (
        "http",
        "cloud/m/m.cpp",
        'nb::object f(nb::handle url) {\n    return import_attr("requests", "get")(url);\n}\n',
        'nb::object f(nb::handle url) {\n    return import_attr("requests", "Session")();\n}\n',
    ),
    (
        "assertions",
        "cloud/m/m.cpp",
        "void f(int n) {\n    assert(n > 0);\n}\n",
        "void f(int n) {\n    static_assert(sizeof(int) == 4);\n    check(n > 0);\n}\n",
    ),
    (
        "numbers",
        "cloud/m/m.cpp",
        "double f(nb::handle o) {\n    return PyFloat_AsDouble(o.ptr());\n}\n",
        "double f(nb::handle o) {\n    return float_value(o);\n}\n",
    ),
    (
        "json",
        "cloud/m/m.cpp",
        'nb::object f(nb::handle o) {\n    return import_attr("json", "dumps")(o);\n}\n',
        'nb::object f(nb::handle o) {\n    return import_attr("json", "dumps")(o, "indent"_a = 2);\n}\n',
    ),
    (
        "def-lists",
        "regions/m/m.hpp",
        "#pragma once\nnb::object helper(nb::handle self);\nextern const Def deploy;  // placed by module.cpp\n",
        "#pragma once\nnb::object helper(nb::handle self);\nnb::object deploy_body(nb::handle self);\n",
    ),
    (
        "def-lists",
        "regions/m/module.cpp",
        'extern const nvx::Def deploy;\nvoid f(ClassStatement& c) {\n    c.def("deploy", deploy);\n}\n',
        'void f(ClassStatement& c) {\n    c.def("deploy", "Deploy.");\n}\n',
    ),
    (
        "module-head-comment",
        "cloud/m/module.cpp",
        '#include "nvx/nvx.hpp"\nNVX_MODULE(m, mod) {}\n',
        "// m: what it is and why it is built so.\nNVX_MODULE(m, mod) {}\n",
    ),
    (
        "log-capture",
        "tests/worksheets/test_m.py",
        "def test_f(caplog):\n    run()\n    assert caplog.records == []\n",
        "def test_f(caplog):\n    run()\n    assert logs.records == []\n",
    ),
    (
        "child-start",
        "tests/platform/test_m.py",
        "import subprocess\nimport child_processes\n\ndef test_f():\n    subprocess.run(['true'], stdout=subprocess.PIPE)\n",
        "import subprocess\nimport child_processes\n\ndef test_f():\n    child_processes.run(['true'], stdout=subprocess.PIPE)\n",
    ),
    (
        "peers",
        "tests/peers/echo.py",
        "import json\nfrom norvanecore import util\n",
        "import json\nfrom .http_peer import serve\n",
    ),
]


def planted_tree(tmp_path: Path, path: str, content: str) -> Tree:
    (tmp_path / "tests" / "peers").mkdir(parents=True)
    (tmp_path / "CMakeLists.txt").write_text(f"foreach(layer {' '.join(layers(ROOT))})\n")
    (tmp_path / "ARCHITECTURE.md").write_text((ROOT / "ARCHITECTURE.md").read_text())
    folder = (tmp_path / path).parent
    folder.mkdir(parents=True, exist_ok=True)
    if path.startswith(tuple(layers(ROOT))):
        (folder / "CMakeLists.txt").write_text("nvx_add_module(m module.cpp)\n")
    (tmp_path / path).write_text(content)
    return read_tree(tmp_path)


@pytest.mark.parametrize("name, path, planted, kept", PLANTED, ids=[f"{p[0]}-{i}" for i, p in enumerate(PLANTED)])
def test_each_check_finds_a_planted_violation_and_passes_the_rule_kept(tmp_path, name, path, planted, kept):
    rule = next(r for r in RULES if r.name == name)
    findings = rule.findings(planted_tree(tmp_path / "planted", path, planted))
    assert findings, f"{name} found nothing in {planted!r}"
    # The violation's line: the first one the rule kept does not have.
    kept_lines = kept.split("\n")
    line = next(i for i, text in enumerate(planted.split("\n"), 1) if text not in kept_lines)
    assert [str(f) for f in findings[:1]] == [str(Finding(path, line, findings[0].what, rule.section))]
    assert str(findings[0]).startswith(f"{path}:{line}: ") and f'(ARCHITECTURE.md, "{rule.section}")' in str(
        findings[0]
    )
    assert rule.findings(planted_tree(tmp_path / "kept", path, kept)) == []
