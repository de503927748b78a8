// The facade's deployment and model session tokens through the current region,
// and configuration loading.
#include "model_assist.hpp"
#include "features/facade_common/current_region.hpp"

namespace nvx::model_assist {

nb::object deploy(const Args& a) {
    nb::object region = facades::current_region(global("regions"));
    nb::dict keywords;
    keywords["deployment_key"] = a[0];
    keywords["prefix"] = a[1];
    keywords["model_name"] = a[2];
    keywords["model_dir"] = a[3];
    facades::call_with_keywords(region.attr("deploy_model"), keywords);
    return nb::none();
}

nb::object get_session_token(const Args& a) {
    nb::object region = facades::current_region(global("regions"));
    nb::dict keywords;
    keywords["api_url"] = a[0];
    keywords["for_upload"] = a[1];
    return facades::call_with_keywords(region.attr("get_model_api_session_token"), keywords);
}

nb::object load_config(const Args& a) {
    nb::object value = nb::borrow(a[0]);
    if (is_instance(value, reinterpret_cast<PyObject*>(&PyUnicode_Type)))
        value = global("JsonLoader").attr("load_json")(value);
    if (is_instance(value, reinterpret_cast<PyObject*>(&PyDict_Type))) return global("ModelConfig").attr("load")(value);
    raise(PyExc_ValueError, "Wrong model config. Please provide a dict, json string or path to a json file");
}

}  // namespace nvx::model_assist
