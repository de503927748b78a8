// The facade's own operations: the refused construction, deployment and model
// session tokens through the current region, and configuration loading.
#include "model_assist.hpp"

namespace nvx::model_assist {

namespace {

// The region the process works with, or a ConnectionError before anything is
// sent; what regions.current_region() raises itself passes through.
nb::object current_region() {
    nb::object region = global("regions").attr("current_region")();
    if (region.is_none()) raise(PyExc_ConnectionError, "Could not connect to current region");
    return region;
}

// f(**keywords): the region's operations are called with keyword arguments only.
nb::object call_with_keywords(nb::handle f, nb::handle keywords) {
    return checked(PyObject_Call(f.ptr(), nb::tuple().ptr(), keywords.ptr()));
}

}  // namespace

nb::object refuse_instance(const Args& a) {
    // The name of the class actually constructed, so a derived class names itself in both places.
    nb::str name = nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(a[0].ptr()))).attr("__name__"));
    raise_text(PyExc_SystemError,
               (Text() << name << " class cannot be instantiated. Please call methods directly, e.g. " << name
                       << ".some_method()")
                   .done());
}

nb::object deploy(const Args& a) {
    nb::object region = current_region();
    nb::dict keywords;
    keywords["deployment_key"] = a[0];
    keywords["prefix"] = a[1];
    keywords["model_name"] = a[2];
    keywords["model_dir"] = a[3];
    call_with_keywords(region.attr("deploy_model"), keywords);
    return nb::none();
}

nb::object get_session_token(const Args& a) {
    nb::object region = current_region();
    nb::dict keywords;
    keywords["api_url"] = a[0];
    keywords["for_upload"] = a[1];
    return call_with_keywords(region.attr("get_model_api_session_token"), keywords);
}

nb::object load_config(const Args& a) {
    nb::object value = nb::borrow(a[0]);
    if (is_instance(value, reinterpret_cast<PyObject*>(&PyUnicode_Type)))
        value = global("JsonLoader").attr("load_json")(value);
    if (is_instance(value, reinterpret_cast<PyObject*>(&PyDict_Type))) return global("ModelConfig").attr("load")(value);
    raise(PyExc_ValueError, "Wrong model config. Please provide a dict, json string or path to a json file");
}

}  // namespace nvx::model_assist
