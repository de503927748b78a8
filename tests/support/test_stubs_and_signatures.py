"""What tools see of the compiled modules: inspect.signature of the classes' functions, and the shipped stubs."""

import ast
import functools
import importlib
import inspect
from pathlib import Path

import pytest

import norvanecore

PACKAGE_DIR = Path(norvanecore.__path__[0])
MODULES = sorted(p.name.split(".")[0] for p in PACKAGE_DIR.glob("*.cpython-*.so") if not p.name.startswith("lib"))


def _module(name):
    return importlib.import_module(f"norvanecore.{name}")


def _built_classes(module):
    """Classes the module defines through the support layer (not nanobind's own bound types)."""
    for value in vars(module).values():
        if isinstance(value, type) and value.__module__ == module.__name__ and type(value).__module__ != "nanobind":
            yield value


def _functions(cls):
    """(name, function) for every function a class defines: methods, static and class methods, property accessors."""
    for name, value in vars(cls).items():
        if isinstance(value, property):
            yield from ((f"{name}.{part}", f) for part, f in (("fget", value.fget), ("fset", value.fset)) if f)
        elif isinstance(value, (staticmethod, classmethod)) or callable(value) and not isinstance(value, type):
            yield name, getattr(cls, name)


def test_the_package_has_its_modules():
    assert {"log_hub", "core_spec", "core_settings", "steps", "wrangle2"} <= set(MODULES)


@pytest.mark.parametrize(
    "path, defaults, kwdefaults, annotations",
    [
        ("log_hub.LogHub.generate_log_conf_dict", (False,), None, {"return": dict}),
        ("core_settings.ConfBase._get", (str,), None, {}),
        ("core_spec.Err.get_ex_details", None, None, {"return": str}),
        (
            "wrangle2.WrangleC2.nvx_log",
            (10,),
            None,
            {"n": "Union[int, float]", "b": "Union[int, float]", "return": "Union[int, float]"},
        ),
        ("wrangle2.WrangleC2.get_pdx", None, None, {"engine": "NVXEng"}),
    ],
)
def test_wrapped_and_self_binding_functions_share_one_function_type(path, defaults, kwdefaults, annotations):
    module, *names = path.split(".")
    f = _module(module)
    for name in names:
        f = getattr(f, name)
    assert type(f).__name__ == "function" and type(f).__module__ == "norvanecore"
    assert type(f) is type(_module("log_hub").JsonFormatter.format)
    assert f.__defaults__ == defaults and f.__defaults__ is f.__defaults__  # one tuple, made once
    assert f.__kwdefaults__ is kwdefaults and f.__annotations__ == annotations
    assert f.__qualname__ == ".".join(names) and f.__module__ == f"norvanecore.{module}"
    wrapper = functools.update_wrapper(lambda *a: None, f)  # reads the function's attributes as a def's
    assert wrapper.__wrapped__ is f and wrapper.__annotations__ == annotations


def test_a_self_binding_function_binds_as_a_method_with_the_interpreter_messages():
    from norvanecore.wrangle2 import WrangleC2

    log = WrangleC2.__dict__["nvx_log"].__func__  # the function under its staticmethod
    bound = log.__get__(100)  # as `obj.f` binds it: obj is the first parameter
    assert bound.__func__ is log and bound.__self__ == 100
    assert bound() == pytest.approx(2.0) and bound(b=100) == pytest.approx(1.0)
    assert log.__get__(None, int) is log
    with pytest.raises(TypeError, match=r"^WrangleC2\.nvx_log\(\) got multiple values for argument 'n'$"):
        bound(n=5)
    with pytest.raises(
        TypeError, match=r"^WrangleC2\.nvx_log\(\) takes from 1 to 2 positional arguments but 3 were given$"
    ):
        bound(2, 3)


@pytest.mark.parametrize("module_name", MODULES)
def test_every_function_of_every_class_has_a_signature(module_name):
    failures = []
    count = 0
    for cls in _built_classes(_module(module_name)):
        for name, f in _functions(cls):
            count += 1
            try:
                inspect.signature(f)
            except (ValueError, TypeError) as e:
                failures.append(f"{cls.__name__}.{name}: {e}")
    assert not failures
    assert count or module_name in ("core_scope",)


@pytest.mark.parametrize(
    "path, expected",
    [
        ("log_hub.LogHub.get_default_log_level", "()"),
        (
            "log_hub.LogHub.generate_log_conf_dict",
            "(log_conf_base_dict, default_log_level, additional_sys_logs, additional_log_enum, "
            "modules_custom_log_levels_str, force_json_formatter=False) -> dict",
        ),
        ("log_hub.JsonFormatter.format", "(self, record)"),
        ("core_spec.Err.get_ex_details", "(ex) -> str"),
        ("core_spec.Err.print_err", "(m, e=None) -> None"),
        ("core_spec.NVXEng.from_value", "(value)"),  # a class method: `cls` is bound
        ("core_spec.NVXConn.is_relational.fget", "(self, /) -> bool"),  # a property getter
        ("core_settings.ConfBase._get", "(self, section, key, key_type=<class 'str'>, *validation_tuples)"),
    ],
)
def test_signatures_show_the_parameters_and_defaults(path, expected):
    module, *names = path.split(".")
    f = _module(module)
    for name in names:
        f = getattr(f, name)
    assert str(inspect.signature(f)) == expected


def test_functions_behave_as_python_functions_do():
    from norvanecore.log_hub import JsonFormatter

    fmt = JsonFormatter.format
    assert fmt.__name__ == "format" and fmt.__qualname__ == "JsonFormatter.format"
    assert fmt.__module__ == "norvanecore.log_hub" and fmt.__doc__.startswith("Return the record as a JSON object")
    assert repr(fmt).startswith("<function JsonFormatter.format at ")
    bound = JsonFormatter().format
    assert bound.__func__ is fmt and str(inspect.signature(bound)) == "(record)"


# help() reads a docstring as pydoc does, with object.__getattribute__ (past the function type's own look-up).
@pytest.mark.parametrize(
    "path, start",
    [
        ("log_hub.JsonFormatter.format", "Return the record as a JSON object"),  # a built class's method
        ("cloud_spec.CloudRegions.find", "Return the available region of"),  # a class statement's static
        ("k8s_console_gateway.K8sConsoleGateway.launch_node", "Start a new worker of"),  # a class statement's method
        ("core_settings.ConfBase.get_conf_file_name", "Return the settings file's name"),  # abstract
    ],
)
def test_help_shows_the_docstrings(path, start):
    import pydoc

    module, *names = path.split(".")
    f = _module(module)
    for name in names:
        f = getattr(f, name)
    assert pydoc.getdoc(f).startswith(start)
    assert start in pydoc.render_doc(f, renderer=pydoc.plaintext)


@pytest.mark.parametrize("module_name", MODULES)
def test_each_module_ships_a_stub_naming_its_public_names(module_name):
    stub = PACKAGE_DIR / f"{module_name}.pyi"
    tree = ast.parse(stub.read_text(encoding="utf-8"), filename=str(stub))
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
        elif isinstance(node, ast.Assign):
            declared.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.ImportFrom):
            declared.update(a.asname or a.name for a in node.names)
        elif isinstance(node, ast.Import):
            declared.update((a.asname or a.name).split(".")[0] for a in node.names)
    module = _module(module_name)
    public = {n for n in vars(module) if not n.startswith("_")}
    assert public - declared == set()


def test_stub_classes_list_their_functions_and_the_package_is_typed():
    assert (PACKAGE_DIR / "py.typed").is_file()
    tree = ast.parse((PACKAGE_DIR / "log_hub.pyi").read_text(encoding="utf-8"))
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    members = {f.name: f for f in classes["LogHub"].body if isinstance(f, ast.FunctionDef)}
    generate = members["generate_log_conf_dict"]
    assert [d.id for d in generate.decorator_list] == ["staticmethod"]
    assert [a.arg for a in generate.args.args][-1] == "force_json_formatter"
    assert ast.unparse(generate.returns) == "dict"


@pytest.mark.parametrize("module_name", MODULES)
def test_what_a_stub_imports_exists_where_it_imports_it_from(module_name):
    # A type checker reading the stub resolves each import; one naming nothing makes the names it binds unknown.
    stub = PACKAGE_DIR / f"{module_name}.pyi"
    missing = []
    for node in ast.parse(stub.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.ImportFrom):
            source = importlib.import_module(node.module)
            missing += [f"{node.module}.{a.name}" for a in node.names if not hasattr(source, a.name)]
        elif isinstance(node, ast.Import):
            for alias in node.names:
                importlib.import_module(alias.name)
    assert missing == []


def _annotation_names(node):
    names = set()
    for n in ast.walk(node):
        if isinstance(n, ast.Name):
            names.add(n.id)
        elif isinstance(n, ast.Constant) and isinstance(n.value, str):  # a forward reference: "Region"
            try:
                names |= _annotation_names(ast.parse(n.value, mode="eval"))
            except SyntaxError:
                pass
    return names


@pytest.mark.parametrize("module_name", MODULES)
def test_every_stub_binds_every_name_its_annotations_and_bases_use(module_name):
    # A name a stub uses but neither imports nor defines is an error to a type checker (Optional, Region, ...).
    tree = ast.parse((PACKAGE_DIR / f"{module_name}.pyi").read_text(encoding="utf-8"))
    bound, used = set(dir(__import__("builtins"))), {}
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            bound |= {(a.asname or a.name).split(".")[0] for a in node.names}
        elif isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef, ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [getattr(node, "target", None)]
            bound |= {node.name} if hasattr(node, "name") else {t.id for t in targets if isinstance(t, ast.Name)}
            if isinstance(node, ast.ClassDef):
                annotations = node.bases
            elif isinstance(node, ast.AnnAssign):
                annotations = [node.annotation]
            elif isinstance(node, ast.Assign):
                annotations = []
            else:
                a = node.args
                annotations = [
                    p.annotation
                    for p in [*a.posonlyargs, *a.args, *a.kwonlyargs, a.vararg, a.kwarg]
                    if p is not None and p.annotation is not None
                ] + [node.returns] * bool(node.returns)
            for annotation in annotations:
                for name in _annotation_names(annotation):
                    used.setdefault(name, node.lineno)
    assert {name: line for name, line in used.items() if name not in bound} == {}


def test_the_worksheet_manager_stub_declares_its_worksheet():
    tree = ast.parse((PACKAGE_DIR / "sheet_hub.pyi").read_text(encoding="utf-8"))
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "WorksheetManager"]
    declared = {n.target.id: ast.unparse(n.annotation) for n in cls.body if isinstance(n, ast.AnnAssign)}
    assert declared["ws"] == "Worksheet"
    from norvanecore.sheet_hub import WorksheetManager

    assert WorksheetManager.__annotations__ == {"ws": "Worksheet"}
