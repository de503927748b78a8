"""Custom code and SQL steps: the function's source as captured, or the query, travels as base64 of its UTF-8
bytes (no line breaks) in a RUN_CODE or RUN_SQL step; what cannot be captured fails before anything is sent."""

import base64

import pytest

from norvanecore import proc_hub

from proc_steps import proc, procs, sent  # noqa: F401  (fixtures)


def decoded(block):
    assert "\n" not in block
    return base64.b64decode(block, validate=True).decode("utf-8")


def add_total(df):
    # a comment stays
    df["Größe"] = df["a"] + 1
    return df


class Holder:
    @staticmethod
    def nested(df):
        return df


def test_a_function_goes_as_its_source_file_text(proc, worker):
    import inspect

    assert proc.run_custom_code(add_total) is None
    [(step_type, params)] = sent(worker)
    assert step_type == "RUN_CODE" and [k for k, _ in params] == ["CODE_BLOCK"]
    params = dict(params)
    assert decoded(params["CODE_BLOCK"]) == inspect.getsource(add_total)
    assert "Größe" in decoded(params["CODE_BLOCK"])
    [step] = proc.sheet_hub.ws.step_list
    assert decoded(step.step_params[proc_hub.StepParam.CODE_BLOCK]) == inspect.getsource(add_total)


def test_a_method_keeps_its_indentation_and_decorator(proc, worker):
    proc.run_custom_code(Holder.nested)
    [(_, [(key, block)])] = sent(worker)
    assert key == "CODE_BLOCK" and decoded(block).startswith("    @staticmethod\n    def nested(df):\n")


@pytest.mark.parametrize("source, blocks", [("def f(df):\n    return df\n", ["def f(df):\n    return df\n"]), ("", [])])
def test_the_source_is_captured_through_the_instance_and_an_empty_one_sends_nothing(proc, worker, source, blocks):
    proc._get_custom_function_code = lambda f: source
    assert proc.run_custom_code(object()) is None
    assert [decoded(dict(p)["CODE_BLOCK"]) for _, p in sent(worker)] == blocks
    assert len(proc.sheet_hub.ws.step_list) == len(blocks)


@pytest.mark.parametrize(
    "value, cause_type, cause_text",
    [
        ("def f(df): return df", AttributeError, "Parameter passed as custom code is not a function (not callable)"),
        (len, TypeError, None),  # a built-in has no source
    ],
)
def test_what_cannot_be_captured_fails_with_its_reason_as_the_cause(proc, worker, value, cause_type, cause_text):
    with pytest.raises(AttributeError) as raised:
        proc.run_custom_code(value)
    assert str(raised.value) == "Could not capture custom code"
    assert type(raised.value.__cause__) is cause_type
    # As `raise ... from e` inside `except ... as e`: the reason is the context too, the context not shown.
    assert raised.value.__context__ is raised.value.__cause__ and raised.value.__suppress_context__
    if cause_text:
        assert str(raised.value.__cause__) == cause_text
    assert worker.calls("RunSteps") == []


def test_the_capture_works_on_the_class_alone():
    import inspect

    assert proc_hub.Process._get_custom_function_code(add_total) == inspect.getsource(add_total)


@pytest.mark.parametrize("query", ["SELECT a AS \"Größe\" FROM t WHERE b = 'é'", "", "SELECT 1\nUNION SELECT 2" * 40])
def test_a_query_goes_with_its_table_name(proc, worker, query):
    assert proc.run_custom_sql(query, "sales") is None
    [(step_type, [(block_key, block), (table_key, table)])] = sent(worker)
    assert (step_type, block_key, table_key) == ("RUN_SQL", "CODE_BLOCK", "TABLE_NAME")
    assert decoded(block) == query and table == "sales"
    assert len(proc.sheet_hub.ws.step_list) == 1


def test_a_query_needs_text_and_a_table_name(proc, worker):
    with pytest.raises(TypeError):
        proc.run_custom_sql(b"SELECT 1", "t")
    with pytest.raises(UnicodeEncodeError):  # a lone surrogate has no UTF-8 form: nothing half-encoded is sent
        proc.run_custom_sql("SELECT '\udc80'", "t")
    with pytest.raises(TypeError):
        proc.run_custom_sql("SELECT 1")
    assert worker.calls("RunSteps") == []
