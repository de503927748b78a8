// The column view statistics, the latency entry and the current user.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

namespace {

// The view list is a client-side matter: a manager inside a worker process keeps none.
bool on_worker(nb::handle self) { return truthy(self.attr("running_on_node")); }

Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::object item(nb::handle sequence, Py_ssize_t i) {
    return checked(PySequence_GetItem(sequence.ptr(), i));
}

// The label of each column of the frame, in the frame's order.
nb::object column_labels(nb::handle df) { return df.attr("columns"); }

// An integer-valued field compared as Python compares it, with a C++ path for
// plain integers: the renumbering compares every record with every target index.
class Number {
public:
    explicit Number(nb::object value) : value_(std::move(value)) {
        if (PyLong_CheckExact(value_.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(value_.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            if (!overflow) { small_ = v; exact_ = true; }
        }
    }
    bool equals(long long i) const { return exact_ ? small_ == i : compare(nb::int_(i), Py_EQ); }
    bool greater(long long i) const { return exact_ ? small_ > i : compare(nb::int_(i), Py_GT); }
    bool less(const Number& other) const {
        if (exact_ && other.exact_) return small_ < other.small_;
        return compare(other.value_, Py_LT);
    }

private:
    bool compare(nb::handle other, int op) const {
        int r = PyObject_RichCompareBool(value_.ptr(), other.ptr(), op);
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    nb::object value_;
    long long small_ = 0;
    bool exact_ = false;
};

constexpr int max_passes = 10000;

}  // namespace

NVX_DEF(append_latency_activity_log, "", (self), (webs_gateway, "WebSocketClient")) {
    nb::handle gateway = webs_gateway;
    nb::object ping = gateway.attr("ping_last_result_sec");
    // No round trip measured yet (the gateway starts at -1.0): nothing to report.
    int measured = PyObject_RichCompareBool(ping.ptr(), nb::float_(0.0).ptr(), Py_GT);
    if (measured < 0) throw nb::python_error();
    if (!measured) return nb::none();

    nb::object product = checked(PyNumber_Multiply(ping.ptr(), nb::int_(1000).ptr()));
    nb::object millis = checked(PyNumber_Long(product.ptr()));  // truncated toward zero

    static const std::pair<long long, const char*> bands[] = {
        {30, "very fast"}, {50, "fast"}, {100, "medium"}, {300, "slow"}};
    const char* word = "very slow";
    Number ms(millis);
    for (const auto& [upper, name] : bands) {
        if (!ms.greater(upper)) { word = name; break; }
    }

    nb::object node = self.attr("node");
    nb::str note = (Text() << "Created a dedicated Worker for this data tab in "
                           << self.attr("timer").attr("seconds_passed")() << " seconds.\nDNS: "
                           << node.attr("dns_address") << " Instance id: " << node.attr("instance_id")
                           << "\nTested network connection quality, API latency is " << millis
                           << " milliseconds (" << word << ").")
                        .done();
    self.attr("add_sys_log_success")(note);
    return nb::none();
}

NVX_DEF(reset_col_view_stat_list, "", (self)) {
    if (on_worker(self)) return nb::none();
    nb::object ws = worksheet(self);
    nb::object views = ws.attr("col_view_stat_list");
    views.attr("clear")();
    nb::object df = ws.attr("df");
    check(!df.is_none());
    nb::object labels = column_labels(df);
    nb::object col_view_stat = global("ColViewStat");
    const Py_ssize_t n = length(labels);
    for (Py_ssize_t i = 0; i < n; ++i) {
        check_signals();
        views.attr("append")(col_view_stat("col_name"_a = item(labels, i), "view_index"_a = nb::int_(i)));
    }
    return nb::none();
}

NVX_DEF(refresh_col_view_stat, "", (self)) {
    if (on_worker(self)) return nb::none();
    nb::object ws = self.attr("ws");
    if (ws.is_none()) return nb::none();
    nb::object df = ws.attr("df");
    if (df.is_none()) return nb::none();

    nb::object labels = column_labels(df);
    nb::object col_view_stat = global("ColViewStat");
    nb::object known = ws.attr("col_view_stat_list");
    nb::list fresh;
    const Py_ssize_t n = length(labels);
    for (Py_ssize_t i = 0; i < n; ++i) {
        check_signals();
        nb::object candidate = col_view_stat("col_name"_a = item(labels, i), "view_index"_a = nb::int_(i));
        nb::object name = candidate.attr("col_name");
        nb::object taken = candidate;
        // A known column keeps its record, and with it the place the user gave it.
        for (nb::handle record : known) {
            // Plain ==, without the identity shortcut: a NaN label equals no record.
            if (equals(name, record.attr("col_name"))) {
                taken = nb::borrow(record);
                break;
            }
        }
        fresh.append(taken);
    }
    ws.attr("col_view_stat_list") = fresh;
    self.attr("reorder_col_view_index")();
    return nb::none();
}

NVX_DEF(reorder_col_view_index, "", (self)) {
    nb::object ws = worksheet(self);
    nb::object views = ws.attr("col_view_stat_list");
    const Py_ssize_t n = length(views);
    for (Py_ssize_t target = 0; target < n; ++target) {
        const long long i = static_cast<long long>(target);
        nb::object target_index = nb::int_(i);
        for (int passes = 1;; ++passes) {
            // A list holding one record twice never settles.
            if (passes > max_passes) {
                Logger::of(self).debug("Could not exit loop..");
                return nb::none();
            }
            check_signals();
            const Py_ssize_t size = length(views);
            Py_ssize_t found = 0, next = -1;
            std::optional<Number> next_index;
            for (Py_ssize_t k = 0; k < size; ++k) {
                Number index(item(views, k).attr("view_index"));
                if (index.equals(i)) {
                    ++found;
                } else if (index.greater(i) && (!next_index || index.less(*next_index))) {
                    next = k;
                    next_index.emplace(std::move(index));
                }
            }
            if (found == 1) break;
            if (found == 0) {
                // Close the gap with the next greater index, so the order is kept.
                item(views, next >= 0 ? next : size - 1).attr("view_index") = target_index;
                continue;
            }
            // Duplicates: the first in list order keeps the index, the others move up one.
            bool first = true;
            for (Py_ssize_t k = 0; k < size; ++k) {
                nb::object record = item(views, k);
                if (!Number(record.attr("view_index")).equals(i)) continue;
                if (first) {
                    first = false;
                } else {
                    record.attr("view_index") = nb::int_(i + 1);
                }
            }
        }
    }
    return nb::none();
}

NVX_DEF(current_username, "", (self)) { return global("core_settings_glbl").attr("current_username"); }

}  // namespace nvx::sheet_hub
