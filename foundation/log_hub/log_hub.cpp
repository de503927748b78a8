// log_hub: the package's logger names, record formats, levels and the logging
// configuration applied when the module is first loaded.
#include "nvx/nvx.hpp"
#include "nvx/inspectable.hpp"

#include <ctime>
#include <set>

#include "nvx/documented.hpp"

namespace nvx::log_hub {

// The classes, kept for the C++ bodies that read their attributes at call time
// (callers may reset class attributes such as LogHub._sys_modules).
static nb::handle LogHub, LogEnum;

// ---------------------------------------------------------------------------
// Record formats
// ---------------------------------------------------------------------------

static std::string utc_now_text() {
    // The clock is read once and both parts come from that reading, so the seconds and the
    // fraction agree. 5000042 microseconds give 5 seconds and the fraction ".000042".
    auto now = std::chrono::system_clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    // gmtime_r fills the local struct; gmtime would return a buffer shared between threads, and
    // records may be formatted on several at once.
    gmtime_r(&secs, &tm);
    char buf[96];  // room for any int the fields may hold, so nothing is cut short
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros % 1000000));
    return buf;
}

// The message stays a Python text up to the JSON writer: a file name that is
// not UTF-8 holds a lone surrogate, which json.dumps writes as an escape.
static nb::object json_format(nb::handle self, nb::handle record) {
    // getMessage merges the record's arguments into its text; record.msg alone would still hold
    // the placeholders.
    nb::object message = record.attr("getMessage")();
    nb::object exc_info = record.attr("exc_info");
    // The traceback follows the message after a newline, which JSON writes as an escape, so the
    // record still takes one line.
    if (truthy(exc_info)) message = message + nb::str("\n") + self.attr("formatException")(exc_info);
    // The time is that of formatting, not the record's own creation time. It holds digits and
    // plain punctuation, so it needs no escaping, while the level, name and message go through
    // json_append.
    std::string out = "{\"time\": \"" + utc_now_text() + "\", \"level\": ";
    json_append(out, record.attr("levelname"));
    out += ", \"name\": ";
    json_append(out, record.attr("name"));
    out += ", \"message\": ";
    json_append(out, message);
    out += '}';
    return text(out);
}

// ---------------------------------------------------------------------------
// Levels
// ---------------------------------------------------------------------------

static nb::object stored_setting(const char* env_name, const char* file_attr, const char* fallback) {
    // An environment variable wins when it holds some text; an empty one is passed over in favour
    // of the file.
    if (std::optional<nb::str> env = getenv(env_name); env && is_nonempty_text(*env)) return *env;
    // Looked up on the class at each call, so a caller that resets the attribute redirects both
    // reading and writing.
    nb::object path = LogHub.attr(file_attr);
    // Bytes that are not UTF-8 are kept as os keeps them: a bad level then falls back like any other.
    if (path_exists(path)) return nb::str(read_text(path, "surrogateescape").attr("strip")());
    // Reached when there is neither a usable variable nor a file.
    return nb::str(fallback);
}

// Keeps the two places stored_setting reads in step, so the value just set is the one read next.
static void store_setting(const char* env_name, const char* file_attr, nb::handle value, bool write_file) {
    nb::str stored = str(value);
    // The variable is set in every case, because it is read before the file and would otherwise
    // hide the new value.
    setenv(env_name, stored);
    nb::object path = LogHub.attr(file_attr);
    // An existing file is rewritten even when write_file is false; otherwise a later process
    // without the variable would go back to the old level.
    if (write_file || path_exists(path)) write_text(path, stored);
}

// With botocore among the system names, "botocore:ERROR, myapp:DEBUG" gives both levels and lists
// myapp as a further name.
static nb::tuple parse_modules_custom_log_levels(nb::object levels_text, nb::handle current_sys_modules) {
    nb::dict levels;
    nb::list extra;
    // None asks for the stored text, while an empty text means no custom levels at all. Callers
    // rely on this difference.
    if (levels_text.is_none()) levels_text = LogHub.attr("get_modules_log_level")();
    if (!truthy(levels_text)) return nb::make_tuple(levels, extra);
    for (nb::handle piece : levels_text.attr("split")(",")) {
        nb::object entry = piece.attr("strip")();
        nb::list parts = nb::list(entry.attr("split")(":"));
        // An entry needs exactly one colon. "DEBUG" gives one part and "a:b:c" three, and the
        // empty piece after a trailing comma also counts as one part; each is reported and the
        // remaining entries are still read.
        if (parts.size() != 2) {
            print_line(Stream::err, (Text() << "Could not parse custom log conf: " << entry).done());
            continue;
        }
        nb::object name = parts[0].attr("strip")();
        nb::object level = parts[1].attr("strip")();
        if (!contains(current_sys_modules, name)) extra.append(name);
        // A name given twice keeps its last level.
        levels[name] = level;
    }
    return nb::make_tuple(levels, extra);
}

// The first rule that fits wins, from the most specific to the most general. With a custom
// "*:ERROR" and no entry of its own, botocore gets ERROR rather than the WARNING of a system
// logger.
static nb::object get_log_level(nb::handle log_name, nb::handle custom, nb::handle default_level,
                                nb::handle is_system) {
    if (contains(custom, log_name)) return custom[log_name];
    if (contains(custom, "*")) return custom["*"];
    if (truthy(is_system)) return nb::str("WARNING");
    // An absent or empty default falls through to the stored one, so configuring without arguments
    // follows the environment and the files.
    if (is_nonempty_text(default_level)) return nb::borrow(default_level);
    return LogHub.attr("get_default_log_level")();
}

// A level the logging facility does not know would make dictConfig fail and
// the package unimportable; such a text is upper-cased, else replaced by INFO.
static nb::object usable_level(nb::handle level, std::set<std::string>& reported) {
    // Asks logging for its current names, so a level registered with addLevelName is accepted too.
    nb::object levels = import_attr("logging", "getLevelNamesMapping")();
    // Only texts can match; a numeric level such as 10 is reported and replaced by INFO.
    if (PyUnicode_Check(level.ptr())) {
        // "debug" is accepted as "DEBUG".
        nb::object upper = level.attr("upper")();
        if (contains(levels, upper)) return upper;
    }
    std::string shown = utf8_repr(level);
    // One level often serves many loggers, as with "*" or the default, so each distinct bad value
    // is reported once per set rather than once per logger.
    if (reported.insert(shown).second) print_line(Stream::err, "Unknown log level " + shown + ", using INFO");
    return nb::str("INFO");
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

static nb::dict generate_log_conf_dict(nb::object base, nb::object default_level, nb::object additional_sys_logs,
                                       nb::object additional_log_enum, nb::object modules_levels_text,
                                       nb::handle force_json_formatter) {
    if (base.is_none()) base = LogHub.attr("_log_conf_base_dict");
    // A deep copy, because the handlers and loggers are changed below and by drop_file_handler. A
    // shallow copy would carry those changes into the class's base and so into the next
    // configuration.
    nb::dict conf = nb::cast<nb::dict>(import_attr("copy", "deepcopy")(base));

    if (truthy(force_json_formatter)) {
        try {
            // A base passed in by a caller may lack this handler. The failure is then printed and
            // the configuration goes on with the formatters it has.
            conf["handlers"]["default"]["formatter"] = "json_formatter";
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            print_line(Stream::out, (Text() << "ERROR: Could not force formatter to json: " << e.value()).done());
        }
    }

    nb::object sys_modules_attr = LogHub.attr("_sys_modules");
    // A new list, so extending it does not alter LogHub._sys_modules.
    nb::list sys_names = nb::list(sys_modules_attr);
    if (truthy(additional_sys_logs)) sys_names.extend(additional_sys_logs);

    // Called through the class, so a replaced parser is used. It is given the class's own system
    // names without the additional ones; a name that ends up listed twice just gets the same entry
    // written again.
    auto [custom, further_names] = unpack<2>(LogHub.attr("parse_modules_custom_log_levels")(
        "modules_custom_log_levels_str"_a = modules_levels_text, "current_sys_modules"_a = sys_modules_attr));
    // Names that appear only in the levels text join the system group, which is how a third-party
    // logger gets handlers by being mentioned there.
    if (truthy(further_names)) sys_names.extend(further_names);

    nb::list package_names;
    for (nb::handle member : LogEnum) package_names.append(member.attr("value"));
    if (!additional_log_enum.is_none())
        for (nb::handle member : additional_log_enum) {
            nb::object value = member.attr("value");
            // Keeps each name once when the additional enumeration repeats a package logger.
            if (!contains(package_names, value)) package_names.append(value);
        }

    // Read at call time, because a folder or file that could not be opened turns the flag on
    // later. dictConfig rejects a logger that refers to a handler which is not defined, so "file"
    // may be named only while file logging is on.
    bool file_logging = !truthy(global("disable_file_logging"));
    nb::object get_level = LogHub.attr("_get_log_level");
    // This is the dict inside conf, so entries added to it are part of the result.
    nb::object loggers = conf["loggers"];
    // Shared by both passes below, so a bad level used by system and package loggers is reported
    // once.
    std::set<std::string> reported;
    // Builds one logger entry per name; the two passes differ in the names and in whether the
    // WARNING rule applies.
    auto add_entries = [&](nb::handle names, bool is_system) {
        for (nb::handle name : names) {
            nb::list handlers;
            handlers.append("default");
            if (file_logging) handlers.append("file");
            nb::object level = get_level("log_name"_a = name, "custom_log_levels"_a = custom,
                                         "default_log_level"_a = default_level, "is_system_module"_a = is_system);
            nb::dict entry;
            entry["handlers"] = handlers;
            entry["level"] = usable_level(level, reported);
            // Without this a record would be written again by its parent's handlers:
            // urllib3.connectionpool and urllib3 both have the console handler, so one record
            // would appear twice.
            entry["propagate"] = false;
            // Replaces an entry of the same name that the base already had.
            loggers[name] = entry;
        }
    };
    add_entries(sys_names, true);
    // Runs second, so a package logger also named in the levels text ends with its package entry
    // instead of the system one.
    add_entries(package_names, false);
    return conf;
}

// One of the two variables is enough, whatever its value. If the check itself fails in an ordinary
// way, the answer is false and logging is configured.
static bool skip_configuring() {
    try {
        if (has_env("AIRFLOW_HOME") || has_env("AIRFLOW_CTX_DAG_ID")) {
            print_line(Stream::out,
                       "Skipping to configure custom logging since norvanecore is running inside Airflow. "
                       "Please view norvanecore logs using Airflow UI or other Airflow aware logging system");
            return true;
        }
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        print_line(Stream::err, (Text() << "ERROR: Could not check to skip log conf. " << e.value()).done());
    }
    return false;
}

// The configuration without its file handler: no logger refers to it any more.
static void drop_file_handler(nb::handle conf) {
    // The handler must go as well as the references to it, because dictConfig builds every handler
    // listed and would try the file again. The key has to exist, which prepare_log_file checks
    // beforehand.
    if (PyObject_DelItem(nb::object(conf["handlers"]).ptr(), nb::str("file").ptr()) != 0) throw nb::python_error();
    auto without_file = [](nb::handle entry) {
        if (!contains(entry, "handlers")) return;
        nb::list kept;
        for (nb::handle h : entry["handlers"])
            if (!h.equal(nb::str("file"))) kept.append(h);
        // A new list replaces the old one, so ["default", "file"] becomes ["default"] and the
        // order of other handlers is kept.
        entry["handlers"] = kept;
    };
    if (contains(conf, "loggers"))
        for (nb::handle entry : nb::object(conf["loggers"]).attr("values")()) without_file(entry);
    // The package's own base has no root entry, but a base given by a caller may.
    if (contains(conf, "root")) without_file(conf["root"]);
}

// The log file is created owner-only before logging opens it for appending.
// Logging must not make the package unimportable: a log file that cannot be
// opened leaves console logging only, as a log folder that cannot be created does.
static void prepare_log_file(nb::handle conf) {
    nb::object handlers = conf["handlers"];
    // Without a file handler, as when file logging was off at import, there is nothing to open.
    if (!contains(handlers, "file")) return;
    nb::object filename;
    try {
        filename = handlers["file"]["filename"];
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);  // dictConfig reports a handler it cannot build
        return;
    }
    try {
        nb::object os = import_module("os");
        // Creates the file if needed and keeps what it holds, since O_TRUNC is left out.
        nb::object flags = nb::int_(nb::cast<long>(os.attr("O_WRONLY")) | nb::cast<long>(os.attr("O_CREAT")) |
                                    nb::cast<long>(os.attr("O_APPEND")));
        // The mode applies when the file is created; a file that exists keeps its own until the
        // fchmod below.
        nb::object fd = os.attr("open")(filename, flags, 0600);
        try {
            os.attr("fchmod")(fd, 0600);
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);  // a file system without modes keeps its own
        }
        // The open served to create the file and prove it can be written; the logging handler
        // opens it again by name.
        os.attr("close")(fd);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        // Reported the first time only. Later configurations start from a base that may still list
        // the file handler, and find the flag already set.
        if (!truthy(global("disable_file_logging")))
            print_line(Stream::err, (Text() << "Could not open the log file " << filename << " (" << e.value()
                                            << "); logging to the console only")
                                        .done());
        // Set on the module, so configurations built later leave the file handler out of their
        // loggers.
        this_module().attr("disable_file_logging") = true;
        // The flag comes too late for this configuration, whose loggers already name the handler,
        // so it is removed here.
        drop_file_handler(conf);
    }
}

static void configure_global_logger(nb::object base, nb::object default_level, nb::object additional_sys_logs,
                                    nb::object additional_log_enum, nb::object modules_levels_text,
                                    nb::handle force_json_formatter) {
    // The steps are called through the class, so a replacement for one of them takes effect.
    if (truthy(LogHub.attr("skip_configuring")())) return;
    nb::object conf = LogHub.attr("generate_log_conf_dict")(
        "log_conf_base_dict"_a = base, "default_log_level"_a = default_level,
        "additional_sys_logs"_a = additional_sys_logs, "additional_log_enum"_a = additional_log_enum,
        "modules_custom_log_levels_str"_a = modules_levels_text, "force_json_formatter"_a = force_json_formatter);
    // Must come before dictConfig, which opens the log file while building its handler and would
    // fail as a whole if it could not.
    prepare_log_file(conf);
    import_attr("logging.config", "dictConfig")(conf);
}

// Both checks come before the first change, so a refused call leaves the levels as they were. The
// per-logger text is not checked here; the parser reports its bad entries later.
static void set_logging_level(nb::object log_level, nb::object modules_log_level) {
    bool has_level = truthy(log_level), has_modules = truthy(modules_log_level);
    if (!has_level && !has_modules) raise(PyExc_ValueError, "You must set log_level, modules_log_level or both");
    nb::object valid = LogHub.attr("LOG_LEVELS");
    // The match is exact: "debug" is refused here, although the same text from the environment
    // would be upper-cased by usable_level.
    if (has_level && !contains(valid, log_level))
        raise_text(PyExc_ValueError, (Text() << "Incorrect log level '" << log_level << "'. Must be one of "
                                             << nb::str(", ").attr("join")(valid))
                                         .done());
    if (has_level) {
        // False does not rule out a file write: store_setting still updates a level file that
        // exists.
        LogHub.attr("set_default_log_level")(log_level, "write_local_dataset"_a = false);
        print_line(Stream::out, (Text() << "Changed logging level to: " << log_level).done());
    }
    if (has_modules) {
        LogHub.attr("set_modules_log_level")(modules_log_level, "write_local_dataset"_a = false);
        print_line(Stream::out, (Text() << "Updated modules level log using: " << modules_log_level).done());
    }
    // The stored values alone change no logger, so the configuration is applied again. A log_level
    // of None falls back to the stored default, while an empty modules_log_level means no
    // per-logger levels in this run, since only None makes the parser read the stored text.
    LogHub.attr("configure_global_logger")("default_log_level"_a = log_level,
                                           "modules_custom_log_levels_str"_a = modules_log_level);
}

// ---------------------------------------------------------------------------
// Module body, in definition order.
// ---------------------------------------------------------------------------

static nb::list text_list(std::initializer_list<const char*> items) {
    nb::list out;
    for (const char* s : items) out.append(s);
    return out;
}

static nb::dict formatter_entry(const char* layout) {
    nb::dict d;
    d["format"] = layout;
    return d;
}

// The settings folder holds credentials too: both folders are created owner-only.
static void create_log_dir(nb::handle config_dir, nb::handle log_dir) {
    // An existing folder is left as it is, including its permissions.
    if (path_exists(log_dir)) return;
    try {
        nb::object makedirs = import_attr("os", "makedirs");
        // The settings folder is made by a call of its own because makedirs gives the mode to the
        // last folder of the path; parents it creates on the way get the default mode. exist_ok
        // also covers another process creating the folder first.
        makedirs(config_dir, "mode"_a = 0700, "exist_ok"_a = true);
        makedirs(log_dir, "mode"_a = 0700, "exist_ok"_a = true);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        // Logging must not make the package unimportable: console only.
        print_line(Stream::err, (Text() << "Could not create the log folder " << log_dir << " (" << e.value()
                                        << "); logging to the console only")
                                    .done());
        // Makes define leave the file handler out of the base configuration.
        this_module().attr("disable_file_logging") = true;
    }
}

// The order matters: the class handles, level files, formatters and handlers must all be in place
// before the configuration is applied near the end.
void define(nb::module_& m) {

    // Environment values are compared as Python texts: they may hold bytes that are not UTF-8.
    std::optional<nb::str> disable_env = getenv("NVX_DISABLE_FILE_LOGGING");
    m.attr("disable_file_logging_str") = disable_env ? nb::object(*disable_env) : nb::none();
    // Once the variable is set, any value other than "false" in upper or lower case turns file
    // logging off, so "0" and "no" do as well.
    m.attr("disable_file_logging") = disable_env ? !disable_env->attr("lower")().equal(nb::str("false")) : false;

    nb::object logging = import_module("logging");
    // Derived from logging.Formatter, which supplies the formatException that json_format calls.
    ClassBuilder json_formatter(m, "JsonFormatter", nb::make_tuple(logging.attr("Formatter")), nb::handle(),
                                "A logging formatter that writes each record as one line of JSON.");
    json_formatter.method("format", &json_format, "record"_a,
                          "Return the record as a JSON object of its UTC time, level, logger name and message (the\n"
                          "exception's traceback appended to the message).");

    // A member added here gets its handlers and level without further work, since
    // generate_log_conf_dict goes through the whole enumeration.
    EnumBuilder log_enum(m, "Log", EnumBase::plain,
                         {{"CORE", nb::str("norvane.core")},
                          {"SDK", nb::str("norvane.core.sdk")},
                          {"CLI", nb::str("norvane.core.cli")},
                          {"WEB_SOCKET", nb::str("norvane.core.websocket")},
                          {"ENGINES", nb::str("norvane.core.engines")},
                          {"AIRFLOW", nb::str("norvane.core.airflow")},
                          {"APPS", nb::str("norvane.core.apps")},
                          {"LLM_ASSIST", nb::str("norvane.core.llm_assist")},
                          {"TEST", nb::str("norvane.core.test")}});
    log_enum.method("__str__", [](nb::handle self) { return nb::str(self.attr("value")); });
    document_class(log_enum, "The package's named loggers; each member's value is the logger's name.");
    // Must be set before the first configuration, which iterates over it.
    LogEnum = log_enum.cls();

    ClassBuilder hub(m, "LogHub", nb::tuple(), nb::handle(),
                     "The package's logging set-up: log levels (from the environment or the files in ~/.norvane),\n"
                     "the console and rotating file handlers, and the configuration applied at import.");
    // The static functions above read their settings through this handle, so it has to be set
    // before any of them runs.
    LogHub = hub.cls();
    hub.attr("LOG_LEVELS", text_list({"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}))
        .attr("configured", nb::bool_(false))
        .attr("_sys_modules",
              text_list({"root", "requests", "urllib3", "urllib3.connectionpool", "botocore", "pyspark", "py4j"}));
    nb::object config_dir = path_join({home_dir(), nb::str(".norvane")});
    hub.attr("_config_dir", config_dir)
        .attr("_default_log_level_file", path_join({config_dir, nb::str("log_level.conf")}))
        .attr("_modules_log_level_file", path_join({config_dir, nb::str("modules_log_level.conf")}));
    nb::object log_dir = path_join({config_dir, nb::str("logs")});
    hub.attr("_log_dir", log_dir);
    // This call may itself turn file logging off, so the flag is tested again before the file
    // handler is added.
    if (!truthy(m.attr("disable_file_logging"))) create_log_dir(config_dir, log_dir);
    std::optional<nb::str> interactive_env = getenv("NVX_INTERACTIVE");
    // Interactive use gets the short readable layout on the console; otherwise the console writes
    // JSON.
    bool interactive = interactive_env && interactive_env->attr("lower")().equal(nb::str("true"));
    hub.attr("_interactive", nb::bool_(interactive))
        .attr("_default_formatter", nb::str(interactive ? "default" : "json_formatter"));

    nb::dict base;
    // dictConfig requires this key, and 1 is the value its schema accepts.
    base["version"] = 1;
    // By default dictConfig disables loggers that exist and are not named in the configuration,
    // which would silence those an application made before importing the package.
    base["disable_existing_loggers"] = false;
    nb::dict formatters;
    formatters["default"] = formatter_entry("%(levelname)s: %(message)s");
    formatters["detailed_formatter"] = formatter_entry(
        "%(levelname)s: %(name)s | %(module)s.%(funcName)s | %(process)d.%(thread)d | %(asctime)s | %(message)s");
    nb::dict json_entry;
    // The "()" key tells dictConfig to call the given object to make the formatter, here the class
    // itself.
    json_entry["()"] = json_formatter.cls();
    formatters["json_formatter"] = json_entry;
    base["formatters"] = formatters;
    nb::dict handlers, console;
    console["formatter"] = interactive ? "default" : "json_formatter";
    console["class"] = "logging.StreamHandler";
    // Resolved when dictConfig runs, so each configuration takes the sys.stdout of that moment.
    console["stream"] = "ext://sys.stdout";
    handlers["default"] = console;
    base["handlers"] = handlers;
    // Left empty on purpose: generate_log_conf_dict fills in the loggers on its copy.
    base["loggers"] = nb::dict();
    hub.attr("_log_conf_base_dict", base);

    // Registered before the first configuration, because the C++ bodies find each other as
    // attributes of LogHub.
    hub.staticmethod(
           "get_default_log_level", [] { return stored_setting("NVX_LOG_LEVEL", "_default_log_level_file", "INFO"); },
           "Return the default log level: NVX_LOG_LEVEL, else ~/.norvane/log_level.conf, else \"INFO\".")
        .staticmethod(
            "set_default_log_level",
            [](nb::object level, nb::handle write) {
                store_setting("NVX_LOG_LEVEL", "_default_log_level_file", level, truthy(write));
            },
            "log_level"_a.none(), "write_local_dataset"_a.none() = false,
            "Set the default log level in NVX_LOG_LEVEL; also write it to its file when\n"
            "`write_local_dataset` is true or the file exists.")
        .staticmethod(
            "get_modules_log_level",
            [] { return stored_setting("NVX_MODULES_LOG_LEVEL", "_modules_log_level_file", ""); },
            "Return the per-logger levels text (\"name:LEVEL,...\"): NVX_MODULES_LOG_LEVEL, else\n"
            "~/.norvane/modules_log_level.conf, else \"\".")
        .staticmethod(
            "set_modules_log_level",
            [](nb::object levels, nb::handle write) {
                store_setting("NVX_MODULES_LOG_LEVEL", "_modules_log_level_file", levels, truthy(write));
            },
            "modules_log_level"_a.none(), "write_local_dataset"_a.none() = false,
            "Set the per-logger levels text in NVX_MODULES_LOG_LEVEL; also write it to its file when\n"
            "`write_local_dataset` is true or the file exists.")
        .staticmethod("parse_modules_custom_log_levels", &parse_modules_custom_log_levels,
                      "modules_custom_log_levels_str"_a.none(), "current_sys_modules"_a,
                      "Parse a per-logger levels text (\"name:LEVEL,...\"; None: the stored one).\n\n"
                      "Returns (levels by logger name, the names not in `current_sys_modules`); an entry that is\n"
                      "not \"name:LEVEL\" is reported on standard error and skipped.")
        .staticmethod("_get_log_level", &get_log_level, "log_name"_a, "custom_log_levels"_a,
                      "default_log_level"_a.none(), "is_system_module"_a.none())
        .staticmethod("generate_log_conf_dict", &generate_log_conf_dict, "log_conf_base_dict"_a.none(),
                      "default_log_level"_a.none(), "additional_sys_logs"_a.none(), "additional_log_enum"_a.none(),
                      "modules_custom_log_levels_str"_a.none(), "force_json_formatter"_a.none() = false,
                      "Return the logging.config dictionary for the package's and the system loggers: each gets\n"
                      "the console handler (and the file handler with file logging) and its level: its own\n"
                      "custom level, else \"*\"'s, else WARNING for a system logger, else the default level.\n"
                      "A level logging does not know becomes INFO.");

    if (!truthy(m.attr("disable_file_logging"))) {
        nb::dict file;
        file["class"] = "logging.handlers.RotatingFileHandler";
        file["formatter"] = "detailed_formatter";
        file["filename"] = path_join({log_dir, nb::str("norvane.log")});
        // 20971520 bytes are 20 times 1024 times 1024, or 20 MiB. With three old files kept beside
        // the current one, the logs take about 80 MiB at most.
        file["maxBytes"] = 20971520;
        file["backupCount"] = 3;
        file["mode"] = "a";
        // A message holding a lone surrogate (a file name that is not UTF-8) is
        // written escaped, as the JSON form writes it, instead of losing the record.
        file["errors"] = "backslashreplace";
        // handlers is the same dict that base already holds, so the entry becomes part of the base
        // configuration although it is added later.
        handlers["file"] = file;
    }

    hub.staticmethod("skip_configuring", &skip_configuring,
                     "Return whether to leave logging as it is: True inside Airflow (AIRFLOW_HOME or\n"
                     "AIRFLOW_CTX_DAG_ID set).")
        .staticmethod("configure_global_logger", &configure_global_logger, "log_conf_base_dict"_a.none() = nb::none(),
                      "default_log_level"_a.none() = nb::none(), "additional_sys_logs"_a.none() = nb::none(),
                      "additional_log_enum"_a.none() = nb::none(),
                      "modules_custom_log_levels_str"_a.none() = nb::none(), "force_json_formatter"_a.none() = false,
                      "Apply the configuration of generate_log_conf_dict with logging.config.dictConfig, unless\n"
                      "skip_configuring says not to; a log file that cannot be opened leaves console logging only.");

    // Runs while the module loads, after everything it reads has been defined, so loggers are
    // ready for the first importer. Inside Airflow it changes nothing.
    LogHub.attr("configure_global_logger")();

    // logging.getLogger returns the same object for the same name, so loggers fetched before a
    // level change follow it.
    m.def(
        "get_logger", [](nb::handle log) { return import_attr("logging", "getLogger")(log.attr("value")); },
        "Return the logging.Logger named by the Log member `log`.", "log"_a);
    m.def("set_logging_level", &set_logging_level,
          "Set the default log level, the per-logger levels text or both for this process, and configure\n"
          "logging again.\n\n"
          "Raises ValueError when neither is given or `log_level` is not one of LogHub.LOG_LEVELS.",
          "log_level"_a.none() = nb::none(), "modules_log_level"_a.none() = "");
    make_inspectable(m);
}

}  // namespace nvx::log_hub

NVX_MODULE(log_hub, m) { nvx::log_hub::define(m); }
