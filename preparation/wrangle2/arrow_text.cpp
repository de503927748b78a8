// Arrow text columns: reading a chunked array's buffers in place, and building
// a text result as Arrow data that pandas wraps without a copy per entry.
#include "preparation/wrangle2/arrow_text.hpp"

#include "preparation/wrangle2/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace nvx::wrangle2 {

namespace {

// A pyarrow buffer's first byte (null for a buffer that is None).
template <typename T>
const T* buffer_address(nb::handle buffer) {
    if (buffer.is_none()) return nullptr;
    return reinterpret_cast<const T*>(nb::cast<uintptr_t>(buffer.attr("address")));
}

// UTF-8 as Python's strict decoder takes it (no overlong form, surrogate, code point past U+10FFFF or
// sequence cut short), as a state machine whose states are shift counts: row b of the table holds, at
// each state's shift, the state byte b leads to. The next state depends on the last by one shift, not on
// a load or a branch, so a text of mixed scripts costs about a cycle a byte.
namespace utf8_states {
enum : unsigned { accept = 0, error = 6, one = 12, two = 18, three = 24, e0 = 30, ed = 36, f0 = 42, f4 = 48 };

constexpr unsigned after(unsigned state, unsigned b) {
    const bool tail = b >= 0x80 && b <= 0xBF;
    switch (state) {
    case accept:
        if (b < 0x80) return accept;
        if (b >= 0xC2 && b <= 0xDF) return one;
        if (b == 0xE0) return e0;
        if (b == 0xED) return ed;
        if (b >= 0xE1 && b <= 0xEF) return two;
        if (b == 0xF0) return f0;
        if (b == 0xF4) return f4;
        if (b >= 0xF1 && b <= 0xF3) return three;
        return error;
    case one: return tail ? accept : error;
    case two: return tail ? one : error;
    case three: return tail ? two : error;
    case e0: return b >= 0xA0 && b <= 0xBF ? one : error;
    case ed: return b >= 0x80 && b <= 0x9F ? one : error;
    case f0: return b >= 0x90 && b <= 0xBF ? two : error;
    case f4: return b >= 0x80 && b <= 0x8F ? two : error;
    default: return error;
    }
}

constexpr std::array<uint64_t, 256> rows = [] {
    std::array<uint64_t, 256> t{};
    constexpr unsigned states[] = {accept, error, one, two, three, e0, ed, f0, f4};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned s : states) t[b] |= uint64_t(after(s, b)) << s;
    return t;
}();
}  // namespace utf8_states

bool strict_utf8(const unsigned char* p, size_t n) {
    uint64_t state = utf8_states::accept;
    size_t i = 0;
    while (i < n) {
        if ((state & 63) == utf8_states::accept && i + 16 <= n) {
            uint64_t a, b;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b, p + i + 8, 8);
            if (!((a | b) & 0x8080808080808080ull)) {
                i += 16;
                continue;
            }
        }
        const size_t stop = std::min(n, i + 16);
        for (; i < stop; ++i) state = utf8_states::rows[p[i]] >> (state & 63);
    }
    return (state & 63) == utf8_states::accept;
}

// The kernels read each entry as whole code points of valid UTF-8 (a lead byte's length, a table
// per 256 code points up to U+10FFFF), but a chunk built from buffers is not checked for it: every
// non-ASCII piece is checked here, each entry on its own, missing ones too (the kernels read their
// bytes with the rest). The first bad entry raises str's own UnicodeDecodeError.
// A chunk found all ASCII is marked so, and the twins' passes do not scan it again.
void require_utf8(ArrowText& t) {
    for (ArrowText::Chunk& whole : t.chunks) {
        bool ascii = true;
        for (int64_t k = 0; k < whole.length; k += ArrowText::kBlock) {
            check_signals();
            const ArrowText::Chunk c = ArrowText::piece(whole, k);
            if (chunk_ascii(c)) continue;
            ascii = false;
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
        whole.ascii = ascii;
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

void add_squeezed(const ArrowText::Chunk& c, ArrowTextBuilder& out) {
    auto [from, to] = ArrowText::span(c);
    out.reserve(size_t(to - from));  // no entry grows
    nb::gil_scoped_release unlocked;
    ArrowText::with_offsets(c, [&](const char* bytes, const auto* off) {
        const char* const end = bytes + (off[c.length] - off[0]);
        int64_t run = 0;  // the first kept entry not yet copied
        for (int64_t k = 0; k < c.length; ++k) {
            const char* p = bytes + (off[k] - off[0]);
            const size_t size = size_t(off[k + 1] - off[k]);
            const int64_t at = c.offset + k;
            const bool missing = c.valid && !((c.valid[at >> 3] >> (at & 7)) & 1);
#if defined(__SSE2__)
            if (!missing && size <= 16 && end - p >= 16 && unicode::squeezed_alike(p, size)) continue;
#endif
            out.add_run(bytes + (off[run] - off[0]), off + run, k - run);
            run = k + 1;
            if (missing) {
                out.add_missing();
                continue;
            }
            const auto* in = reinterpret_cast<const unsigned char*>(p);
            unsigned char* w = out.cursor();
            const size_t kept =
                all_ascii(p, Py_ssize_t(size))
                    ? unicode::ascii_squeeze(in, size, w)
                    : unicode::text_squeeze(in, size, w, [](uint32_t ch) { return Py_UNICODE_ISSPACE(ch); });
            out.end_at(w + kept);
        }
        out.add_run(bytes + (off[run] - off[0]), off + run, c.length - run);
    });
}

namespace {

// `extension`: the result is a pandas extension array (else an ndarray)
nb::object on_column(const ArrowText& in, nb::object result, bool extension) {
    nb::object index = in.series.attr("index"), name = in.series.attr("name");
    nb::object series = series_on(in.series, index, name, result, extension);
    if (!series.is_valid())
        series = import_attr("pandas", "Series")(result, "index"_a = index, "name"_a = name,
                                                 "dtype"_a = result.attr("dtype"), "copy"_a = false);
    return series.attr("__finalize__")(in.series, "method"_a = "str");
}

}  // namespace

nb::object arrow_texts(const ArrowText& in, ArrowTextBuilder& texts) {
    return on_column(in, texts.finish(in.dtype), true);
}

nb::object arrow_numbers(const ArrowText& in, Out out, NewArray values, const std::vector<uint8_t>& state,
                         bool any_missing) {
    Py_ssize_t n = in.length;
    // a pd.NA-marked column's numbers are masked ("boolean" / "Int64") with or without missing entries
    if (!any_missing && !in.na_marker) return on_column(in, values.array, false);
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
    return on_column(in, result, in.na_marker);
}

}  // namespace nvx::wrangle2
