"""What users' and overriders' values cannot do to the support layer: crash it, leak through it, or
surface C++ failure texts."""

import gc
import pickle
import re
import weakref

import pytest

from norvanecore.core_spec import OPResult


# --- Restoring a record from a pickle's state ------------------------------------------------------


@pytest.mark.parametrize(
    "state, error, message",
    [
        ((), ValueError, "not enough values to unpack (expected 6, got 0)"),
        (("uuid", False, "success"), ValueError, "not enough values to unpack (expected 6, got 3)"),
        (tuple(range(7)), ValueError, "too many values to unpack (expected 6)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_a_state_of_the_wrong_shape_fails_as_unpacking_does(state, error, message):
    r = OPResult.__new__(OPResult)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        r.__setstate__(state)


def test_a_state_may_be_any_iterable_of_six():
    r = OPResult.__new__(OPResult)
    r.__setstate__(["uuid", True, "error", "m", "d", None])
    assert (r.process_uuid, r.user_error, r.status, r.msg, r.details, r.error_code) == (
        "uuid",
        True,
        "error",
        "m",
        "d",
        None,
    )
    assert pickle.loads(pickle.dumps(r)).msg == "m"


# --- Cycles through a record are collected ---------------------------------------------------------


def held_in_its_own_details():
    r = OPResult()
    r.details = [r]
    return weakref.ref(r)


def held_by_a_caught_exception():
    # The traceback holds this frame, which holds the record.
    result = OPResult()
    try:
        raise ValueError("failed")
    except Exception as e:
        result.details = e
    return weakref.ref(result)


def held_in_its_instance_dict():
    r = OPResult()
    r.me = r
    return weakref.ref(r)


def held_by_a_subclass_instance():
    class Sub(OPResult):
        pass

    r = Sub()
    r.msg = (r,)
    r.other = r
    return weakref.ref(r)


@pytest.mark.parametrize(
    "make_cycle",
    [held_in_its_own_details, held_by_a_caught_exception, held_in_its_instance_dict, held_by_a_subclass_instance],
)
def test_a_cycle_through_a_record_is_freed(make_cycle):
    ref = make_cycle()
    gc.collect()
    assert ref() is None


# --- Failed conversions reach callers as TypeError -------------------------------------------------


def test_a_reset_constant_of_the_wrong_type_gives_a_type_error(monkeypatch):
    from norvanecore.core_spec import CoreSpec
    from norvanecore.engine_assist import SparkHelper

    monkeypatch.setattr(CoreSpec, "SPARK_EXECUTOR_OVERHEAD", "a tenth")
    with pytest.raises(TypeError) as caught:
        SparkHelper._calculate_spark_memory_request(5000)
    assert "bad_cast" not in str(caught.value) and "std::" not in str(caught.value)


# --- Exit -------------------------------------------------------------------------------------------


def test_no_leak_report_at_exit(run_python):
    # Records held by module globals live as long as their modules, which are kept for the process.
    run = run_python("""
        import importlib, pathlib, norvanecore
        for p in sorted(pathlib.Path(norvanecore.__file__).parent.glob("*.so")):
            if not p.name.startswith("lib"):
                importlib.import_module("norvanecore." + p.name.split(".")[0])
        from norvanecore import core_spec
        core_spec.kept = core_spec.OPResult(msg="kept")
    """).check()
    assert "nanobind: leaked" not in run.stderr


# Messages and details are users' texts (file names that are not UTF-8 arrive as
# lone surrogates): every text form of a record keeps them as they are.
NAME = "file \udcff.txt"


def test_record_texts_keep_lone_surrogates():
    r = OPResult(error=True, msg=NAME, details="at " + NAME)
    assert r.msgs == NAME + "\nDetails: at " + NAME
    assert str(r) == "ERROR: " + NAME + "\nDetails:\nat " + NAME
    assert OPResult.from_json(r.to_json()).msg == NAME


def test_a_caught_exception_with_a_surrogate_is_described():
    try:
        raise FileNotFoundError(NAME)
    except FileNotFoundError:
        r = OPResult(msg="Could not load", exc_info=True)
    assert r.msg == "Could not load\n\nFileNotFoundError occurred: " + NAME
    assert r.details.startswith("FileNotFoundError occurred: " + NAME + "\n\nTraceback")
    assert r.details.rstrip().endswith("FileNotFoundError: " + NAME)


def test_an_unknown_json_member_is_named_as_given():
    with pytest.raises(TypeError) as e:
        OPResult.from_json('{"\\udcff": 1}')
    assert str(e.value) == "OPResult() got an unexpected keyword argument '\udcff'"
