// The column view statistics, the latency entry and the current user.
#include "sheet_hub.hpp"

#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

namespace nvx::sheet_hub {

namespace {

// The view list is a client-side matter: a manager inside a worker process keeps none.
bool on_worker(nb::handle self) { return truthy(self.attr(interned<"running_on_node">())); }

Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::object item(nb::handle sequence, Py_ssize_t i) { return checked(PySequence_GetItem(sequence.ptr(), i)); }

// The label of each column of the frame, in the frame's order, as iterating the frame's columns gives them
// (Python scalars, not NumPy's). pandas' own Index hands them over in one call; reading them one at a time
// costs microseconds each on Arrow-backed labels, which a frame of thousands of columns pays at every step.
bool exact_ndarray(nb::handle values) {
    nb::object numpy = loaded_module("numpy");
    return numpy && values.type().is(getattr_or(numpy, "ndarray", nb::none()));
}

// The labels of the last Arrow-backed text index read, with what they were read from. Such an index holds its
// labels in an Arrow array, which nothing changes in place (setting an item makes the index's array take a new
// one), so the same index over the same array and dtype has the same labels: the conversion (some twenty Python
// calls through pandas, run after every step) is made once per index. Held references, kept for the process.
struct KeptLabels {
    PyObject* columns = nullptr;
    PyObject* values = nullptr;
    PyObject* arrow = nullptr;
    PyObject* dtype = nullptr;
    PyObject* labels = nullptr;
};
KeptLabels& kept_labels() {
    static KeptLabels kept;
    return kept;
}

nb::list column_labels(nb::handle df) {
    nb::object columns = df.attr(interned<"columns">());
    if (nb::object pandas = loaded_module("pandas")) {
        // Only where the list holds what iteration gives: NumPy-backed labels (Python scalars both ways) and
        // text labels; a masked array's list holds Python scalars where its iteration gives NumPy's.
        nb::object values = getattr_or(columns, "_values", nb::none());
        if (columns.type().is(getattr_or(pandas, "Index", nb::none()))) {
            if (exact_ndarray(values)) {
                nb::object labels = columns.attr(interned<"tolist">())();
                if (PyList_CheckExact(labels.ptr())) return nb::borrow<nb::list>(labels);
            } else {
                nb::object text = getattr_or(pandas, "StringDtype", nb::none());
                nb::object dtype = columns.attr(interned<"dtype">());
                if (PyType_Check(text.ptr()) &&
                    PyObject_TypeCheck(dtype.ptr(), reinterpret_cast<PyTypeObject*>(text.ptr()))) {
                    nb::object arrow = getattr_or(values, "_pa_array", nb::none());
                    KeptLabels& kept = kept_labels();
                    const bool keyed = !arrow.is_none();
                    if (keyed && kept.columns == columns.ptr() && kept.values == values.ptr() &&
                        kept.arrow == arrow.ptr() && kept.dtype == dtype.ptr())
                        return nb::borrow<nb::list>(checked(PyList_GetSlice(kept.labels, 0, PY_SSIZE_T_MAX)));
                    nb::object labels = columns.attr(interned<"tolist">())();
                    if (PyList_CheckExact(labels.ptr())) {
                        if (keyed) {
                            // A copy is kept: the caller's list is its own.
                            nb::object copy = checked(PyList_GetSlice(labels.ptr(), 0, PY_SSIZE_T_MAX));
                            Py_XSETREF(kept.columns, Py_NewRef(columns.ptr()));
                            Py_XSETREF(kept.values, Py_NewRef(values.ptr()));
                            Py_XSETREF(kept.arrow, Py_NewRef(arrow.ptr()));
                            Py_XSETREF(kept.dtype, Py_NewRef(dtype.ptr()));
                            Py_XSETREF(kept.labels, copy.release().ptr());
                        }
                        return nb::borrow<nb::list>(labels);
                    }
                }
            }
        }
    }
    return nb::borrow<nb::list>(checked(PySequence_List(columns.ptr())));
}

// ColViewStat(col_name=label, view_index=i), called as the keyword form, the keywords' names made once.
nb::object view_record(nb::handle record_class, nb::handle label, Py_ssize_t i) {
    static PyObject* const names =
        checked(PyTuple_Pack(2, interned<"col_name">().ptr(), interned<"view_index">().ptr())).release().ptr();
    nb::object index = checked(PyLong_FromSsize_t(i));
    PyObject* args[] = {label.ptr(), index.ptr()};
    return checked(PyObject_Vectorcall(record_class.ptr(), args, 0, names));
}

// An integer-valued field compared as Python compares it, with a C++ path for
// plain integers: the renumbering compares every record with every target index.
class Number {
public:
    explicit Number(nb::object value) : value_(std::move(value)) {
        if (PyLong_CheckExact(value_.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(value_.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            if (!overflow) {
                small_ = v;
                exact_ = true;
            }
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

// --- linear paths for the usual records ---------------------------------------
// The refresh and the renumbering compare every column with every record: quadratic in the width, which a
// one-hot encoded frame makes thousands. Where the records are the package's own plain ColViewStat objects
// and the values are plain keys, no comparison can run Python code, so a hash look-up and an ordered index
// give the very answers of the scans.

// Records whose fields read and write as plain instance attributes: the exact ColViewStat class, its
// attribute access Python's own and neither field shadowed by the class.
bool plain_record_class(nb::handle cls) {
    if (!PyType_Check(cls.ptr())) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    return type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr &&
           _PyType_Lookup(type, interned<"col_name">().ptr()) == nullptr &&
           _PyType_Lookup(type, interned<"view_index">().ptr()) == nullptr;
}

// A label whose == and hash are those of a dict key and run no code: exact texts, integers, booleans, None,
// floats other than NaN (a NaN equals nothing, yet a dict finds the very object), and tuples of such values
// or floats (a tuple compares its items with the identity shortcut, as a dict does).
bool plain_key(PyObject* o, bool in_tuple = false) {
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || o == Py_None) return true;
    if (PyFloat_CheckExact(o)) return in_tuple || !std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyTuple_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            if (!plain_key(PyTuple_GET_ITEM(o, i), true)) return false;
        return true;
    }
    return false;
}

// The first known record of each name, or null where a record is not of the plain kind.
nb::object records_by_name(nb::handle known, nb::handle record_class) {
    if (!PyList_CheckExact(known.ptr()) || !plain_record_class(record_class)) return {};
    nb::dict by_name;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(known.ptr()); ++k) {
        nb::handle record = PyList_GET_ITEM(known.ptr(), k);
        if (!record.type().is(record_class)) return {};
        nb::object name = record.attr(interned<"col_name">());
        if (!plain_key(name.ptr())) return {};
        if (!PyDict_SetDefault(by_name.ptr(), name.ptr(), record.ptr())) throw nb::python_error();
    }
    return by_name;
}

// The renumbering below, replayed on machine integers with an ordered index of the values: the same passes,
// each answered in logarithmic time, then the changed values written back. Only for an exact list of distinct
// plain records with integer indexes of machine range (a record listed twice is the scan's to settle);
// false where that does not hold, with nothing changed.
bool reorder_plain(nb::handle views, nb::handle record_class) {
    if (!PyList_CheckExact(views.ptr()) || !plain_record_class(record_class)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(views.ptr());
    std::vector<nb::object> records;
    std::vector<long long> value;
    records.reserve(n);
    value.reserve(n);
    std::unordered_set<PyObject*> seen;
    for (Py_ssize_t k = 0; k < n; ++k) {
        nb::handle record = PyList_GET_ITEM(views.ptr(), k);
        if (!record.type().is(record_class) || !seen.insert(record.ptr()).second) return false;
        nb::object index = record.attr(interned<"view_index">());
        if (!PyLong_CheckExact(index.ptr())) return false;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // Room for the target + 1 the duplicates move to.
        if (overflow || v == LLONG_MAX) return false;
        records.push_back(nb::borrow(record));
        value.push_back(v);
    }
    // Already each of 0 .. n-1 once (the view after most steps): every pass below finds its index held once.
    {
        std::vector<bool> held(static_cast<size_t>(n), false);
        bool permutation = true;
        for (long long v : value) {
            if (v < 0 || v >= n || held[static_cast<size_t>(v)]) {
                permutation = false;
                break;
            }
            held[static_cast<size_t>(v)] = true;
        }
        if (permutation) return true;
    }
    const std::vector<long long> before = value;
    std::map<long long, std::set<Py_ssize_t>> where;  // value -> positions holding it, in list order
    for (Py_ssize_t k = 0; k < n; ++k) where[value[k]].insert(k);
    auto move = [&](Py_ssize_t k, long long to) {
        auto at = where.find(value[k]);
        at->second.erase(k);
        if (at->second.empty()) where.erase(at);
        value[k] = to;
        where[to].insert(k);
    };
    for (Py_ssize_t target = 0; target < n; ++target) {
        if ((target & 0xFFF) == 0) check_signals();
        const long long i = static_cast<long long>(target);
        for (;;) {
            auto at = where.find(i);
            const size_t found = at == where.end() ? 0 : at->second.size();
            if (found == 1) break;
            if (found == 0) {
                // The next greater index (the first record holding it), else the last record.
                auto next = where.upper_bound(i);
                move(next == where.end() ? n - 1 : *next->second.begin(), i);
                continue;
            }
            std::vector<Py_ssize_t> later(std::next(at->second.begin()), at->second.end());
            for (Py_ssize_t k : later) move(k, i + 1);
        }
    }
    for (Py_ssize_t k = 0; k < n; ++k)
        if (value[k] != before[k]) records[k].attr(interned<"view_index">()) = nb::int_(value[k]);
    return true;
}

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
        if (!ms.greater(upper)) {
            word = name;
            break;
        }
    }

    nb::object node = self.attr("node");
    nb::str note =
        (Text() << "Created a dedicated Worker for this data tab in " << self.attr("timer").attr("seconds_passed")()
                << " seconds.\nDNS: " << node.attr("dns_address") << " Instance id: " << node.attr("instance_id")
                << "\nTested network connection quality, API latency is " << millis << " milliseconds (" << word
                << ").")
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
    nb::list labels = column_labels(df);
    nb::object col_view_stat = global("ColViewStat");
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(labels.size()); ++i) {
        check_signals();
        views.attr("append")(view_record(col_view_stat, labels[i], i));
    }
    return nb::none();
}

NVX_DEF(refresh_col_view_stat, "", (self)) {
    if (on_worker(self)) return nb::none();
    nb::object ws = self.attr(interned<"ws">());
    if (ws.is_none()) return nb::none();
    nb::object df = ws.attr(interned<"df">());
    if (df.is_none()) return nb::none();

    nb::list labels = column_labels(df);
    nb::object col_view_stat = global("ColViewStat");
    nb::object known = ws.attr(interned<"col_view_stat_list">());
    nb::object by_name = records_by_name(known, col_view_stat);
    nb::list fresh;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(labels.size()); ++i) {
        check_signals();
        nb::object candidate = view_record(col_view_stat, labels[i], i);
        nb::object name = candidate.attr(interned<"col_name">());
        nb::object taken = candidate;
        // A known column keeps its record, and with it the place the user gave it.
        if (by_name && plain_key(name.ptr())) {
            if (PyObject* record = PyDict_GetItemWithError(by_name.ptr(), name.ptr())) taken = nb::borrow(record);
            else if (PyErr_Occurred()) throw nb::python_error();
            fresh.append(taken);
            continue;
        }
        for (nb::handle record : known) {
            // Plain ==, without the identity shortcut: a NaN label equals no record.
            if (equals(name, record.attr("col_name"))) {
                taken = nb::borrow(record);
                break;
            }
        }
        fresh.append(taken);
    }
    ws.attr(interned<"col_view_stat_list">()) = fresh;
    self.attr(interned<"reorder_col_view_index">())();
    return nb::none();
}

NVX_DEF(reorder_col_view_index, "", (self)) {
    nb::object ws = worksheet(self);
    nb::object views = ws.attr(interned<"col_view_stat_list">());
    if (reorder_plain(views, global("ColViewStat"))) return nb::none();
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
