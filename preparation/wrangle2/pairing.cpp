// The pairing rule of pairing.hpp: by position on the first Series' index.
#include "preparation/wrangle2/wrangle2.hpp"

namespace nvx::wrangle2 {

nb::object shared_name(nb::handle a, nb::handle b) {
    nb::object x = a.attr(interned<"name">()), y = b.attr(interned<"name">());
    if (x.is(y)) return x;
    int same = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
    if (same < 0) {
        nb::python_error e;
        rethrow_unless_ordinary(e);  // names that cannot be compared are not shared
        return nb::none();
    }
    return same ? x : nb::none();
}

// Two Series on different index objects are combined by position, on the
// first one's index (ValueError for unequal lengths). On one index object the
// C++ passes take them, so equal indexes share it too.
nb::object by_position(nb::handle col1, nb::handle col2) {
    const PandasObjects* pandas = pandas_objects();
    if (!pandas) return nb::borrow(col2);
    nb::handle series(reinterpret_cast<PyObject*>(pandas->series));
    if (!is_instance(col1, series) || !is_instance(col2, series)) return nb::borrow(col2);
    nb::object index = col1.attr(interned<"index">());
    if (index.is(col2.attr(interned<"index">()))) return nb::borrow(col2);
    return col2.attr("set_axis")(index);
}

std::optional<Py_ssize_t> paired_length(const Paired& a, const Paired& b) {
    if (a.scalar) return b.length;
    if (b.scalar) return a.length;
    if (a.length != b.length) return std::nullopt;
    if (!a.series.is_none() && !b.series.is_none() &&
        !a.series.attr(interned<"index">()).is(b.series.attr(interned<"index">())))
        return std::nullopt;
    return a.length;
}

std::optional<Py_ssize_t> paired_length(const NumericColumn& a, const NumericColumn& b) {
    return paired_length(Paired{a.scalar, a.length, a.series}, Paired{b.scalar, b.length, b.series});
}

}  // namespace nvx::wrangle2
