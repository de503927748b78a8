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

// Whether n bytes are UTF-8 as Python's strict decoder takes it: no overlong form, surrogate,
// code point past U+10FFFF or sequence cut short.
bool strict_utf8(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (!(w & 0x8080808080808080ull)) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t size;
        unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
        if (b >= 0xC2 && b <= 0xDF) {
            size = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            size = 3;
            if (b == 0xE0) lo = 0xA0;
            else if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            size = 4;
            if (b == 0xF0) lo = 0x90;
            else if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < size || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < size; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += size;
    }
    return true;
}

// The kernels read each entry as whole code points of valid UTF-8 (a lead byte's length, a table
// per 256 code points up to U+10FFFF), but a chunk built from buffers is not checked for it: every
// non-ASCII piece is checked here, each entry on its own, missing ones too (the kernels read their
// bytes with the rest). The first bad entry raises str's own UnicodeDecodeError.
void require_utf8(const ArrowText& t) {
    for (const ArrowText::Chunk& whole : t.chunks)
        for (int64_t k = 0; k < whole.length; k += ArrowText::kBlock) {
            check_signals();
            const ArrowText::Chunk c = ArrowText::piece(whole, k);
            if (chunk_ascii(c)) continue;
            ArrowText::with_offsets(c, [&](const char* bytes, const auto* off) {
                // the piece's bytes at once, then each entry's first byte a character's first: no
                // character runs over an entry's end (the slow walk only to name the bad entry)
                const auto* base = reinterpret_cast<const unsigned char*>(bytes);
                const size_t total = size_t(off[c.length] - off[0]);
                bool clean = strict_utf8(base, total);
                for (int64_t e = 1; clean && e < c.length; ++e) {
                    const size_t at = size_t(off[e] - off[0]);
                    clean = at >= total || (base[at] & 0xC0) != 0x80;
                }
                if (clean) return;
                for (int64_t e = 0; e < c.length; ++e) {
                    const char* p = bytes + (off[e] - off[0]);
                    const size_t n = size_t(off[e + 1] - off[e]);
                    if (strict_utf8(reinterpret_cast<const unsigned char*>(p), n)) continue;
                    nb::object decoded = checked(PyUnicode_DecodeUTF8(p, Py_ssize_t(n), "strict"));
                    raise(PyExc_UnicodeError, "a text entry is not valid UTF-8");  // the decoder took it
                }
            });
        }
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
    require_utf8(t);
    return t;
}

ArrowTextBuilder::ArrowTextBuilder(Py_ssize_t length, int64_t bytes) {
    NewArray offsets = new_array("<i8", length + 1);
    offsets_array_ = offsets.array;
    offsets_ = reinterpret_cast<int64_t*>(offsets.data);
    offsets_[0] = 0;
    NewArray valid = new_array("|u1", (length + 7) / 8);
    valid_array_ = valid.array;
    valid_ = reinterpret_cast<uint8_t*>(valid.data);
    std::memset(valid_, 0xFF, size_t((length + 7) / 8));
    data_ = checked(PyByteArray_FromStringAndSize(nullptr, 0));
    grow(size_t(std::max<int64_t>(bytes, 0)));
}

void ArrowTextBuilder::grow(size_t need) {
    size_t room = std::max(need, room_ + room_ / 2);
    if (PyByteArray_Resize(data_.ptr(), Py_ssize_t(room)) < 0) throw nb::python_error();
    base_ = reinterpret_cast<unsigned char*>(PyByteArray_AS_STRING(data_.ptr()));
    room_ = room;
}

void ArrowTextBuilder::add_missing() {
    size_t i = size_t(count_);
    valid_[i >> 3] &= uint8_t(~(1u << (i & 7)));
    ++nulls_;
    offsets_[++count_] = int64_t(used_);
}

void ArrowTextBuilder::add(PyObject* text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (!bytes) throw nb::python_error();
    add(bytes, size_t(size));
}

nb::object ArrowTextBuilder::finish(nb::handle dtype) {
    nb::object pa = import_module("pyarrow");
    if (PyByteArray_Resize(data_.ptr(), Py_ssize_t(used_)) < 0) throw nb::python_error();
    nb::object py_buffer = pa.attr("py_buffer");
    nb::list buffers;
    buffers.append(nulls_ ? py_buffer(valid_array_) : nb::none());
    buffers.append(py_buffer(offsets_array_));
    buffers.append(py_buffer(data_));
    nb::object array =
        pa.attr("Array").attr("from_buffers")(pa.attr("large_string")(), count_, buffers, "null_count"_a = nulls_);
    return dtype.attr("__from_arrow__")(array);
}

namespace {

nb::object on_column(const ArrowText& in, nb::object result) {
    nb::object pd = import_module("pandas");
    nb::object series =
        pd.attr("Series")(result, "index"_a = in.series.attr("index"), "name"_a = in.series.attr("name"),
                          "dtype"_a = result.attr("dtype"), "copy"_a = false);
    return series.attr("__finalize__")(in.series, "method"_a = "str");
}

}  // namespace

nb::object arrow_texts(const ArrowText& in, ArrowTextBuilder& texts) { return on_column(in, texts.finish(in.dtype)); }

nb::object arrow_numbers(const ArrowText& in, Out out, NewArray values, const std::vector<uint8_t>& state,
                         bool any_missing) {
    Py_ssize_t n = in.length;
    // a pd.NA-marked column's numbers are masked ("boolean" / "Int64") with or without missing entries
    if (!any_missing && !in.na_marker) return on_column(in, values.array);
    nb::object result;
    if (in.na_marker) {
        NewArray mask = new_array("|b1", n);
        for (Py_ssize_t i = 0; i < n; ++i) reinterpret_cast<bool*>(mask.data)[i] = state[size_t(i)] == 1;
        nb::object arrays = import_module("pandas").attr("arrays");
        result = arrays.attr(out == Out::boolean ? "BooleanArray" : "IntegerArray")(values.array, mask.array);
    } else if (out == Out::boolean) {
        // a missing entry keeps its NaN beside the truth values
        NewArray objects = new_array("|O", n);
        PyObject** slots = reinterpret_cast<PyObject**>(objects.data);
        const bool* truth = reinterpret_cast<const bool*>(values.data);
        nb::object nan = nb::float_(NAN);
        for (Py_ssize_t i = 0; i < n; ++i)
            Py_XSETREF(slots[i], Py_NewRef(state[size_t(i)] == 1 ? nan.ptr() : truth[i] ? Py_True : Py_False));
        result = objects.array;
    } else {
        NewArray d = new_array("<f8", n);
        const long long* numbers = reinterpret_cast<const long long*>(values.data);
        for (Py_ssize_t i = 0; i < n; ++i)
            reinterpret_cast<double*>(d.data)[i] = state[size_t(i)] == 1 ? NAN : double(numbers[i]);
        result = d.array;
    }
    return on_column(in, result);
}

}  // namespace nvx::wrangle2
