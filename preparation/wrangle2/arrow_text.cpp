// Arrow text columns: reading a chunked array's buffers in place, and building
// a text result as Arrow data that pandas wraps without a copy per entry.
#include "preparation/wrangle2/arrow_text.hpp"

#include <cstring>

namespace nvx::wrangle2 {

namespace {

// A pyarrow buffer's first byte (null for a buffer that is None).
template <typename T>
const T* buffer_address(nb::handle buffer) {
    if (buffer.is_none()) return nullptr;
    return reinterpret_cast<const T*>(nb::cast<uintptr_t>(buffer.attr("address")));
}

}  // namespace

std::optional<ArrowText> arrow_text(nb::handle col) {
    const PandasObjects* pandas = pandas_objects();
    if (!pandas || Py_TYPE(col.ptr()) != pandas->series) return std::nullopt;
    nb::object pd = nb::borrow(pandas->module);
    nb::object dtype = col.attr("dtype");
    if (Py_TYPE(dtype.ptr()) != reinterpret_cast<PyTypeObject*>(pd.attr("StringDtype").ptr())) return std::nullopt;
    nb::object storage = dtype.attr("storage");
    // pandas 2 spells the NaN-marked pyarrow storage "pyarrow_numpy" in places
    if (!storage.equal(nb::str("pyarrow")) && !storage.equal(nb::str("pyarrow_numpy"))) return std::nullopt;
    nb::object array = col.attr("array");
    nb::object chunked = getattr_or(array, "_pa_array", nb::none());
    if (chunked.is_none()) return std::nullopt;
    nb::object pa = import_module("pyarrow");
    nb::object type = chunked.attr("type");
    bool large = type.equal(pa.attr("large_string")());
    if (!large && !type.equal(pa.attr("string")())) {
        // another text layout (string_view): read as large_string
        chunked = chunked.attr("cast")(pa.attr("large_string")());
        large = true;
    }
    ArrowText t;
    t.series = nb::borrow(col);
    t.dtype = dtype;
    t.na_marker = dtype.attr("na_value").is(pd.attr("NA"));
    nb::list held = nb::list(chunked.attr("chunks"));
    t.chunks_held = held;
    for (nb::handle chunk : held) {
        nb::list buffers = nb::list(chunk.attr("buffers")());
        if (nb::len(buffers) < 3) return std::nullopt;
        ArrowText::Chunk c{};
        c.valid = buffer_address<uint8_t>(buffers[0]);
        if (large) c.off64 = buffer_address<int64_t>(buffers[1]);
        else c.off32 = buffer_address<int32_t>(buffers[1]);
        c.data = buffer_address<char>(buffers[2]);
        c.offset = nb::cast<int64_t>(chunk.attr("offset"));
        c.length = int64_t(nb::len(chunk));
        if (c.length == 0) continue;
        if (!c.off32 && !c.off64) return std::nullopt;
        if (c.valid && nb::cast<int64_t>(chunk.attr("null_count")) == 0) c.valid = nullptr;
        static const char empty = 0;
        if (!c.data) c.data = &empty;  // every entry empty or missing
        t.chunks.push_back(c);
        t.length += Py_ssize_t(c.length);
    }
    if (size_t(t.length) != nb::len(col)) return std::nullopt;
    return t;
}

bool all_ascii(const char* bytes, Py_ssize_t size) {
    Py_ssize_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < size; ++i)
        if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
    return true;
}

ArrowTextBuilder::ArrowTextBuilder(Py_ssize_t length) {
    offsets_.reserve(size_t(length) + 1);
    offsets_.push_back(0);
    valid_.assign((size_t(length) + 7) / 8, 0xFF);
}

void ArrowTextBuilder::add_missing() {
    size_t i = offsets_.size() - 1;
    valid_[i >> 3] &= uint8_t(~(1u << (i & 7)));
    ++nulls_;
    offsets_.push_back(int64_t(data_.size()));
}

void ArrowTextBuilder::add(PyObject* text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (!bytes) throw nb::python_error();
    add(bytes, size_t(size));
}

nb::object ArrowTextBuilder::finish(nb::handle dtype) {
    nb::object pa = import_module("pyarrow");
    int64_t n = int64_t(offsets_.size()) - 1;
    auto buffer = [&](const void* p, size_t size) {
        nb::object bytes = checked(PyBytes_FromStringAndSize(static_cast<const char*>(p), Py_ssize_t(size)));
        return pa.attr("py_buffer")(bytes);
    };
    nb::object valid = nulls_ ? buffer(valid_.data(), valid_.size()) : nb::none();
    nb::object offsets = buffer(offsets_.data(), offsets_.size() * sizeof(int64_t));
    nb::object data = buffer(data_.data(), data_.size());
    nb::list buffers;
    buffers.append(valid);
    buffers.append(offsets);
    buffers.append(data);
    nb::object array = pa.attr("Array").attr("from_buffers")(pa.attr("large_string")(), n, buffers, "null_count"_a = nulls_);
    return dtype.attr("__from_arrow__")(array);
}

nb::object arrow_result(const ArrowText& in, Out out, ArrowTextBuilder* texts, const std::vector<long long>& numbers,
                        const std::vector<uint8_t>& absent) {
    nb::object pd = import_module("pandas");
    Py_ssize_t n = in.length;
    bool any_absent = false;
    for (uint8_t a : absent) any_absent = any_absent || a;
    nb::object result;
    if (out == Out::text) {
        result = texts->finish(in.dtype);
    } else if (in.na_marker || (out == Out::boolean && any_absent)) {
        if (in.na_marker) {
            NewArray values = new_array(out == Out::boolean ? "|b1" : "<i8", n);
            NewArray mask = new_array("|b1", n);
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (out == Out::boolean) reinterpret_cast<bool*>(values.data)[i] = numbers[i] != 0;
                else reinterpret_cast<long long*>(values.data)[i] = numbers[i];
                reinterpret_cast<bool*>(mask.data)[i] = absent[i] != 0;
            }
            result = out == Out::boolean ? pd.attr("arrays").attr("BooleanArray")(values.array, mask.array)
                                         : pd.attr("arrays").attr("IntegerArray")(values.array, mask.array);
        } else {
            // a missing entry keeps its NaN beside the truth values
            NewArray objects = new_array("|O", n);
            PyObject** slots = reinterpret_cast<PyObject**>(objects.data);
            nb::object nan = nb::float_(NAN);
            for (Py_ssize_t i = 0; i < n; ++i)
                Py_XSETREF(slots[i], Py_NewRef(absent[i] ? nan.ptr() : numbers[i] ? Py_True : Py_False));
            result = objects.array;
        }
    } else if (out == Out::boolean) {
        NewArray values = new_array("|b1", n);
        for (Py_ssize_t i = 0; i < n; ++i) reinterpret_cast<bool*>(values.data)[i] = numbers[i] != 0;
        result = values.array;
    } else if (!any_absent) {
        NewArray values = new_array("<i8", n);
        std::memcpy(values.data, numbers.data(), size_t(n) * sizeof(long long));
        result = values.array;
    } else {
        NewArray values = new_array("<f8", n);
        for (Py_ssize_t i = 0; i < n; ++i)
            reinterpret_cast<double*>(values.data)[i] = absent[i] ? NAN : double(numbers[i]);
        result = values.array;
    }
    nb::object series = pd.attr("Series")(result, "index"_a = in.series.attr("index"), "name"_a = in.series.attr("name"),
                                          "dtype"_a = result.attr("dtype"), "copy"_a = false);
    return series.attr("__finalize__")(in.series, "method"_a = "str");
}

}  // namespace nvx::wrangle2
