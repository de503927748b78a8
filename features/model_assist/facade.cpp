// The facade's deployment and model session tokens through the current region,
// and configuration loading.
#include "nvx/nvx.hpp"
#include "features/facade_common/current_region.hpp"

namespace nvx::model_assist {

NVX_DEF(deploy, "None", (deployment_key, "str"), (prefix, "str"), (model_name, "str"),
        (model_dir, "Optional[str]", nvx::none_value), (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::object region = facades::current_region(global("regions"));
    nb::dict keywords;
    keywords["deployment_key"] = deployment_key;
    keywords["prefix"] = prefix;
    keywords["model_name"] = model_name;
    // The key is passed even when the caller gave no folder, so deploy_model receives an explicit
    // None and not a missing argument.
    keywords["model_dir"] = model_dir;
    // The region's result is dropped: callers get None whatever deploy_model returns.
    facades::call_with_keywords(region.attr("deploy_model"), keywords);
    return nb::none();
}

NVX_DEF(get_session_token, "Optional[str]", (api_url, "str"), (for_upload, "bool", false), (args, "", nvx::star),
        (kwargs, "", nvx::star_star)) {
    nb::object region = facades::current_region(global("regions"));
    nb::dict keywords;
    keywords["api_url"] = api_url;
    keywords["for_upload"] = for_upload;
    // Unlike deploy, this hands the region's own result back, so a None from there reaches the
    // caller.
    return facades::call_with_keywords(region.attr("get_model_api_session_token"), keywords);
}

NVX_DEF(load_config, "Optional[ModelConfig]", (model_config, "Union[dict, str]"), (args, "", nvx::star),
        (kwargs, "", nvx::star_star)) {
    // An owned reference, because the name may be rebound to the loader's result below.
    nb::object value = nb::borrow(model_config);
    // The two tests run in sequence, not as alternatives: a string is replaced by what it loads
    // to, and that value must then pass the dict test. A string that loads to a list therefore
    // ends in the ValueError, just as a list passed directly does.
    if (is_instance(value, reinterpret_cast<PyObject*>(&PyUnicode_Type)))
        value = global("JsonLoader").attr("load_json")(value);
    if (is_instance(value, reinterpret_cast<PyObject*>(&PyDict_Type))) return global("ModelConfig").attr("load")(value);
    raise(PyExc_ValueError, "Wrong model config. Please provide a dict, json string or path to a json file");
}

}  // namespace nvx::model_assist
