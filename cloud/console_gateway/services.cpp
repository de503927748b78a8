// External services, git push, passwords, code generation and the browser
// session (not built yet).
#include "console_gateway.hpp"

namespace nvx::console_gateway {

// Refuses the gateway operations for services, passwords, git, code generation and the browser
// session: each hands its arguments to not_built, which raises NotImplementedError before anything
// is sent. The one exception is make_hidden_input_parser, which builds a real class.
static nb::object not_built(const Args&) { raise(PyExc_NotImplementedError, "this console operation is not built yet"); }

nb::object convert_ext_svc_dict_to_external_svc(const Args& a) { return not_built(a); }
nb::object change_password(const Args& a) { return not_built(a); }
nb::object reset_password(const Args& a) { return not_built(a); }
nb::object gpt_get_code(const Args& a) { return not_built(a); }
nb::object get_workflow_service_by_key(const Args& a) { return not_built(a); }
nb::object get_experiment_service(const Args& a) { return not_built(a); }
nb::object get_workflow_services(const Args& a) { return not_built(a); }
nb::object get_experiment_services(const Args& a) { return not_built(a); }
nb::object get_observability_services(const Args& a) { return not_built(a); }
nb::object get_external_services(const Args& a) { return not_built(a); }
nb::object get_external_service_token(const Args& a) { return not_built(a); }
nb::object push_files_to_git(const Args& a) { return not_built(a); }
nb::object get_console_browser_session_cookies(const Args& a) { return not_built(a); }

// The base class is imported when this runs. No member is added before create(), so
// HiddenInputParser parses exactly as HTMLParser does, whose tag handlers do nothing until a
// subclass overrides them.
nb::object make_hidden_input_parser(nb::handle module) {
    ClassStatement c(module, "HiddenInputParser", {import_attr("html.parser", "HTMLParser")});
    return c.create();
}

}  // namespace nvx::console_gateway
