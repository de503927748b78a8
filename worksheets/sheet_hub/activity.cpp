// The activity log and the success/error pair, plus the helpers every
// operation shares. The entry is always appended before a result is built, so
// a failure to append leaves no result.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object worksheet(nb::handle self) {
    nb::object ws = self.attr(interned<"ws">());
    check(!ws.is_none());
    return ws;
}

nb::object guarded_failure(nb::handle self, nb::handle text, nb::python_error& e, Level level) {
    rethrow_unless_ordinary(e);
    Handling handling(e);
    Logger::of(self).log(nb::int_(static_cast<int>(level)), text, exc_info_handled());
    return global("OPResult")("msg"_a = text, "exc_info"_a = true);
}

namespace {

// One entry at the end of the worksheet's log, written for the current user
// (read anew for every entry).
template <Lit State, Lit Type>
void append_entry(nb::handle self, nb::handle text) {
    nb::object log_list = worksheet(self).attr(interned<"activity_log_list">());
    nb::object entry = global("ActivityLog")(global("ActivityState").attr(interned<State>()), text,
                                             global("ActivityType").attr(interned<Type>()),
                                             self.attr(interned<"_current_username">()));
    log_list.attr(interned<"append">())(entry);
}

// The entry's text: the message as text ("None" when absent), then the
// details after "\nDetails: " when there are any; the result keeps both apart.
nb::str outcome_text(nb::handle msg, nb::handle details) {
    Text text;
    text << msg;
    if (truthy(details)) text << "\nDetails: " << details;
    return text.done();
}

}  // namespace

NVX_DEF(has_others_comment_in_activities, "bool", (self)) {
    nb::object log_list = worksheet(self).attr("activity_log_list");
    if (!truthy(log_list)) return nb::bool_(false);
    for (nb::handle entry : log_list) {
        if (!truthy(entry.attr("is_comment"))) continue;
        if (!truthy(entry.attr("belongs_to")(self.attr("_current_username")))) return nb::bool_(true);
    }
    return nb::bool_(false);
}

NVX_DEF(add_sys_log_loading_success, "", (self), (success_log_message, "str")) {
    append_entry<"SUCCESSFUL", "SYS_LOG">(self, success_log_message);
    return nb::none();
}

NVX_DEF(add_sys_log_success, "", (self), (success_log_message, "str")) {
    append_entry<"SUCCESSFUL", "SYS_LOG">(self, success_log_message);
    return nb::none();
}

NVX_DEF(add_sys_log_err, "", (self), (err_log_message, "str")) {
    append_entry<"ERROR", "SYS_LOG">(self, err_log_message);
    return nb::none();
}

NVX_DEF(add_comment, "", (self), (comment_text, "str")) {
    append_entry<"SUCCESSFUL", "COMMENT">(self, comment_text);
    return nb::none();
}

NVX_DEF(success, "OPResult", (self), (msg, "Optional[str]", nvx::none_value),
        (details, "Optional[str]", nvx::none_value)) {
    self.attr(interned<"add_sys_log_success">())(outcome_text(msg, details));
    return global("OPResult")("success"_a = true, "msg"_a = msg, "details"_a = details);
}

NVX_DEF(error, "OPResult", (self), (msg, "Optional[str]", nvx::none_value),
        (details, "Optional[str]", nvx::none_value)) {
    self.attr("add_sys_log_err")(outcome_text(msg, details));
    return global("OPResult")("error"_a = true, "msg"_a = msg, "details"_a = details);
}

}  // namespace nvx::sheet_hub
