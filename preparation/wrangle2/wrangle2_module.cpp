// wrangle2: the formula library WrangleC2. The catalogue `arr_fn` lists every
// formula; per row the class holds a row-wise function nvx_<name> and, for most
// rows, a column-wise twin nvx_<name>_fast(engine, row_count, ...). The step
// engine rewrites NAME( into calls of these members and evaluates the text, so
// their names, parameter lists and behaviour are a contract.
//
// The body binds the names the functions read (datetime, pd, NVXEng,
// AllEngineTypes), then builds WrangleC2 in one pass: add_<category> (math.cpp,
// text.cpp, logic.cpp, datetime.cpp, statistics.cpp) appends each row in
// catalogue order and stores its functions right after it (catalogue.cpp), so the
// namespace order is the load order; the column helpers (helpers.cpp) come last.
// The twins' machinery has its own files: columns.cpp (columns read in place,
// results in the input's form), numeric_kernels (dtype dispatch and loops),
// integer_widths (overflow refused in every integer width), pairing (two
// operands by position), date_units (calendar, units, passes over ticks). The functions are norvanecore.function
// objects wrapped in staticmethod, so WrangleC2.nvx_abs is the function itself.
//
// A row-wise form gives Python's result exactly: exact int, float, bool, str and
// None are handled in C++ where that gives Python's result bit for bit, every
// other value goes to the C API operation Python itself uses (PyNumber_Absolute,
// PyObject_RichCompare, the math functions), so results and messages are its.
// A twin gives the result of the NumPy or pandas expression it stands for. Twins
// and helpers reach the class's members through the module global WrangleC2 at
// each call, so a replaced member is the one called. Errors leave as Python
// raised them: no formula adds a message unless its rule says so.
#include "preparation/wrangle2/wrangle2.hpp"

NVX_MODULE(wrangle2, m) {
    using namespace nvx::wrangle2;

    nvx::from_import(m, "datetime", {"datetime"});
    m.attr("pd") = nvx::import_module("pandas");
    nvx::from_import(m, "norvanecore.core_spec", {"NVXEng"});
    nvx::from_import(m, "norvanecore.engine_assist", {"AllEngineTypes"});

    nvx::ClassBuilder cls(m, "WrangleC2", nanobind::tuple(), nanobind::handle(),
                          "The formula library: a static function per formula function users call in formulas.\n\n"
                          "`arr_fn` is the catalogue, one row per function (category, name, description, example,\n"
                          "help address, keywords, parameter entries, return type). NAME's row-wise function is\n"
                          "`nvx_<name>`; its column-wise twin, where there is one, `nvx_<name>_fast`. Never\n"
                          "instantiated: every member is reached through the class.");
    Catalogue catalogue(cls);
    add_math(catalogue);
    add_text(catalogue);
    add_logic(catalogue);
    add_datetime(catalogue);
    add_statistics(catalogue);
    add_column_helpers(catalogue);
}
