"""The API function analyser: for each form of a `run` definition and its payload annotation, the log lines in
their order and the model found, read from the source and resolved by name lookup only; the failures that reach
the caller; the result record."""

import itertools
import logging
import textwrap

import pytest
from pydantic import BaseModel

from log_capture import lines, logger_fixture
from norvanecore.app_assist import APIFuncAnalyzer, ApiFuncMeta

# Every generated API module starts with these names: three models, a class that is no model, a value that is no
# class, a namespace holding a model (an attribute annotation) and another name for the built-in dict. Annotations
# stay unevaluated, so they may name what is bound nowhere.
PREAMBLE = """\
from __future__ import annotations
import types
import typing
from typing import Optional, Union
from pydantic import BaseModel

class MyModel(BaseModel):
    x: int = 0

class ModelA(BaseModel):
    pass

class ModelB(BaseModel):
    pass

class Plain:
    pass

NOT_A_CLASS = 5
models = types.SimpleNamespace(MyModel=MyModel)
Mapping = dict

"""

NO_ANNOTATION = (
    "DEBUG",
    "Api function has payload, but has no type annotation. Will convert data into dict if "
    "content-type is application/json.",
)
BINOP = ("DEBUG", "Api function has a payload of complex BinOp type, e.g. MyClass | None")
SUBSCRIPT = ("DEBUG", "Api function has a payload of complex Subscript type, e.g. Union, Optional etc. ")
UNRESOLVED = ("WARNING", "Could not analyze run function payload type.")
UNKNOWN = (
    "WARNING",
    "The 'payload' argument in the 'run' function has an unknown type. To correctly handle "
    "incoming JSON as a dict, leave the type annotation empty (e.g., 'def run(payload)'), or explicitly "
    "specify 'dict' (e.g., 'def run(payload: dict)'). Alternatively, you can use a Pydantic model (e.g., "
    "'def run(payload: MyModel)'), where 'MyModel' inherits from BaseModel (e.g., 'class "
    "MyModel(BaseModel)'). For more complex cases, consider removing the 'payload' parameter and accessing "
    "the data directly from the 'request' object (e.g., 'def run(request)'), which will be of type "
    "FastAPI/Starlette Request.",
)


def model(name):
    return ("DEBUG", "Api function has a payload of pydantic model type: " + name)


_serial = itertools.count()


@pytest.fixture
def api_module(tmp_path, import_file):
    """api_module(body, name=None): the API module made of PREAMBLE and `body`, written to a file of its own and
    imported (inspect reads its source from there); it leaves sys.modules after the test."""

    def make(body, name=None):
        name = name or f"api_case_{next(_serial)}"
        path = tmp_path / f"{name}.py"
        path.write_text(PREAMBLE + textwrap.dedent(body))
        return import_file(name, path)

    return make


APPS = "norvane.core.apps"
# The records of the apps logger, debug lines included, each once.
apps_logs = logger_fixture(APPS)


# --- each form of `run` and of its payload annotation ------------------------------------------------------


@pytest.mark.parametrize(
    "definition, is_async, found, logged",
    [
        # a plain name
        ("def run(payload: MyModel): pass", False, "MyModel", [model("MyModel")]),
        ("def run(payload: BaseModel): pass", False, "BaseModel", [model("BaseModel")]),
        ("def run(payload: Plain): pass", False, None, [UNKNOWN]),
        ("def run(payload: int): pass", False, None, [UNKNOWN]),  # a built-in class
        ("def run(payload: dict): pass", False, None, []),  # the form the warning suggests
        ("def run(payload: Mapping): pass", False, None, []),  # another name for dict
        ("def run(payload: Undefined): pass", False, None, [UNRESOLVED, UNKNOWN]),
        # a binary operation: only a plain-name left operand is looked at
        ("async def run(payload: MyModel | None = None): pass", True, "MyModel", [BINOP, model("MyModel")]),
        ("def run(payload: MyModel | Undefined): pass", False, "MyModel", [BINOP, model("MyModel")]),
        ("def run(payload: dict | None): pass", False, None, [BINOP, UNKNOWN]),
        ("def run(payload: Missing | None): pass", False, None, [BINOP, UNRESOLVED, UNKNOWN]),
        ("def run(payload: None | MyModel): pass", False, None, [UNKNOWN]),
        # Union and Optional by their plain names
        ("def run(payload: Optional[MyModel]): pass", False, "MyModel", [SUBSCRIPT, model("MyModel")]),
        ("def run(payload: Union[MyModel, None]): pass", False, "MyModel", [SUBSCRIPT, model("MyModel")]),
        ("def run(payload: Union[None, MyModel]): pass", False, "MyModel", [SUBSCRIPT, model("MyModel")]),
        ("def run(payload: Union[NoneType, MyModel]): pass", False, "MyModel", [SUBSCRIPT, model("MyModel")]),
        ("def run(payload: Union[str, MyModel]): pass", False, "MyModel", [SUBSCRIPT, model("MyModel")]),
        (
            "def run(payload: Union[ModelA, ModelB]): pass",
            False,
            "ModelB",
            [SUBSCRIPT, model("ModelA"), model("ModelB")],
        ),
        ("def run(payload: Union[ModelA, Plain]): pass", False, "ModelA", [SUBSCRIPT, model("ModelA")]),
        (
            "def run(payload: Union[Undefined, MyModel]): pass",
            False,
            "MyModel",
            [SUBSCRIPT, UNRESOLVED, model("MyModel")],
        ),
        ("def run(payload: Union[models.MyModel, None]): pass", False, None, [SUBSCRIPT, UNKNOWN]),
        ("def run(payload: Optional[dict]): pass", False, None, [SUBSCRIPT, UNKNOWN]),
        # forms that are not looked into
        ("def run(payload: 'MyModel'): pass", False, None, [UNKNOWN]),
        ("def run(payload: models.MyModel): pass", False, None, [UNKNOWN]),
        ("def run(payload: typing.Optional[MyModel]): pass", False, None, [UNKNOWN]),
        ("def run(payload: list[MyModel]): pass", False, None, [UNKNOWN]),
        # which parameter is the payload
        ("def run(payload): pass", False, None, [NO_ANNOTATION]),
        ("async def run(request, payload: MyModel, is_admin=False): pass", True, "MyModel", [model("MyModel")]),
        ("def run(request): pass", False, None, []),
        ("def run(*, payload: MyModel): pass", False, None, []),
        ("def run(payload: MyModel, /): pass", False, None, []),
        ("def run(*payload: MyModel): pass", False, None, []),
        ("async def run(**payload: MyModel): pass", True, None, []),
        # the decorators come with the source; an inner definition of the same name is not the one found
        (
            "def keep(f):\n    return f\n\n@keep\nasync def run(payload: MyModel): pass",
            True,
            "MyModel",
            [model("MyModel")],
        ),
        ("async def run(payload: MyModel):\n    def run(payload: Plain): pass", True, "MyModel", [model("MyModel")]),
        (
            "class Modèle(BaseModel):\n    pass\n\ndef run(payload: Optional[Modèle]): pass",
            False,
            "Modèle",
            [SUBSCRIPT, model("Modèle")],
        ),
    ],
)
def test_each_form_gives_its_log_lines_in_order_and_its_model(
    api_module, apps_logs, definition, is_async, found, logged
):
    module = api_module(definition)
    meta = APIFuncAnalyzer.analyze_module(module)
    assert type(meta) is ApiFuncMeta and meta.is_async is is_async
    assert meta.payload_pydantic_type is (getattr(module, found) if found else None)
    assert lines(apps_logs, APPS) == logged


def test_a_name_bound_nowhere_is_logged_with_its_name_error(api_module, apps_logs):
    APIFuncAnalyzer.analyze_module(api_module("def run(payload: Undefined): pass"))
    [record] = [r for r in apps_logs.records if r.getMessage() == UNRESOLVED[1]]
    kind, error, _ = record.exc_info
    assert kind is NameError and str(error) == "name 'Undefined' is not defined" and error.name == "Undefined"


class Asked(dict):
    """A namespace that records each name looked up in it."""

    def __init__(self, *args):
        super().__init__(*args)
        self.asked = []

    def __getitem__(self, name):
        self.asked.append(name)
        return super().__getitem__(name)


@pytest.mark.parametrize(
    "annotation, asked",
    [
        ("MyModel", ["MyModel"]),
        ("Union[int, None, NoneType, Mapping]", ["int", "Mapping"]),  # int and dict from the built-ins
        ("'MyModel'", []),
        ("models.MyModel", []),
        ("list[MyModel]", []),
        ("MyModel[crash()]", []),  # never evaluated
        ("print('evaluated') or MyModel", []),
    ],
)
def test_names_are_only_looked_up_in_the_namespace_given(api_module, annotation, asked, capsys):
    module = api_module(f"def run(payload: {annotation}): pass")
    namespace = Asked(vars(module))
    APIFuncAnalyzer.analyze_function(module.run, namespace)
    assert namespace.asked == asked and capsys.readouterr().out == ""


def test_the_namespace_given_decides_and_the_function_name_does_not(api_module, apps_logs):
    module = api_module("def run(payload: MyModel): pass")
    module.run.__name__ = "renamed"
    other = type("Other", (BaseModel,), {"__module__": __name__})
    meta = APIFuncAnalyzer.analyze_function(func=module.run, globals_dict={"MyModel": other})
    assert meta.payload_pydantic_type is other and lines(apps_logs, APPS) == [model("Other")]


def test_a_replaced_analyze_function_is_what_analyze_module_calls(api_module, monkeypatch):
    module = api_module("def run(payload): pass")
    seen = []
    monkeypatch.setattr(
        APIFuncAnalyzer,
        "analyze_function",
        staticmethod(lambda func, globals_dict: seen.append((func, globals_dict)) or "meta"),
    )
    assert APIFuncAnalyzer.analyze_module(module) == "meta"
    assert seen == [(module.run, vars(module))] and seen[0][1] is vars(module)


def test_a_logger_put_on_the_class_is_the_one_used(api_module, monkeypatch):
    captured = []

    class Recorder(logging.Handler):
        def emit(self, record):
            captured.append(record.getMessage())

    logger = logging.getLogger("test.app_assist.analyzer")
    logger.addHandler(Recorder())
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    monkeypatch.setattr(APIFuncAnalyzer, "logger", logger)
    APIFuncAnalyzer.analyze_module(api_module("def run(payload): pass"))
    assert captured == [NO_ANNOTATION[1]]


# --- failures --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "body, error, message",
    [
        ("x = 1", ValueError, "API module does not contain a function named 'run'"),
        ("run = None", ValueError, "API module does not contain a function named 'run'"),
        ("def handler(payload): pass\nrun = handler", ValueError, "Function 'run()' not found in api module."),
        ("run = lambda payload: None", ValueError, "Function 'run()' not found in api module."),
        # defined in a class: its source is indented, which ast.parse refuses
        ("class Api:\n    @staticmethod\n    def run(payload): pass\nrun = Api.run", IndentationError, None),
        ("run = len", TypeError, None),  # no source text
        ("def run(payload: NOT_A_CLASS): pass", TypeError, "issubclass() arg 1 must be a class"),
        ("def run(payload: Optional[NOT_A_CLASS]): pass", TypeError, "issubclass() arg 1 must be a class"),
    ],
)
def test_failures_reach_the_caller(api_module, body, error, message):
    module = api_module(body)
    with pytest.raises(error) as raised:
        APIFuncAnalyzer.analyze_module(module)
    if message:
        assert str(raised.value) == message


def test_a_run_attribute_that_fails_otherwise_is_not_taken_for_missing():
    class Broken:
        __name__ = "broken"

        @property
        def run(self):
            raise RuntimeError("attribute failed")

    with pytest.raises(RuntimeError, match="attribute failed"):
        APIFuncAnalyzer.analyze_module(Broken())


def test_a_source_not_found_is_inspects_error(api_module, tmp_path):
    module = api_module("def run(payload): pass", name="vanishing_api")
    (tmp_path / "vanishing_api.py").unlink()
    import linecache

    linecache.clearcache()
    with pytest.raises(OSError):
        APIFuncAnalyzer.analyze_module(module)


def test_pydantic_is_imported_by_each_analysis(run_python, tmp_path):
    # The regions layer below this module needs pydantic itself, so it is blocked once the module has loaded.
    (tmp_path / "plain_api.py").write_text("def run(payload):\n    return payload\n")
    run = run_python("""
        import sys
        sys.path.insert(0, ".")
        import plain_api
        from norvanecore.app_assist import APIFuncAnalyzer
        saved, sys.modules["pydantic"] = sys.modules["pydantic"], None    # as if pydantic were not installed
        try:
            APIFuncAnalyzer.analyze_module(plain_api)
        except ImportError as e:
            print(type(e).__name__)
        sys.modules["pydantic"] = saved
        print(APIFuncAnalyzer.analyze_module(plain_api).payload_pydantic_type)
    """).check()
    assert run.stdout.split() == ["ModuleNotFoundError", "None"]


# --- the record and the class ----------------------------------------------------------------------------------


def test_the_record_keeps_what_it_is_given_unchecked():
    first, second = ApiFuncMeta(True), ApiFuncMeta(is_async="yes", payload_pydantic_type=dict)
    assert (first.is_async, first.payload_pydantic_type) == (True, None)
    assert (second.is_async, second.payload_pydantic_type) == ("yes", dict)
    assert ApiFuncMeta(False) != ApiFuncMeta(False) and vars(first) == {"is_async": True, "payload_pydantic_type": None}
    with pytest.raises(TypeError):
        ApiFuncMeta()


def test_the_analyser_logs_through_the_apps_logger_and_its_interface_is_as_declared():
    import inspect
    from norvanecore.log_hub import Log, get_logger

    assert APIFuncAnalyzer.logger is get_logger(Log.APPS) and APIFuncAnalyzer.logger.name == "norvane.core.apps"
    assert ApiFuncMeta.__bases__ == (object,) and APIFuncAnalyzer.__bases__ == (object,)
    assert (
        str(inspect.signature(ApiFuncMeta))
        == "(is_async: 'bool', payload_pydantic_type: \"type['BaseModel'] | None\" = None)"
    )
    assert str(inspect.signature(APIFuncAnalyzer.analyze_function)) == "(func, globals_dict) -> 'ApiFuncMeta'"
    assert str(inspect.signature(APIFuncAnalyzer.analyze_module)) == "(module: 'ModuleType') -> 'ApiFuncMeta'"
