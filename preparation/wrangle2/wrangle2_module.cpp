// wrangle2: the formula library. Binds the names the functions use, then
// builds WrangleC2 in one pass: each catalogue row is appended just before
// the functions it describes are stored, the column helpers last.
#include "preparation/wrangle2/wrangle2.hpp"

NVX_MODULE(wrangle2, m) {
    using namespace nvx::wrangle2;
    Module = m;

    nvx::from_import(m, "datetime", {"datetime"});
    m.attr("pd") = nvx::import_module("pandas");
    nvx::from_import(m, "norvanecore.core_spec", {"NVXEng"});
    nvx::from_import(m, "norvanecore.engine_assist", {"AllEngineTypes"});

    nvx::ClassBuilder cls(m, "WrangleC2");
    Catalogue catalogue(cls);
    add_math(catalogue);
    add_text(catalogue);
    add_logic(catalogue);
    add_datetime(catalogue);
    add_statistics(catalogue);
    add_column_helpers(catalogue);
}
