// snippets_assist: the snippet library. Reads snippet files (one primary
// function named after the file) into metadata records, scans snippet folders
// by category and writes chosen parameter values as code.
#include "preparation/snippets_assist/snippets_assist.hpp"

namespace nvx::snippets_assist {

const Logger core_log("norvane.core");

}  // namespace nvx::snippets_assist

NVX_MODULE(snippets_assist, m) {
    using namespace nvx::snippets_assist;
    // The standard facilities the classes use, bound as a Python module binds
    // them; util, traceback and itertools are imported by the calls that need them.
    for (const char* name : {"ast", "os", "re", "sys"}) m.attr(name) = nvx::import_module(name);
    nvx::from_import(m, "datetime", {"date", "datetime"});
    nvx::from_import(m, "enum", {"Enum"});
    nvx::from_import(m, "pathlib", {"Path", "PureWindowsPath"});
    nvx::from_import(m, "typing", {"List", "Optional", "Tuple", "Union", "Any"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"NVXEng"});
    define_records(m);
    define_docstring(m);
    define_helper(m);
}
