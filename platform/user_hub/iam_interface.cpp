// The cloud user record, the identity-manager interface's constructor and
// empty operation bodies, and the helpers the managers and the facade share.
#include "user_hub.hpp"

namespace nvx::user_hub {


void log(nb::handle self, const char* level, nb::handle text) { self.attr("logger").attr(level)(text); }

void log_with_traceback(nb::handle self, const char* level, nb::handle text, nb::python_error& e) {
    Handling handling(e);
    self.attr("logger").attr(level)(text, "exc_info"_a = true);
}

nb::dict name_tag() {
    nb::dict tag;
    tag["Key"] = "Name";
    tag["Value"] = "norvane";
    return tag;
}

nb::object cu_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("username") = a[1];
    self.attr("account_id") = a[2];
    return nb::none();
}

nb::object cu_str(const Args& a) {
    nb::handle self = a[0];
    return (Text() << "User - username: " << self.attr("username") << " , account_id: " << self.attr("account_id"))
        .done();
}

nb::object iam_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("region") = a[1];
    self.attr("auth") = a[2];
    // A logger of the standard facility named after the manager's own class.
    nb::object name = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
    self.attr("logger") = global("logging").attr("getLogger")(name);
    return nb::none();
}

nb::object iam_base_body(const Args&) { return nb::none(); }

}  // namespace nvx::user_hub
