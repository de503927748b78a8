// NvxDeserializer: fills one field of a record from its stored dictionary;
// problems are logged on the core logger, never raised.
#include "foundation/core_definitions/core_spec.hpp"

namespace nvx::core_spec {

// Copies one named value from a stored dictionary to an attribute of a record, converting it on
// the way if asked. A call first tests the dictionary, the key and the attribute, then picks one
// conversion, and sets the attribute as its last step, so an early return or a failed conversion
// leaves the record as it was. Messages go out through the report methods of the Python class,
// reached by this handle, which owns no reference and must be set before the first call.
static nb::handle Deserializer;

static void report(const char* level, nb::handle msg, nb::handle exc) {
    or_else_with(
        [&] {
            // The logger is looked up inside the guarded part, so a failure to import log_hub or
            // to get the logger also ends in the printed message.
            nb::object log_hub = package_module("log_hub");
            nb::object logger = log_hub.attr("get_logger")(log_hub.attr("Log").attr("CORE"));
            Logger::object(logger).at(level, msg, exc_info(exc));
        },
        [&](nb::python_error&) { print(Stream::err, {msg}); });
}

// Messages name fields and values read from users' files: built as Python texts.
static void warn(nb::handle msg) { Deserializer.attr("report_warning")(msg); }
static void warn(std::string_view msg) { warn(text(msg)); }
// exc_info is switched off explicitly because report_error defaults to true, and these messages
// describe a failed test rather than a caught exception.
static void fail(nb::handle msg) { Deserializer.attr("report_error")(msg, "exc_info"_a = false); }
static void fail(std::string_view msg) { fail(text(msg)); }

// The fallback keeps an object without __name__ from raising while the error message about it is
// being built.
static std::string class_label(nb::handle cls) {
    return has_attr(cls, "__name__") ? utf8(cls.attr("__name__")) : "Unknown";
}

static void deserialize(nb::handle instance, nb::handle stored, nb::handle name, nb::handle child_class,
                        nb::handle is_list, nb::handle enum_class, nb::handle is_date) {
    try {
        if (stored.is_none()) return warn("Potential deserialization issue: serialized_dict is none");
        if (!contains(stored, name))
            return warn(
                (Text() << "Potential deserialization issue: " << name
                        << " is not in serialized_dict\nAre you using a newer version of the App to load .nvx file?")
                    .done());
        nb::object value = stored[name];
        // A stored None is skipped without a message, so the record keeps the value it already
        // has, such as a default.
        if (value.is_none()) return;
        // The built-in hasattr takes the name as a Python object. It hides only AttributeError;
        // another exception from a property goes to the catch block below.
        if (!truthy(import_attr("builtins", "hasattr")(instance, name)))
            return warn((Text() << "Potential deserialization issue: Cannot find " << name << " in "
                                << class_name(instance)
                                << "\nAre you using an older App version to load a newer .nvx file?")
                            .done());
        bool has_child = !child_class.is_none(), has_enum = !enum_class.is_none(), list = truthy(is_list);
        if (has_child) {
            check(!has_enum, "Cannot use both child_class and enum_class");
            if (!has_attr(child_class, "create_from_dict"))
                return fail("Deserialization failed for " + class_label(child_class) +
                            " since it did not implement create_from_dict");
        }
        if (has_enum) {
            check(!has_child, "Cannot use both child_class and enum_class");
            // Refused before anything is converted, so the list branch below has only child_class
            // or plain items to deal with.
            if (list) return fail("Enum lists are not implemented");
            if (!has_attr(enum_class, "from_value"))
                return fail("Deserialization failed for " + class_label(enum_class) +
                            " enum since it did not implement from_value");
        }
        nb::object result;
        // The first match wins: list, child class, enum, date, then the value as it is. is_date
        // therefore counts only for a single value with neither class given.
        if (list) {
            nb::list items;
            // Items go into a new list, so the record does not share the stored one, though
            // unconverted items are the same objects.
            for (nb::handle v : value)
                items.append(has_child ? child_class.attr("create_from_dict")(v) : nb::borrow(v));
            result = items;
        } else if (has_child) {
            result = child_class.attr("create_from_dict")(value);
        } else if (has_enum) {
            result = enum_class.attr("from_value")(value);
        } else if (truthy(is_date)) {
            result = import_attr("norvanecore.util", "NVXDateUtil").attr("parse")(value);
            if (result.is_none()) return fail((Text() << "Couldn't convert date value : " << value).done());
        } else {
            result = value;
        }
        // The only statement that changes the record.
        nb::setattr(instance, name, result);
    } catch (nb::python_error& e) {
        // Comes first, so that an exception the helper does not count as ordinary leaves the
        // function instead of being logged.
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Deserializer.attr("report_error")((Text() << "Could deserialize " << name).done(), "exc_info"_a = true);
    }
}

void define_deserializer(nb::module_& m) {
    ClassBuilder c(m, "NvxDeserializer", nb::tuple(), nb::handle(),
                   "Fills the fields of a record from its stored dict; problems are logged, never raised.");
    // Set before the methods are added, because warn and fail call through it.
    Deserializer = c.cls();
    // The .none() marks let callers pass None, which nanobind otherwise refuses for these
    // arguments. Extra positional and keyword arguments to deserialize are accepted and dropped.
    c.staticmethod(
         "report_error", [](nb::handle msg, nb::handle exc_info) { report("error", msg, exc_info); }, "msg"_a.none(),
         "exc_info"_a.none() = true, "Log `msg` as an error on the core logger (printed when logging fails).")
        .staticmethod(
            "report_warning", [](nb::handle msg, nb::handle exc_info) { report("warning", msg, exc_info); },
            "msg"_a.none(), "exc_info"_a.none() = false,
            "Log `msg` as a warning on the core logger (printed when logging fails).")
        .staticmethod(
            "deserialize",
            [](nb::handle instance, nb::handle stored, nb::handle name, nb::handle child_class, nb::handle is_list,
               nb::handle enum_class, nb::handle is_date, nb::args,
               nb::kwargs) { deserialize(instance, stored, name, child_class, is_list, enum_class, is_date); },
            "new_instance"_a.none(), "serialized_dict"_a.none(), "property_name"_a.none(),
            "child_class"_a.none() = nb::none(), "is_list"_a.none() = false, "enum_class"_a.none() = nb::none(),
            "is_date"_a.none() = false, "args"_a, "kwargs"_a,
            "Set `property_name` of `new_instance` from `serialized_dict`: as is, through\n"
            "`child_class.create_from_dict` (each item when `is_list`), `enum_class.from_value`, or as\n"
            "a date when `is_date`. A missing or unreadable value is logged and leaves the field.");
}

}  // namespace nvx::core_spec
