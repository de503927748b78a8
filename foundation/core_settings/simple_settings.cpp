// The single-value settings of CoreSettings: chunk and disk sizes, org_config,
// vendor-wait flags, development settings, user name, container engine,
// local-container and preview flags and the Google Maps API key.
#include "foundation/core_settings/core_settings.hpp"

namespace nvx::core_settings {

// A validation rule: (test, message), the test comparing with a bound.
static nb::object rule(int op, long bound, const char* message) {
    // The operator and bound are captured by value, because the test is called long after this
    // function has returned. With Py_GE and 20, the test is false for 19 and true for 20.
    nb::object test = nb::cpp_function(
        [op, bound](nb::handle value) {
            nb::object b = nb::int_(bound);
            // PyObject_RichCompare returns null when the comparison raises, so its result passes
            // through checked before use.
            return checked(PyObject_RichCompare(value.ptr(), b.ptr(), op));
        },
        "value"_a);
    return nb::make_tuple(test, message);
}

// Reads the raw text without typed_get's conversion. A missing section or key raises, so callers
// wrap it in or_else to supply a default.
static nb::object stored_text(nb::handle self, const char* section, const char* key) {
    return self.attr("config").attr("__getitem__")(section).attr("__getitem__")(key);
}

// Defines the sizes that have bounds. The rules are built once, on the first call, and shared by
// the getters, which can name them without capture because they are static.
void define_simple_settings_a(ClassBuilder& c) {
    // Kept for the life of the process (never released at interpreter exit).
    static nb::handle gt0 = rule(Py_GT, 0, "Must be > 0").release();
    // Together with gt0 this allows chunk sizes from 1 to 1000.
    static nb::handle le1000 = rule(Py_LE, 1000, "Must be <= 1000").release();
    static nb::handle ge20 = rule(Py_GE, 20, "Must be >= 20").release();
    static nb::handle ge60 = rule(Py_GE, 60, "Must be >= 60").release();
    // The upper bound shared by both disk sizes; their lower bounds differ, 20 for CPU nodes and
    // 60 for GPU nodes.
    static nb::handle le100000 = rule(Py_LE, 100000, "Must be <= 100000").release();

    // The four properties here have no setter, so they can be read but not assigned.
    c.property("cloud__upload_chunk_mb",
               [](nb::handle self) { return typed_get(self, "cloud", "upload_chunk_mb", int_type(), {gt0, le1000}); })
        .property(
            "cloud__download_chunk_mb",
            [](nb::handle self) { return typed_get(self, "cloud", "download_chunk_mb", int_type(), {gt0, le1000}); })
        .property("cloud__default_cpu_node_disk_size",
                  [](nb::handle self) {
                      nb::object v =
                          typed_get(self, "cloud", "default_cpu_node_disk_size", int_type(), {ge20, le100000});
                      // The lower bound is applied again to whatever typed_get answered: 15 would
                      // become 20, while 200 stays 200. The upper bound rests on the rule alone.
                      return nb::borrow(import_attr("builtins", "max")(v, 20));
                  })
        .property("cloud__default_gpu_node_disk_size", [](nb::handle self) {
            nb::object v = typed_get(self, "cloud", "default_gpu_node_disk_size", int_type(), {ge60, le100000});
            // As for CPU nodes, but with 60 as the floor, so 59 would become 60.
            return nb::borrow(import_attr("builtins", "max")(v, 60));
        });
}

void define_simple_settings_b(ClassBuilder& c) {
    c.property(
         "org_config__refresh_interval_in_minutes",
         [](nb::handle self) {
             // Falls back to 1440 minutes, which is 24 hours. The stored key is
             // "refresh_interval", without the unit the property name carries.
             return or_else<nb::object>(nb::int_(1440),
                                        [&] { return typed_get(self, "org_config", "refresh_interval", int_type()); });
         },
         [](nb::handle self, nb::handle value) {
             // Takes the property name to compare with the current value, then the section and key
             // to store under.
             write_if_changed(self, "org_config__refresh_interval_in_minutes", "org_config", "refresh_interval", value);
         })
        .property(
            "org_config__hash_value",
            [](nb::handle self) {
                // None stands for a hash that could not be read, which keeps it apart from any
                // stored text.
                return or_else<nb::object>(nb::none(),
                                           [&] { return typed_get(self, "org_config", "hash_value", str_type()); });
            },
            [](nb::handle self, nb::handle value) {
                // Compared before the type check, so assigning None while no hash can be read
                // returns quietly instead of raising TypeError.
                if (self.attr("org_config__hash_value").equal(value)) return;
                // A new value must be a text; None or bytes that differ from the current value are
                // refused before anything is stored.
                if (!PyUnicode_Check(value.ptr()))
                    raise(PyExc_TypeError, "hash_value must be a text, not " + class_name(value));
                store_value(self, nb::str("org_config"), nb::str("hash_value"), value);
                self.attr("_save")();
            })
        .property(
            "org_config__last_check_date",
            [](nb::handle self) {
                // None means that no check date could be read. The setter saves without comparing,
                // so assigning the same number again still saves.
                return or_else<nb::object>(
                    nb::none(), [&] { return typed_get(self, "org_config", "last_check_date", float_type()); });
            },
            [](nb::handle self, nb::handle value) { self.attr("_save_value")("org_config", "last_check_date", value); })
        .property("cloud__always_wait_until_cloud_vendor_ready",
                  [](nb::handle self) {
                      // A flag that cannot be read counts as off. Both vendor-wait flags are
                      // read-only here, and nothing in these getters stops the two from being on
                      // together.
                      return or_else<nb::object>(nb::bool_(false), [&] {
                          return typed_get(self, "cloud", "always_wait_until_cloud_vendor_ready", bool_type());
                      });
                  })
        .property("cloud__never_wait_until_cloud_vendor_ready", [](nb::handle self) {
            return or_else<nb::object>(nb::bool_(false), [&] {
                return typed_get(self, "cloud", "never_wait_until_cloud_vendor_ready", bool_type());
            });
        });
}

void define_simple_settings_c(ClassBuilder& c) {
    c.property(
         "development_settings__use_development_ami",
         [](nb::handle self) {
             return or_else<nb::object>(nb::bool_(false), [&] {
                 nb::object t = stored_text(self, "development_settings", "use_development_ami");
                 // Case and surrounding spaces are ignored, but no other word counts: " TRUE " is
                 // true, while "1" and "yes" are false.
                 return nb::object(nb::bool_(t.attr("lower")().attr("strip")().equal(nb::str("true"))));
             });
         },
         [](nb::handle self, nb::handle value) {
             // Compares the value as given, before it is turned into a flag. 1 equals True in
             // Python and so changes nothing when the flag is on.
             if (self.attr("development_settings__use_development_ami").equal(value)) return;
             // Stores the truth of the value in the one spelling the getter accepts as true, so
             // assigning "yes" stores "True" and reads back as True.
             store_value(self, nb::str("development_settings"), nb::str("use_development_ami"),
                         nb::str(truthy(value) ? "True" : "False"));
             self.attr("_save")();
         })
        .property("development_settings__profiler_node_second",
                  [](nb::handle self) {
                      return or_else<nb::object>(nb::int_(0), [&] {
                          // Python's int reads the text, so "30" gives 30; a missing key or a text
                          // such as "abc" gives 0.
                          return int_type()(stored_text(self, "development_settings", "profiler_node_second"));
                      });
                  })
        .property("current_username",
                  [](nb::handle) -> nb::object {
                      // Asks the operating system on each read and uses no setting. getuser raises
                      // when it finds neither a user variable nor a password entry, as can happen
                      // in a container, and the fixed name is answered instead.
                      return or_else_with([] { return import_attr("getpass", "getuser")(); },
                                          [](nb::python_error& e) -> nb::object {
                                              log.error("Could not run getpass", exc_info(e));
                                              return nb::str("norvane_ai");
                                          });
                  })
        .property(
            "container__engine",
            [](nb::handle self) {
                // Docker is the engine when none can be read. The setter has no check of its own
                // on the engine's name.
                return or_else<nb::object>(nb::str("docker"),
                                           [&] { return typed_get(self, "container", "engine", str_type()); });
            },
            [](nb::handle self, nb::handle value) {
                write_if_changed(self, "container__engine", "container", "engine", value);
            })
        .property(
            "cnt_eng", [](nb::handle self) { return self.attr("container__engine"); },
            [](nb::handle self, nb::handle value) {
                // A second name for container__engine: reading and writing both pass through that
                // property, so the two cannot differ and an override of it serves both.
                if (self.attr("cnt_eng").equal(value)) return;
                self.attr("container__engine") = value;
            })
        .property(
            "cloud__local_container_enabled",
            [](nb::handle self) {
                // A missing or unreadable flag leaves local containers off.
                return or_else<nb::object>(
                    nb::bool_(false), [&] { return typed_get(self, "cloud", "local_container_enabled", bool_type()); });
            },
            [](nb::handle self, nb::handle value) {
                write_if_changed(self, "cloud__local_container_enabled", "cloud", "local_container_enabled", value);
            })
        .property("cloud__preview_saas",
                  [](nb::handle self) {
                      // Off unless the stored setting says otherwise; there is no setter.
                      return or_else<nb::object>(nb::bool_(false),
                                                 [&] { return typed_get(self, "cloud", "preview_saas", bool_type()); });
                  })
        .property(
            "cloud__google_maps_api_key",
            [](nb::handle self) {
                return or_else<nb::object>(nb::str(""),
                                           [&] { return typed_get(self, "cloud", "google_maps_api_key", str_type()); });
            },
            [](nb::handle self, nb::handle value) {
                // None is taken as an empty text, the same value the getter falls back to, so
                // clearing a key that was not set compares equal and changes nothing.
                nb::object v = value.is_none() ? nb::object(nb::str("")) : nb::borrow(value);
                write_if_changed(self, "cloud__google_maps_api_key", "cloud", "google_maps_api_key", v);
            });
}

}  // namespace nvx::core_settings
