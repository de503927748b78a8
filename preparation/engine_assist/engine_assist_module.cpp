// engine_assist: module body. Binds the names the operations use, then
// creates the classes in their order.
#include "preparation/engine_assist/engine_assist.hpp"

#include <algorithm>
#include <cctype>

namespace nvx::engine_assist {

const Logger engines_log("norvane.core.engines");
const Logger core_log("norvane.core");
const char* const kMask = "*****";

bool is_secret_key(nb::handle key) {
    // The words are ASCII: the key's bytes are searched, a byte that is not UTF-8 kept as it came.
    nb::bytes raw = nb::bytes(str(key).attr("encode")("utf-8", "surrogateescape"));
    std::string k(raw.c_str(), raw.size());
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const words[] = {"secret", "password", "token", "credential"};
    for (const char* w : words)
        if (k.find(w) != std::string::npos) return true;
    // "fs.s3a.access.key", "aws_access_key_id", "accessKey": separators vary.
    std::string squeezed;
    for (char c : k)
        if (c != '.' && c != '_' && c != '-' && c != ' ') squeezed += c;
    return squeezed.find("accesskey") != std::string::npos;
}

static const char* kModuleDoc = "Compute engines of Norvane AI\n"
                                "\n"
                                "Overview:\n"
                                "    This module includes code that coordinates work with data processing engines\n"
                                "    such as Spark, Dask and RAPIDS: it creates and keeps the distributed session of\n"
                                "    a process on a worker and names the data-frame types the engines work with.\n"
                                "\n"
                                "Sample usage:\n"
                                "    import norvanecore as nvx\n"
                                "\n"
                                "    spark = nvx.engines.get_spark_session()\n"
                                "    ...\n"
                                "    nvx.engines.delete_spark_session()\n";

}  // namespace nvx::engine_assist

NVX_MODULE(engine_assist, m) {
    using namespace nvx::engine_assist;
    m.attr("__doc__") = kModuleDoc;

    // What the module needs when it loads; a missing one fails the load.
    nvx::import_module("os.path");
    m.attr("os") = nvx::import_module("os");
    nvx::from_import(m, "typing", {"Optional", "TYPE_CHECKING", "Union", "cast", "Tuple", "List"});
    m.attr("pd") = nvx::import_module("pandas");
    nvx::from_import(m, "norvanecore.core_scope", {"core_scope_glbl"});
    nvx::from_import(m, "norvanecore.api_base",
                     {"EngConf", "ConnConf", "S3ConnConf", "SparkEngConf", "ConnConfFactory"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec", "NVXEng"});

    define_frame_types(m);
    define_spark(m);
    define_dask(m);
    define_dispatch(m);
    define_frame_util(m);
    define_facade(m);
}
