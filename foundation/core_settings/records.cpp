// The multi-record state of CoreSettings: cloud accounts and the default one,
// Kubernetes region logins and the default region, saved connections and the
// node counter.
#include "foundation/core_settings/core_settings.hpp"

namespace nvx::core_settings {

// Imported on call, so norvanecore.conf_model is needed first when saved connections are read, not
// when this module loads.
static nb::object preset_type() { return import_attr("norvanecore.conf_model", "PresetConnectionConfigurations"); }

// A failed read is logged and answered as None, so code that uses the property tests for None
// instead of catching.
static nb::object default_config_index(nb::handle self) {
    return or_else_with([&] { return typed_get(self, "cloud", "default_config", int_type()); },
                        [](nb::python_error& e) -> nb::object {
                            log.warning("Could not read default config index", exc_info(e));
                            return nb::none();
                        });
}

// Stores the index as text, reads it back through the property, then saves. The order of these
// steps matters.
static void set_default_config_index(nb::handle self, nb::handle value) {
    // An equal value ends here without a store or a save. After a failed read the current value is
    // None, so assigning None then does nothing.
    if (self.attr("cloud__default_config_index").equal(value)) return;
    store_value(self, nb::str("cloud"), nb::str("default_config"), nb::str(value));
    // Cleared before the reread, so a message about the old value does not outlive it.
    self.attr("validation_error") = "";
    nb::object reread = self.attr("cloud__default_config_index");  // replaces a text that is no integer by the default
    (void)reread;
    // Must follow the reread, which may have changed the stored text; saving earlier would write
    // the text as it was given.
    self.attr("_save")();
}

// Turns the index into a section name, so index 2 reads section "cloud_config_2", and returns that
// section's options as a new dict. The answer is None without an index, without such a section, or
// for a negative index.
static nb::object cloud_default_config(nb::handle self) {
    nb::object index = self.attr("cloud__default_config_index");
    if (index.is_none()) return nb::none();
    nb::object name = (Text() << "cloud_config_" << index).done();
    nb::object config = self.attr("config");
    if (!truthy(config.attr("has_section")(name))) return nb::none();
    // Python makes the comparison, so an integer too large for a C long still works. The result is
    // 1, 0, or -1 with a Python error set, hence the two tests below.
    int non_negative = PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_GE);
    if (non_negative < 0) throw nb::python_error();
    if (non_negative == 0) return nb::none();
    nb::dict out;
    nb::object section = config.attr("__getitem__")(name);
    // Copied option by option, so adding or replacing keys in the answer leaves the config section
    // as it is.
    for (nb::handle option : section) out[option] = section.attr("__getitem__")(option);
    return out;
}

// A key that cannot be read becomes an empty text, so the setter can compare with it without
// handling an error.
static nb::object k8s_default_region_key(nb::handle self) {
    return or_else<nb::object>(nb::str(""), [&] { return typed_get(self, "k8s", "default_region_key", str_type()); });
}

static nb::list get_k8s_config_list(nb::handle self) {
    nb::object k8s_config = global("K8sConfig");
    nb::list out;
    for (nb::handle d : self.attr("_get_section_list")("k8s_config_")) out.append(k8s_config.attr("from_dict")(d));
    return out;
}

// Every login keeps the position of its first occurrence and the record of its last.
static nb::list unique_k8s_config_list(nb::handle /*self*/, nb::handle configs) {
    // Assigning to a key a dict already holds replaces the value but keeps its place. Records A1,
    // B1, A2, where A1 and A2 share host and e-mail, come out as A2, B1.
    nb::dict by_login;
    for (nb::handle c : configs) by_login[nb::make_tuple(c.attr("host_dns"), c.attr("email"))] = c;
    return nb::list(by_login.attr("values")());
}

// Drops repeated logins, writes the rest as numbered-section dicts under one prefix, then moves
// the default region.
static void save_k8s_config_list(nb::handle self, nb::handle configs) {
    // An override may answer any sequence, as a Python caller would take it.
    nb::object unique = self.attr("_get_unique_k8s_config_list")(configs);
    nb::list dicts;
    for (nb::handle c : unique) dicts.append(c.attr("to_dict")());
    self.attr("_save_section_list")("k8s_config_", dicts);
    size_t count = nb::len(unique);
    // Taken from the end of the unique list: for A1, B1, A2 that list is A2, B1, so B1 gives the
    // key. An empty list leaves the default key as it was.
    if (count > 0) self.attr("k8s__default_region_key") = unique[nb::int_(count - 1)].attr("key");
    // Fewer records out than in means that some login was repeated, such as 3 given and 2 kept.
    if (count < nb::len(configs))
        log.info("While saving region info, some regions appeared multiple times. Saved the last one.");
}

// Stored text is decoded into the record. With no section, no option or an empty text the answer
// is a record with an empty list, and an ordinary failure becomes an OSError with the first error
// as its cause.
static nb::object get_preset_conn_confs(nb::handle self) {
    try {
        nb::object config = self.attr("config");
        // Tested before reading, so a config without saved connections reaches the empty record
        // below rather than the error path.
        if (truthy(config.attr("has_section")("connections")) &&
            truthy(config.attr("has_option")("connections", "data"))) {
            nb::object data = typed_get(self, "connections", "data", str_type());
            if (truthy(data)) return preset_type().attr("from_base64_str")(data);
        }
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        raise_from(PyExc_OSError, "Could not read preset connections", e.value());
    }
    return preset_type()("preset_conn_conf_list"_a = nb::list());
}

// Unlike the index setter, this one does not compare first: every assignment stores and saves.
static void set_preset_conn_confs(nb::handle self, nb::handle value) {
    store_value(self, nb::str("connections"), nb::str("data"), value.attr("to_base64_str")());
    self.attr("_save")();
}

// Reading can write: when the number cannot be read, 0 is saved and returned, so the next
// increment gives 1.
static nb::object latest_node_number(nb::handle self) {
    try {
        return typed_get(self, "cloud", "latest_node_number", int_type());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        self.attr("_save_value")("cloud", "latest_node_number", 0);
        return nb::int_(0);
    }
}

// The bodies go through Python attributes rather than calling the C++ functions directly, so a
// subclass that overrides a property or method is respected.
void define_records(ClassBuilder& c) {
    c.property("cloud__default_config_index", &default_config_index, &set_default_config_index)
        .property(
            "cloud_config_list", [](nb::handle self) { return self.attr("_get_section_list")("cloud_config_"); },
            [](nb::handle self, nb::handle value) { self.attr("_save_section_list")("cloud_config_", value); })
        .property("k8s__default_region_key", &k8s_default_region_key,
                  [](nb::handle self, nb::handle value) {
                      // Avoids a save when the key stays the same, as when save_k8s_config_list
                      // picks the region that is already the default.
                      if (self.attr("k8s__default_region_key").equal(value)) return;
                      self.attr("_save_value")("k8s", "default_region_key", value);
                  })
        .method("get_k8s_config_list", &get_k8s_config_list,
                "Return the saved Kubernetes region logins as K8sConfig records.")
        .method("_get_unique_k8s_config_list", &unique_k8s_config_list, "k8s_config_list"_a)
        .method("save_k8s_config_list", &save_k8s_config_list, "k8s_config_list"_a,
                "Save the Kubernetes region logins, one per host and e-mail (the last record of each kept),\n"
                "and make the last one the default region.")
        .property("preset_conn_confs", &get_preset_conn_confs, &set_preset_conn_confs)
        .property("cloud_default_config", &cloud_default_config)
        .method(
            "add_cloud_config",
            [](nb::handle self, nb::handle d) {
                nb::object accounts = self.attr("cloud_config_list");
                accounts.attr("append")(d);
                // Assigning the list back is what reaches _save_section_list; the append makes no
                // such call.
                self.attr("cloud_config_list") = accounts;
            },
            "cloud_settings_dict"_a, "Add a cloud account's dict at the end of `cloud_config_list` and save.")
        .method(
            "add_cloud_config_as_default",
            [](nb::handle self, nb::handle d) {
                // The account must be added first, because the index comes from the new length:
                // with three accounts before, the list is read again with four and the index
                // becomes 3.
                self.attr("add_cloud_config")(d);
                self.attr("cloud__default_config_index") =
                    nb::int_(static_cast<long>(nb::len(nb::object(self.attr("cloud_config_list")))) - 1);
            },
            "cloud_settings_dict"_a, "Add a cloud account's dict and make it the default account.")
        .property("cloud__latest_node_number", &latest_node_number,
                  [](nb::handle self, nb::handle value) {
                      if (self.attr("cloud__latest_node_number").equal(value)) return;
                      self.attr("_save_value")("cloud", "latest_node_number", value);
                  })
        .method(
            "increment_cloud_latest_node_number",
            [](nb::handle self) {
                // Reads the number, then assigns the sum through the property, which saves it: 7
                // becomes 8.
                nb::object n = self.attr("cloud__latest_node_number");
                self.attr("cloud__latest_node_number") = n.attr("__add__")(1);
            },
            "Add one to `cloud__latest_node_number` and save.");
}

}  // namespace nvx::core_settings
