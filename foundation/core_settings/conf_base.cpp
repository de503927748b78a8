// ConfBase: where the settings files lie, how they are read and the one
// writer of the user's file, plus the typed reads built on the two stores.
#include "foundation/core_settings/core_settings.hpp"
#include "nvx/replaced_file.hpp"

#include <memory>

namespace nvx::core_settings {

static const char* const kSunset = "Norvane AI is sunsetting AWS AMI workers. Please use Kubernetes";

// ---------------------------------------------------------------------------
// Small helpers shared by the module's files
// ---------------------------------------------------------------------------

bool text_at_least(nb::handle o, Py_ssize_t n) {
    return o && PyUnicode_Check(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) >= n;
}

nb::object escape(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return value.attr("replace")("%", "%%");
    return nb::borrow(value);
}

nb::object typed_get(nb::handle self, const char* section, const char* key, nb::handle key_type,
                     std::initializer_list<nb::handle> rules) {
    nb::list args;
    args.append(section);
    args.append(key);
    args.append(key_type);
    for (nb::handle r : rules) args.append(r);
    return self.attr("_get")(*nb::tuple(args));
}

void write_if_changed(nb::handle self, const char* accessor, const char* section, const char* key, nb::handle value) {
    if (self.attr(accessor).equal(value)) return;
    self.attr("_save_value")(section, key, value);
}

// ---------------------------------------------------------------------------
// The write lock: one per settings object, the support layer's timed lock.
// ---------------------------------------------------------------------------

struct WriteLock {
    TimedMutex mutex;
    std::unique_ptr<LockGuard> held;  // while a `with` block of Python code holds it
};

static WriteLock& write_lock_of(nb::handle lock_object) { return nb::cast<WriteLock&>(lock_object); }

static void define_write_lock(nb::module_& m) {
    nb::class_<WriteLock>(m, "_SettingsWriteLock")
        .def(nb::init<>())
        .def("__enter__",
             [](nb::handle self) {
                 WriteLock& w = write_lock_of(self);
                 auto guard = std::make_unique<LockGuard>(w.mutex);
                 w.held = std::move(guard);
                 return nb::borrow(self);
             })
        .def("__exit__",
             [](WriteLock& w, nb::args) {
                 w.held.reset();
                 return false;
             })
        .def("locked", [](WriteLock& w) {
            if (!w.mutex.native().try_lock()) return true;
            w.mutex.native().unlock();
            return false;
        });
}

// Every change of the settings in memory and the snapshot a save writes are
// made under this lock, so a save never sees the settings half changed.
static std::unique_ptr<LockGuard> hold_write_lock(nb::handle lock_object) {
    return std::make_unique<LockGuard>(write_lock_of(lock_object).mutex);
}

static nb::object new_store() { return import_attr("configparser", "ConfigParser")(); }

// ---------------------------------------------------------------------------
// What the file can hold. A key or value the file cannot hold as written
// would make the next start set the whole file aside, so it is refused before
// anything changes. The format itself decides: the candidate is written by a
// parser of the stores' kind as a save writes it and read back as a start
// reads the file (universal newlines).
// ---------------------------------------------------------------------------

using Options = std::vector<std::pair<nb::object, nb::object>>;  // (key, text as the store holds it)

// The file is UTF-8: a lone surrogate has no form there.
static bool has_utf8_form(nb::handle o) {
    if (!PyUnicode_Check(o.ptr())) return true;  // not a text: the parser's own TypeError follows
    if (PyUnicode_AsUTF8AndSize(o.ptr(), nullptr)) return true;
    if (!clear_error_if(PyExc_UnicodeEncodeError)) throw nb::python_error();
    return false;
}

static bool reads_back(nb::handle section, const Options& options) {
    nb::object written_parser = new_store();
    written_parser.attr("add_section")(section);
    nb::list expected;
    for (const auto& [key, raw] : options) {
        written_parser.attr("set")(section, key, raw);  // the store's TypeError or ValueError for a bad type
        expected.append(nb::make_tuple(written_parser.attr("optionxform")(key), raw));
    }
    nb::object buffer = import_attr("io", "StringIO")();
    written_parser.attr("write")(buffer);
    nb::object read_parser = new_store();
    try {
        read_parser.attr("read_file")(
            import_attr("io", "StringIO")(buffer.attr("getvalue")(), "newline"_a = nb::none()));
    } catch (nb::python_error& e) {
        if (e.matches(import_attr("configparser", "Error"))) return false;
        throw;
    }
    nb::list sections;
    sections.append(section);
    if (!read_parser.attr("sections")().equal(sections)) return false;
    return read_parser.attr("items")(section, "raw"_a = true).equal(expected);
}

static const char* const kNoUtf8 = ": it holds a character that has no UTF-8 form";
static const char* const kNotBack = ": it would not read back as written";

[[noreturn]] static void refuse_key(nb::handle section, nb::handle key, const char* why) {
    raise_text(PyExc_ValueError, (Text() << "The settings file cannot hold the key " << nb::repr(key) << " in section "
                                         << nb::repr(section) << why)
                                     .done());
}

// The value itself is never quoted: it may be a password.
[[noreturn]] static void refuse_value(nb::handle section, nb::handle key, const char* why) {
    raise_text(PyExc_ValueError, (Text() << "The settings file cannot hold the value of " << nb::repr(key)
                                         << " in section " << nb::repr(section) << why)
                                     .done());
}

static void check_storable(nb::handle section, const Options& options) {
    if (!has_utf8_form(section))
        raise_text(
            PyExc_ValueError,
            (Text() << "The settings file cannot hold the section name " << nb::repr(section) << kNoUtf8).done());
    for (const auto& [key, raw] : options) {
        if (!has_utf8_form(key)) refuse_key(section, key, kNoUtf8);
        if (!has_utf8_form(raw)) refuse_value(section, key, kNoUtf8);
    }
    if (reads_back(section, options)) return;
    // Find the piece to name.
    if (!reads_back(section, {}))
        raise_text(
            PyExc_ValueError,
            (Text() << "The settings file cannot hold the section name " << nb::repr(section) << kNotBack).done());
    for (const auto& [key, raw] : options) {
        if (!reads_back(section, {{key, nb::str("")}})) refuse_key(section, key, kNotBack);
        if (!reads_back(section, {{key, raw}})) refuse_value(section, key, kNotBack);
    }
    raise_text(PyExc_ValueError,
               (Text() << "The settings file cannot hold the section " << nb::repr(section) << " as given" << kNotBack)
                   .done());
}

void store_value(nb::handle self, nb::handle section, nb::handle key, nb::handle value) {
    nb::object raw = escape(value);
    check_storable(section, {{nb::borrow(key), raw}});
    nb::object config = self.attr("config");
    nb::object lock_object = self.attr("write_lock");
    auto held = hold_write_lock(lock_object);
    if (!truthy(config.attr("has_section")(section))) config.attr("add_section")(section);
    config.attr("set")(section, key, raw);
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

static void read_store(nb::handle store, nb::handle path) {
    nb::object f = import_attr("builtins", "open")(path, "r", "encoding"_a = "utf-8");
    try {
        store.attr("read_file")(f, "source"_a = path);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

static void best_effort_close(nb::handle f) {
    or_else_with([&] { f.attr("close")(); }, [](nb::python_error&) {});
}

// The file holds the user's accounts and logins: it is written beside the
// target under a temporary name created owner-only, flushed to disk and then
// put in place in one rename, so it is never seen half-written or lost. The
// temporary copies of saves that were killed midway (full copies of the
// credentials) go first; a save in progress elsewhere keeps its own.
static void write_private_file(nb::handle target, nb::handle data) {
    ReplacedFile out(target, 0600);
    nb::object os = import_module("os");
    // A copy of the descriptor: closing the file object keeps the temporary file's lock.
    nb::object copy = os.attr("dup")(out.fd());
    nb::object f;
    try {
        f = os.attr("fdopen")(copy, "wb");
    } catch (...) {
        or_else_with([&] { os.attr("close")(copy); }, [](nb::python_error&) {});
        throw;
    }
    try {
        f.attr("write")(data);
        f.attr("flush")();
    } catch (...) {
        best_effort_close(f);
        throw;
    }
    f.attr("close")();
    out.commit();
}

static bool unreadable_file(nb::python_error& e) {
    return e.matches(import_attr("configparser", "Error")) || e.matches(PyExc_UnicodeDecodeError);
}

// A user's file that no longer parses is moved aside, never overwritten, so
// the accounts in it can still be recovered by hand. Answers the new name, or
// None when it could not be moved.
static nb::object keep_aside(nb::handle path) {
    nb::object base = (Text() << path << ".unreadable-" << import_attr("time", "strftime")("%Y%m%d-%H%M%S")).done();
    for (int n = 0; n < 1000; ++n) {
        nb::object cand = n == 0 ? base : nb::object((Text() << base << "-" << std::to_string(n)).done());
        if (path_exists(cand)) continue;
        try {
            import_attr("os", "rename")(path, cand);
            return cand;
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            return nb::none();
        }
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Operations of ConfBase
// ---------------------------------------------------------------------------

static void conf_init(nb::handle self) {
    self.attr("default_config") = new_store();
    nb::object default_path = self.attr("get_default_config_file_path")();
    if (!path_exists(default_path))
        raise_text(PyExc_FileNotFoundError,
                   (Text() << "Configuration file " << default_path << " cannot be found.").done());
    read_store(self.attr("default_config"), default_path);

    self.attr("config") = new_store();
    nb::object user_path = self.attr("get_config_file_path")();
    if (!path_exists(user_path)) {
        read_store(self.attr("config"), default_path);
    } else {
        try {
            read_store(self.attr("config"), user_path);
        } catch (nb::python_error& e) {
            if (!unreadable_file(e)) throw;
            // Only the kind of fault is logged: the parser's text quotes the line, which may hold a password.
            std::string kind = class_name(e.value());
            nb::object aside = keep_aside(user_path);
            if (aside.is_none())
                log.warning("The settings file %s cannot be read (%s) and could not be moved aside; "
                            "the default settings are used",
                            user_path, text(kind));
            else
                log.warning("The settings file %s cannot be read (%s); it was kept as %s and the default "
                            "settings are used",
                            user_path, text(kind), aside);
            self.attr("config") = new_store();
            read_store(self.attr("config"), default_path);
        }
    }

    self.attr("write_lock") = global("_SettingsWriteLock")();
    self.attr("raise_validation_error") = false;
    self.attr("validation_error") = "";
}

static nb::object get_default_config_file_path(nb::handle self) {
    return path_join({self.attr("get_default_config_dir")(), self.attr("get_conf_file_name")()});
}

static nb::object get_config_dir(nb::handle self) { return path_join({home_dir(), self.attr("CONFIG_DIR")}); }

static nb::object get_config_file_path(nb::handle self) {
    return path_join({self.attr("get_config_dir")(), self.attr("get_conf_file_name")()});
}

static void create_core_settings(nb::handle self) {
    nb::object target = path_join({self.attr("get_config_dir")(), self.attr("get_conf_file_name")()});
    nb::object f = import_attr("builtins", "open")(self.attr("get_default_config_file_path")(), "rb");
    nb::object data;
    try {
        data = f.attr("read")();
    } catch (...) {
        best_effort_close(f);
        throw;
    }
    f.attr("close")();
    write_private_file(target, data);
}

static void create_config_dir(nb::handle self) {
    nb::object dir = self.attr("get_config_dir")();
    if (path_exists(dir)) return;
    import_attr("os", "makedirs")(dir, "mode"_a = 0700);
    import_attr("os", "chmod")(dir, 0700);  // owner-only whatever the umask leaves
    self.attr("create_core_settings")();
    nb::object helper = global("OSHelper");
    if (truthy(helper.attr("is_windows")())) helper.attr("make_windows_file_hidden")(dir);
}

static void conf_save(nb::handle self) {
    nb::object lock_object = self.attr("write_lock");
    auto held = hold_write_lock(lock_object);
    try {
        if (!path_exists(self.attr("get_config_dir")())) self.attr("create_config_dir")();
        // Changes of the settings wait for the lock, so this is a snapshot.
        nb::object buffer = import_attr("io", "StringIO")();
        self.attr("config").attr("write")(buffer);
        nb::object data = buffer.attr("getvalue")().attr("encode")("utf-8");
        write_private_file(self.attr("get_config_file_path")(), data);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        log.warning("Could not save to core config file. Setting will not be preserved", exc_info(e));
        return;
    }
}

// ---------------------------------------------------------------------------
// Typed reads and writes
// ---------------------------------------------------------------------------

static nb::object convert_key_value(nb::handle value, nb::handle key_type) {
    if (key_type.equal(str_type())) return nb::str(value);
    if (key_type.equal(int_type())) return int_type()(value);
    if (key_type.equal(float_type())) return float_type()(value);
    if (key_type.equal(bool_type()))
        return nb::bool_(nb::str(value).attr("lower")().attr("strip")().equal(nb::str("true")));
    raise_text(PyExc_SystemError, (Text() << "Unsupported key_type: " << key_type).done());
}

static nb::object lookup(nb::handle store, nb::handle section, nb::handle key) {
    return store.attr("__getitem__")(section).attr("__getitem__")(key);
}

static nb::object conf_get(nb::handle self, nb::object section, nb::object key, nb::object key_type, nb::args rules) {
    nb::object config = self.attr("config");
    nb::object default_config = self.attr("default_config");
    nb::object value;
    try {
        value = lookup(config, section, key);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) {
            log.debug("[%s][%s] could not be read", section, key);
            throw;
        }
        try {
            nb::object default_text = lookup(default_config, section, key);
            log.debug("[%s][%s] was not found in %s file, using default value = %s", section, key,
                      self.attr("get_conf_file_name")(), default_text);
            store_value(self, section, key, default_text);
            self.attr("_save")();
            value = default_text;
        } catch (nb::python_error&) {
            log.debug("Could not find default value for [%s][%s]", section, key);
            throw;
        }
    }

    nb::object converted;
    try {
        converted = self.attr("_convert_key_value")(value, key_type);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        nb::object default_text = lookup(default_config, section, key);
        log.warning("Configuration error occurred while reading [%s] %s = %s from %s. Type needs to be %s. "
                    "\nUsing default value %s. \nError msg: %s",
                    section, key, value, self.attr("get_conf_file_name")(), key_type, default_text, e.value());
        converted = self.attr("_convert_key_value")(default_text, key_type);
        store_value(self, section, key, nb::str(converted));
    }

    for (nb::handle rule : rules) {
        if (!PySequence_Check(rule.ptr()) || PyUnicode_Check(rule.ptr()) || nb::len(rule) != 2)
            raise_text(
                PyExc_ValueError,
                (Text() << "A validation rule must be a pair of a test and a message, not " << nb::repr(rule)).done());
        nb::object test = rule[0], message = rule[1];
        if (truthy(test(converted))) continue;

        nb::object default_value = self.attr("_convert_key_value")(lookup(default_config, section, key), key_type);
        check_that([&] { return truthy(test(default_value)); },
                   [&] {
                       return (Text() << "Default configuration value fails validation: [" << section << "] " << key
                                      << " value " << converted << " is not valid. " << message
                                      << ". \nPlease re-install Norvane AI to ensure configuration file integrity")
                           .done();
                   });
        log.warning("[%s] %s value %s is not valid. %s", section, key, converted, message);
        store_value(self, section, key, nb::str(default_value));
        self.attr("validation_error") = message;
        if (truthy(self.attr("raise_validation_error"))) {
            self.attr("raise_validation_error") = false;
            raise_text(PyExc_ValueError, str(message));
        }
        self.attr("_save")();
        return default_value;
    }
    return converted;
}

// The loop ends at the first missing name; a pattern that names the same key at
// every index would never get there, so it is refused before anything is read.
static nb::list get_list(nb::handle section_dict, nb::handle key_format) {
    nb::object first = key_format.attr("format")(0);
    if (equals(first, key_format.attr("format")(1)))
        raise_text(
            PyExc_ValueError,
            (Text() << "The key pattern " << nb::repr(key_format) << " has no placeholder for the index").done());
    nb::list out;
    for (long i = 0;; ++i) {
        check_signals();  // a mapping may hold every name asked for
        nb::object name = i == 0 ? first : key_format.attr("format")(i);
        if (!contains(section_dict, name)) return out;
        out.append(section_dict[name]);
    }
}

static nb::list get_section_list(nb::handle self, nb::handle prefix, nb::handle type_dict) {
    nb::object config = self.attr("config");
    nb::list out;
    for (nb::handle name : config.attr("sections")()) {
        if (!truthy(name.attr("startswith")(prefix))) continue;
        nb::dict record;
        nb::object section = config.attr("__getitem__")(name);
        for (nb::handle option : section) record[option] = section.attr("__getitem__")(option);
        if (!type_dict.is_none()) {
            for (nb::handle item : type_dict.attr("items")()) {
                nb::object option = item[0], key_type = item[1];
                if (!contains(record, option)) continue;
                nb::object raw = record[option];
                try {
                    record[option] = self.attr("_convert_key_value")(raw, key_type);
                } catch (nb::python_error& e) {
                    rethrow_unless_ordinary(e);
                    log.warning("Unable to convert %s to type :%s", raw, key_type, exc_info(e));
                }
            }
        }
        out.append(record);
    }
    return out;
}

// The whole new list is checked and turned into texts before any old
// section goes, so a bad record never leaves the settings without the list.
static void save_section_list(nb::handle self, nb::handle prefix, nb::handle value) {
    check(PyList_Check(value.ptr()));
    nb::object config = self.attr("config");
    struct Section {
        nb::object name;
        Options options;  // option name (as the store makes it), text
        Options given;    // key as given, text: what the file check takes
    };
    std::vector<Section> staged;
    long position = 0;
    for (nb::handle record : value) {
        if (!has_attr(record, "items"))
            raise(PyExc_TypeError, "Each record of the list must be a dictionary, not " + class_name(record));
        Section s{(Text() << prefix << std::to_string(position++)).done(), {}, {}};
        nb::set seen;
        for (nb::handle item : record.attr("items")()) {
            nb::object key = item[0], v = item[1];
            nb::object option = config.attr("optionxform")(nb::str(key));
            if (v.is_none())
                raise_text(PyExc_TypeError, (Text() << "The record value of " << nb::repr(key)
                                                    << " is None; only values with a text form can be stored")
                                                .done());
            if (contains(seen, option))
                raise_text(PyExc_ValueError,
                           (Text() << "The record holds the key " << nb::repr(option) << " twice").done());
            seen.add(option);
            nb::object raw = escape(nb::str(v));
            s.options.emplace_back(option, raw);
            s.given.emplace_back(nb::str(key), raw);
        }
        check_storable(s.name, s.given);
        staged.push_back(std::move(s));
    }

    {
        nb::object lock_object = self.attr("write_lock");
        auto held = hold_write_lock(lock_object);
        nb::list old_names;
        for (nb::handle name : config.attr("sections")())
            if (truthy(name.attr("startswith")(prefix))) old_names.append(name);
        for (nb::handle name : old_names) config.attr("remove_section")(name);
        for (const Section& s : staged) {
            config.attr("add_section")(s.name);
            for (const auto& [option, v] : s.options) config.attr("set")(s.name, option, v);
        }
    }
    self.attr("_save")();
}

static void save_value(nb::handle self, nb::handle section, nb::handle key, nb::handle value) {
    store_value(self, section, key, nb::str(value));
    self.attr("_save")();
}

// An abstract operation from C++: abc's marker set on the function itself,
// which binds to the instance like a method and keeps its help text.
static nb::object abstract_operation(nb::object function) { return import_attr("abc", "abstractmethod")(function); }

void define_conf_base(nb::module_& m) {
    define_write_lock(m);
    ClassBuilder c(m, "ConfBase", nb::tuple(), import_attr("abc", "ABCMeta"),
                   "Base of the settings classes: finds, reads and writes one INI settings file.");
    c.attr("CONFIG_DIR", nb::str(".norvane"))
        .attr("LOG_DIR", nb::str("logs"))
        .attr("INSTANCES_DIR", nb::str("instances"))
        .attr("KEY_PAIRS_DIR", nb::str("key_pairs"))
        .attr("logger", m.attr("get_logger")(m.attr("Log").attr("CORE")));
    c.method("__init__", &conf_init);
    c.attr("get_default_config_dir", abstract_operation(c.function<true>(
                                         "get_default_config_dir", [](nb::handle) { return nb::none(); },
                                         "Return the folder of the default settings file.")));
    c.attr("get_conf_file_name",
           abstract_operation(c.function<true>(
               "get_conf_file_name", [](nb::handle) { return nb::none(); }, "Return the settings file's name.")));
    c.method("get_default_config_file_path", &get_default_config_file_path,
             "Return the path of the default settings file (never written).")
        .method("get_config_dir", &get_config_dir, "Return the user's settings folder, ~/.norvane.")
        .method("create_core_settings", &create_core_settings,
                "Write the user's settings file as a copy of the default one, owner-only.")
        .method("create_config_dir", &create_config_dir,
                "Create the user's settings folder (owner-only) and its settings file, when the folder is missing.")
        .method(
            "get_instances_dir", [](nb::handle) -> nb::object { raise(PyExc_NotImplementedError, kSunset); },
            "Raises NotImplementedError: machine-image workers on AWS are being retired.")
        .method(
            "get_key_pairs_dir", [](nb::handle) -> nb::object { raise(PyExc_NotImplementedError, kSunset); },
            "Raises NotImplementedError: machine-image workers on AWS are being retired.")
        .method("get_config_file_path", &get_config_file_path, "Return the path of the user's settings file.")
        .method("_save", &conf_save)
        .staticmethod("_convert_key_value", &convert_key_value, "key_value"_a.none(), "key_type"_a.none())
        .method("_get", &conf_get, "section"_a.none(), "key"_a.none(), "key_type"_a.none() = str_type(),
                "validation_tuples"_a)
        .staticmethod("_get_list", &get_list, "section_dict"_a, "key_format"_a)
        .method("_get_section_list", &get_section_list, "section_prefix"_a, "type_dict"_a.none() = nb::none())
        .method("_save_section_list", &save_section_list, "section_prefix"_a, "value"_a.none())
        .method("_save_value", &save_value, "section"_a.none(), "key"_a.none(), "value"_a.none());
    import_attr("abc", "update_abstractmethods")(c.cls());
}

}  // namespace nvx::core_settings
