// wrangle2: the formula library. Binds the names the functions use, then
// builds WrangleC2 in one pass: each catalogue row is appended just before
// the functions it describes are stored, the column helpers last.
#include "preparation/wrangle2/wrangle2.hpp"

NVX_MODULE(wrangle2, m) {
    using namespace nvx::wrangle2;
    Module = m;
    define_function_type(m);

    m.attr("datetime") = nvx::import_attr("datetime", "datetime");
    m.attr("pd") = nvx::import_module("pandas");
    m.attr("NVXEng") = nvx::import_attr("norvanecore.core_spec", "NVXEng");
    m.attr("AllEngineTypes") = nvx::import_attr("norvanecore.engine_assist", "AllEngineTypes");

    nvx::ClassBuilder cls(m, "WrangleC2");
    Catalogue catalogue(cls);
    add_math(catalogue);
    add_text(catalogue);
    add_logic(catalogue);
    add_datetime(catalogue);
    add_statistics(catalogue);
    add_column_helpers(catalogue);
}
