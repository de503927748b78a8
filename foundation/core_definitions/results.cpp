// OPResultErrorCode and the binding of the shared C++ type OPResult.
#include "foundation/core_definitions/core_spec.hpp"
#include "foundation/core_definitions/op_result.hpp"
#include "nvx/inspectable.hpp"

namespace nvx::core_spec {

// Registers with the module the Python enum of error codes, then the Python class over the C++
// type OPResult. A result comes to Python through the constructor, which gathers thirteen loose
// arguments into one OPResultArgs, through from_json, or through unpickling, which fills a blank
// result field by field. The flags success, warning, error and still_working are views on the one
// status text, so setting a flag rewrites the status and assigning the status changes what the
// flags answer. The enum comes first because one of its members is handed to C++ before the class
// is bound.
void define_results(nb::module_& m) {
    EnumBuilder codes(
        m, "OPResultErrorCode", EnumBase::str,
        {"DRY_RUN_OPERATION", "OPT_IN_REQUIRED", "UNAUTHORIZED_OPERATION", "ACCESS_DENIED", "SSO_ERROR", "UNKNOWN"});
    document_class(codes, "The error codes an OPResult may carry.");
    // release() gives up the owning reference without dropping it, so the member stays alive until
    // the process ends. A static that owned it would drop it in a destructor run after the
    // interpreter has shut down.
    op_result_unauthorized_member() = nb::object(codes.cls().attr("UNAUTHORIZED_OPERATION")).release();

    // The arguments arrive as plain Python objects, so None passes for each of them and the choice
    // between a status and a flag is left to OPResult's own constructor. Nothing is checked or
    // converted here but one argument.
    auto init = [](OPResult* self, nb::object unknown, nb::object success, nb::object warning, nb::object error,
                   nb::object still_working, nb::object status, nb::object msg, nb::object details, nb::object exc_info,
                   nb::object exc_msg_in_details_only, nb::object error_code, nb::object process_uuid,
                   nb::object user_error) {
        OPResultArgs a;
        a.unknown = unknown;
        a.success = success;
        a.warning = warning;
        a.error = error;
        a.still_working = still_working;
        a.status = status;
        a.msg = msg;
        a.details = details;
        a.exc_info = exc_info;
        // This is the one argument turned into a C++ bool: None, 0 and an empty text all read as
        // false. user_error below is passed on untouched, so a None given there is not made False
        // here.
        a.exc_msg_in_details_only = truthy(exc_msg_in_details_only);
        a.error_code = error_code;
        a.process_uuid = process_uuid;
        a.user_error = user_error;
        // nanobind hands __init__ storage that is allocated but not yet constructed, so the result
        // is built in place; a plain assignment would act on an object that does not exist yet.
        new (self) OPResult(a);
    };

    // The fields hold arbitrary Python objects and Python code may add attributes of its own, so a
    // result can end up in a reference cycle; the type slots are there for the garbage collector.
    // Added attributes are not part of the pickled state or of the JSON text.
    nb::class_<OPResult>(m, "OPResult", nb::dynamic_attr(), nb::is_weak_referenceable(),
                         nb::type_slots(gc_slots<OPResult>()),
                         "The result of an operation: its status (\"success\", \"warning\", \"error\",\n"
                         "\"still_working\" or \"unknown\"), message, details and error code. Give the status or one\n"
                         "flag; `exc_info=True` describes the exception being handled and makes an error.")
        .def("__init__", init, "unknown"_a.none() = nb::none(), "success"_a.none() = nb::none(),
             "warning"_a.none() = nb::none(), "error"_a.none() = nb::none(), "still_working"_a.none() = nb::none(),
             "status"_a.none() = nb::none(), "msg"_a.none() = nb::none(), "details"_a.none() = nb::none(),
             "exc_info"_a.none() = nb::none(), "exc_msg_in_details_only"_a.none() = false,
             "error_code"_a.none() = nb::none(), "process_uuid"_a.none() = nb::none(), "user_error"_a.none() = false)
        .def_rw("process_uuid", &OPResult::process_uuid, nb::arg().none(),
                "The id of the worker process the result concerns, or None (carried, never read here).")
        .def_rw("user_error", &OPResult::user_error, nb::arg().none(),
                "Whether the error is one the user must resolve (such as a lack of capacity the console reports).")
        .def_rw("status", &OPResult::status, nb::arg().none(),
                "The status text: \"success\", \"warning\", \"error\", \"still_working\" or \"unknown\".")
        .def_rw("msg", &OPResult::msg, nb::arg().none(), "The message for the user, or None.")
        .def_rw("details", &OPResult::details, nb::arg().none(), "Longer details, or None.")
        .def_rw("error_code", &OPResult::error_code, nb::arg().none(),
                "The OPResultErrorCode of the error, or None (from_json keeps the text the JSON carried).")
        .def_prop_rw(
            "success", &OPResult::is_success, [](OPResult& r, nb::handle v) { r.set_success(truthy(v)); },
            nb::arg().none(),
            "Whether the status is \"success\"; setting it makes the status \"success\" or \"error\".")
        .def_prop_rw(
            "warning", &OPResult::is_warning, [](OPResult& r, nb::handle v) { r.set_warning(truthy(v)); },
            nb::arg().none(), "Whether the status is \"warning\"; clearing it turns a warning into a success.")
        .def_prop_rw(
            "error", &OPResult::is_error, [](OPResult& r, nb::handle v) { r.set_error(truthy(v)); }, nb::arg().none(),
            "Whether the status is \"error\"; clearing it turns an error into a success.")
        .def_prop_ro("still_working", &OPResult::is_still_working, "Whether the status is \"still_working\".")
        .def_prop_ro("msgs", &OPResult::msgs,
                     "The message, then a line \"Details: \" with the details when there are any (\"\" with neither).")
        .def_prop_ro("is_unauthorized", &OPResult::is_unauthorized,
                     "Whether the result is an error with the code UNAUTHORIZED_OPERATION.")
        .def("to_json", &OPResult::to_json,
             "Return the JSON text of process_uuid, user_error, status, msg, details and error_code.")
        .def_static(
            "from_json", [](nb::handle json_str) { return OPResult::from_json(json_str); }, "json_str"_a,
            "Return the result a JSON text of to_json describes.\n\n"
            "Raises TypeError when the text is not a JSON object.")
        .def("__str__", &OPResult::to_text)
        .def("__getstate__",
             [](const OPResult& r) {
                 // The state is positional and carries no names, so this order must stay the one
                 // __setstate__ unpacks. Adding, dropping or moving a field makes pickles already
                 // stored unreadable or puts their values in the wrong fields.
                 return nb::make_tuple(r.process_uuid, r.user_error, r.status, r.msg, r.details, r.error_code);
             })
        // The state may come from an older or hand-made pickle: it is unpacked as
        // Python unpacks, before anything is built.
        .def("__setstate__", [](OPResult& r, nb::handle state) {
            auto [process_uuid, user_error, status, msg, details, error_code] = unpack<6>(state);
            // The blank result exists only to give the six assignments below something constructed
            // to write to. The saved values bypass the constructor's arguments, so a status is
            // restored as it was saved and is not worked out again from flags.
            new (&r) OPResult(OPResultArgs{});
            r.process_uuid = process_uuid;
            r.user_error = user_error;
            r.status = status;
            r.msg = msg;
            r.details = details;
            r.error_code = error_code;
        });
    make_inspectable(m.attr("OPResult"));
}

}  // namespace nvx::core_spec
