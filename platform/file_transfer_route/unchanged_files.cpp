// The unchanged-file index: one pass over the target status list keeps the
// first record of every path, so each source file is looked up in constant
// time instead of scanning the list.
#include "file_transfer_route.hpp"

#include <cmath>

namespace nvx::file_transfer_route {

namespace {

// The path as an exact str (a str subclass's own __eq__/__hash__ must not
// decide an exact text comparison); null when it is no text at all.
nb::object exact_text(nb::handle path) {
    if (PyUnicode_CheckExact(path.ptr())) return nb::borrow(path);
    if (!PyUnicode_Check(path.ptr())) return nb::object();
    return checked(PyUnicode_FromObject(path.ptr()));
}

bool is_missing_size(nb::handle size) {
    if (!PyLong_Check(size.ptr())) return false;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0 && value == -1;
}

}  // namespace

bool UnchangedFiles::KeyEqual::operator()(const Key& a, const Key& b) const {
    return a.hash == b.hash && PyUnicode_Compare(a.text.ptr(), b.text.ptr()) == 0;
}

UnchangedFiles::UnchangedFiles(nb::handle target_file_status_list) {
    nb::object it = nb::steal(PyObject_GetIter(target_file_status_list.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object record = nb::steal(item);
        check_signals();
        nb::object text = exact_text(record.attr("file_path"));
        if (!text.is_valid()) continue;  // equal to no path text
        Py_hash_t hash = PyObject_Hash(text.ptr());
        if (hash == -1) throw nb::python_error();
        Key key{std::move(text), hash};
        if (index_.find(key) != index_.end()) continue;  // the first record decides
        index_.emplace(std::move(key), Entry{record.attr("file_size"), record.attr("file_epoch")});
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

bool UnchangedFiles::unchanged(nb::handle target_path, nb::handle file_size, nb::handle file_epoch) const {
    if (is_missing_size(file_size)) return false;
    nb::object text = exact_text(target_path);
    if (!text.is_valid()) return false;
    Py_hash_t hash = PyObject_Hash(text.ptr());
    if (hash == -1) throw nb::python_error();
    auto found = index_.find(Key{std::move(text), hash});
    if (found == index_.end()) return false;
    int same_size = PyObject_RichCompareBool(found->second.size.ptr(), file_size.ptr(), Py_EQ);
    if (same_size < 0) throw nb::python_error();
    if (!same_size) return false;
    return std::fabs(float_value(file_epoch) - float_value(found->second.epoch)) < 0.0001;
}

}  // namespace nvx::file_transfer_route
