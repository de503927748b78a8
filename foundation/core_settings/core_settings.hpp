// core_settings: the user's settings file, its typed accessors and the
// process-wide instance. Shared declarations of the module's source files.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::core_settings {

// The module object: names that callers may replace (OSHelper, K8sConfig,
// CoreSpec) are read from it at call time.
extern const Logger log;

// The builtin type objects that name the four key types.
inline nb::handle str_type() { return nb::handle((PyObject*)&PyUnicode_Type); }
inline nb::handle int_type() { return nb::handle((PyObject*)&PyLong_Type); }
inline nb::handle float_type() { return nb::handle((PyObject*)&PyFloat_Type); }
inline nb::handle bool_type() { return nb::handle((PyObject*)&PyBool_Type); }

// len(o) >= n for a text; false for anything else (None included).
bool text_at_least(nb::handle o, Py_ssize_t n);

// Texts go into the INI store with every per-cent sign doubled, so that a
// value such as a password holding "%" is stored and read back unchanged
// (the store reads "%%" as "%"). Anything that is not a text passes as it
// is, so the store itself refuses it.
nb::object escape(nb::handle value);
// self.config.set(section, key, escape(value)), adding the section when
// missing, under the write lock. ValueError, before anything changes, when the
// settings file could not hold the section name, key or value as given.
void store_value(nb::handle self, nb::handle section, nb::handle key, nb::handle value);

// The setter of the common form: self._save_value(section, key, value), only
// when the value differs from what self.<accessor> reads.
void write_if_changed(nb::handle self, const char* accessor, const char* section, const char* key, nb::handle value);

// self._get(section, key, key_type, *rules)
nb::object typed_get(nb::handle self, const char* section, const char* key, nb::handle key_type,
                     std::initializer_list<nb::handle> rules = {});

// Each part of the classes, in class order.
void define_conf_base(nb::module_& m);
nb::object define_core_settings(nb::module_& m, nb::handle base);
void define_simple_settings_a(ClassBuilder& c);  // chunk sizes and disk sizes
void define_records(ClassBuilder& c);            // accounts, regions, connections, node counter
void define_simple_settings_b(ClassBuilder& c);  // org_config and vendor-wait flags
void define_network(ClassBuilder& c);            // proxy and TLS settings
void define_simple_settings_c(ClassBuilder& c);  // development, user name, container, flags, API key

}  // namespace nvx::core_settings
