// The formula step and the one-row preview (instant_eval).
//
// Each asks whether every function the formula calls has a twin, converts the text for that form, compiles it
// through the gate and runs it column-wise or row-wise, reaching those operations through WrangleC so that
// subclasses and patches take effect. A reference to a column the frame lacks is reported with the frame's
// columns. The formula's other concerns have a file each, sharing formula.hpp:
// - formula_text.cpp: the lexer, the rewriting of references and calls, the validation, the Spark texts;
// - formula_conversion.cpp: the catalogue look-ups, the twin check and the conversion, with what they keep;
// - formula_gate.cpp: the compile gate, its store, and how compiled code runs;
// - formula_rows.cpp: the row-wise run (_FormulaRow, _FormulaRows, the Dask per-partition loop);
// - formula_columns.cpp: the column-wise run (the RangeIndex copy, the laying on Dask's partitions).
#include "preparation/wrangle/formula.hpp"

#include "preparation/dask_common/dask_rows.hpp"

namespace nvx::wrangle {
namespace {

nb::object dask_meta_type(nb::handle word) {
    auto is = [&](const char* t) { return word.equal(nb::str(t)); };
    if (is("Text") || is("String")) return nb::str("object");
    if (is("Integer")) return nb::str("i8");
    if (is("Decimal") || is("Double")) return nb::str("f8");
    // pandas 2 takes no datetime64[D] as a column type.
    if (is("Date Time") || is("DateTime")) return nb::str("datetime64[ns]");
    if (is("Boolean")) return nb::str("bool");
    if (is("") || is("None")) return nb::str("object");
    return nb::borrow(word);
}

}  // namespace

// A reference to a column the frame lacks fails in the frame's own lookup, whose KeyError shows the name alone;
// it is raised again as a KeyError (the lookup's its cause) that also lists the frame's columns. Any other
// failure passes unchanged. Called inside the handler.
[[noreturn]] static void rethrow_naming_columns(nb::python_error& e, nb::handle df, nb::handle formula) {
    if (!e.matches(PyExc_KeyError) || !PyUnicode_Check(formula.ptr())) throw;
    nb::object args = e.value().attr("args");
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1) throw;
    nb::object key = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    if (!PyUnicode_Check(key.ptr()) || !contains(formula, (Text() << "col[" << key << "]").done())) throw;
    nb::list columns = nb::borrow<nb::list>(import_attr("builtins", "list")(df.attr("columns")));
    if (contains(columns, key)) throw;
    constexpr Py_ssize_t shown = 20;
    const Py_ssize_t count = nb::len(columns);
    Text message;
    message << "column " << nb::repr(key) << " is not in the frame; its columns are: ";
    for (Py_ssize_t i = 0; i < count && i < shown; ++i) message << (i ? ", " : "") << nb::repr(columns[i]);
    if (count > shown) message << ", ... (" << std::to_string(count) << " in all)";
    if (count == 0) message << "(none)";
    raise_from(PyExc_KeyError, message.done(), e.value());
}

nb::object step_run_formula(nb::handle df, nb::handle step) {
    nb::object w = global("WrangleC");
    nb::object engine = w.attr(interned<"get_eng">())(df);
    Eng kind = engine_kind(engine);
    nb::object name = param<"NEW_COLUMN_NAME">(step);
    nb::object formula = param<"FORMULA_EXPRESSION">(step);
    nb::object return_type = nb::str("");
    if (has_param<"FORMULA_RETURN_TYPE">(step))
        return_type = global("Step").attr("get_developer_friendly_type")(param<"FORMULA_RETURN_TYPE">(step));
    if (is_dask_kind(kind)) return_type = dask_meta_type(return_type);
    bool fast = truthy(w.attr(interned<"_all_f_has_fast">())(formula));
    nb::object rows = fast ? frame_rows(df, kind) : nb::int_(-1);
    nb::object text = w.attr(interned<"_convert_to_pandas_function">())(engine, rows, formula, nb::bool_(fast));
    nb::object code = w.attr(interned<"_get_lambda_compiled">())(text);

    nb::object value;
    try {
        if (fast) {
            value = evaluate_columns(df, kind, code, rows);
        } else if (kind == Eng::pandas) {
            nb::object f = make_row_function(text, code);
            value = f.attr("over_frame")(df);
        } else if (!truthy(return_type)) {
            value = (kind == Eng::dask ? dask_rows::texts_as_pandas_reads(df) : nb::borrow(df))
                        .attr("apply")(make_row_function(text, code), "axis"_a = 1);
        } else if (kind == Eng::dask) {
            // Per partition, with the pandas row loop: each column's own values (texts as pandas holds them).
            nb::object f = make_row_function(text, code);
            value = dask_rows::texts_as_pandas_reads(df).attr("map_partitions")(
                f.attr("over_frame"), "meta"_a = nb::make_tuple(name, return_type));
        } else if (kind == Eng::rapids_dask) {
            value = df.attr("apply")(make_row_function(text, code), "axis"_a = 1,
                                     "meta"_a = nb::make_tuple(name, return_type));
        } else {
            raise_text(PyExc_AttributeError, (Text() << "Wrong engine " << nvx::str(engine)).done());
        }
    } catch (nb::python_error& e) {
        rethrow_naming_columns(e, df, formula);
    }
    df[name] = value;
    return nb::borrow(df);
}

nb::object instant_eval(nb::handle formula_statement, nb::handle df, nb::handle row_no) {
    nb::object w = global("WrangleC");
    nb::object engine = w.attr("get_eng")(df);
    Eng kind = engine_kind(engine);
    bool fast = truthy(w.attr("_all_f_has_fast")(formula_statement));
    if (nb::borrow(row_no).equal(nb::int_(-1))) {
        nb::object rows = fast ? frame_rows(df, kind) : nb::int_(-1);
        nb::object text = w.attr("_convert_to_pandas_function")(engine, rows, formula_statement, nb::bool_(fast));
        nb::object code = w.attr("_get_lambda_compiled")(text);
        nb::dict locals;
        locals["WrangleC2"] = global("WrangleC2");
        return evaluate(code, locals);
    }
    nb::object end = checked(PyNumber_Add(row_no.ptr(), nb::int_(1).ptr()));
    nb::object copy = df.attr("iloc")[nb::slice(nb::borrow(row_no), end, nb::none())].attr("copy")();
    // Constants are widened to the copy's own length.
    nb::object rows = fast ? frame_rows(copy, kind) : nb::int_(-1);
    nb::object text = w.attr("_convert_to_pandas_function")(engine, rows, formula_statement, nb::bool_(fast));
    nb::object code = w.attr("_get_lambda_compiled")(text);
    nb::str result("__NVX_FORMULA_RESULT__");
    // pandas takes an assignment to a frame that only one reference holds for
    // chained assignment and warns: hold a second one, as a Python local would.
    nb::object held = copy;
    if (fast) {
        copy[result] = evaluate_columns(copy, kind, code, rows);
    } else {
        nb::object f = make_row_function(text, code);
        nb::object value = kind == Eng::pandas ? f.attr("over_frame")(copy) : copy.attr("apply")(f, "axis"_a = 1);
        copy.attr("loc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), result)] = value;
    }
    nb::object value = copy[result].attr("iloc")[nb::int_(0)];
    held.reset();
    return value;
}

}  // namespace nvx::wrangle
