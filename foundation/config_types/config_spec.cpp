// config_spec: the kinds of configuration and the environments that a
// configuration run serves.
#include "nvx/nvx.hpp"
#include "nvx/documented.hpp"

namespace nvx::config_spec {

static nb::handle ConfType, NVXEnvironment;

// One behaviour shared by both enumerations.
static nb::object name_to_lower(nb::handle self) { return self.attr("name").attr("lower")(); }

static nb::list supported_conf_types(nb::handle self) {
    nb::list kinds;
    if (self.is(NVXEnvironment.attr("APP"))) {
        kinds.append(ConfType.attr("APP"));
    } else if (self.is(NVXEnvironment.attr("NODE"))) {
        kinds.append(ConfType.attr("NODE"));
    } else {
        // A value without a name of its own is shown as str() shows it.
        nb::object name = has_attr(self, "name") ? nb::str(self.attr("name")) : nb::str(self);
        raise_text(PyExc_OSError, (Text() << "Environment : " << name << " is not known").done());
    }
    kinds.append(ConfType.attr("CORE"));  // the environment's own kind first, CORE second
    return kinds;
}

void define(nb::module_& m) {
    EnumBuilder conf_type(m, "ConfType", EnumBase::plain,
                          {{"APP", nb::int_(0)}, {"CORE", nb::int_(1)}, {"NODE", nb::int_(2)}});
    conf_type.method("name_to_lower", &name_to_lower, "Return the member's name in lower case.");
    document_class(conf_type, "The kinds of configuration: an app's, the core's and a worker node's.");
    ConfType = conf_type.cls();

    EnumBuilder environment(m, "NVXEnvironment", EnumBase::plain, {{"APP", nb::int_(0)}, {"NODE", nb::int_(1)}});
    environment.method("name_to_lower", &name_to_lower, "Return the member's name in lower case.")
        .method("supported_conf_types", &supported_conf_types,
                "Return the configuration kinds this environment takes: its own (APP or NODE), then CORE.\n\n"
                "Raises OSError for a value that is neither environment.");
    document_class(environment, "The environments a configuration run serves: an app or a worker node.");
    NVXEnvironment = environment.cls();
}

}  // namespace nvx::config_spec

NVX_MODULE(config_spec, m) { nvx::config_spec::define(m); }
