// Arrow-backed text columns read and built in place: the chunks' offsets,
// validity bits and UTF-8 bytes, through pyarrow's buffers. A text twin walks
// such a column without a Python object per entry where its rule allows (ASCII
// entries), and builds its text result as Arrow data of the column's own dtype.
#pragma once

#include "preparation/wrangle2/wrangle2.hpp"

#include <string>
#include <vector>

namespace nvx::wrangle2 {

// What a text twin gives per entry: texts, bools or integers.
enum class Out { text, boolean, integer };

// One element's result: a new reference (text results), or a number.
struct Cell {
    PyObject* text = nullptr;
    long long number = 0;
};

// A pandas Series of pyarrow-stored "string" / "str" text (either missing marker).
struct ArrowText {
    struct Chunk {
        const uint8_t* valid;  // null: no missing entry
        const int32_t* off32;  // string
        const int64_t* off64;  // large_string
        const char* data;
        int64_t offset, length;
    };
    nb::object series, dtype;
    nb::object chunks_held;  // the chunks whose buffers are read
    std::vector<Chunk> chunks;
    Py_ssize_t length = 0;
    bool na_marker = false;  // missing is pd.NA ("string[pyarrow]"), else NaN (pandas 3's "str")

    // f(i, bytes, size) for every entry, bytes null for a missing one; signals
    // checked every 64k entries.
    template <typename F>
    void each(F&& f) const {
        Py_ssize_t i = 0;
        SignalCheck signals;
        for (const Chunk& c : chunks) {
            for (int64_t k = 0; k < c.length; ++k, ++i) {
                signals.tick();
                int64_t at = c.offset + k;
                if (c.valid && !((c.valid[at >> 3] >> (at & 7)) & 1)) {
                    f(i, nullptr, Py_ssize_t(0));
                    continue;
                }
                int64_t from = c.off64 ? c.off64[at] : c.off32[at], to = c.off64 ? c.off64[at + 1] : c.off32[at + 1];
                f(i, c.data + from, Py_ssize_t(to - from));
            }
        }
    }
};

// The column read in place, or nothing for any other value.
std::optional<ArrowText> arrow_text(nb::handle col);

// Texts gathered as Arrow large_string data, handed to pandas as a column of `dtype`.
class ArrowTextBuilder {
public:
    explicit ArrowTextBuilder(Py_ssize_t length);
    void add(const char* bytes, size_t size) {
        data_.append(bytes, size);
        offsets_.push_back(int64_t(data_.size()));
    }
    void add_missing();
    // a Python text, by its UTF-8 form (UnicodeEncodeError for a lone surrogate)
    void add(PyObject* text);
    // room for the next text's `size` bytes, written by the caller
    unsigned char* next(size_t size) {
        size_t at = data_.size();
        data_.resize(at + size);
        offsets_.push_back(int64_t(data_.size()));
        return reinterpret_cast<unsigned char*>(data_.data() + at);
    }
    // the column's own array type built from the texts (dtype.__from_arrow__)
    nb::object finish(nb::handle dtype);

private:
    std::vector<int64_t> offsets_;
    std::string data_;
    std::vector<uint8_t> valid_;
    int64_t nulls_ = 0;
};

// True when every byte is below 0x80.
bool all_ascii(const char* bytes, Py_ssize_t size);

// The walk of an Arrow text column: `direct(bytes, size, builder_or_null)` takes
// an entry in C++ when it can (an ASCII text's case mapping, a search on the
// bytes: a text result written to the builder, or a number), else leaves it to
// `f`, which gets the entry as a Python text (a new object per such entry, as
// str's own methods need). Missing
// entries stay missing. The result: texts in the column's dtype; bools and
// integers as the column's missing marker lets them be ("boolean" / "Int64"
// with pd.NA; else bool or int64 without missing entries, an object column
// keeping NaN for bools, float64 with NaN for integers).
struct AsciiResult {
    bool done = false;
    long long number = 0;
};
nb::object arrow_result(const ArrowText& in, Out out, ArrowTextBuilder* texts, const std::vector<long long>& numbers,
                        const std::vector<uint8_t>& absent);

template <typename F, typename A>
nb::object walk_arrow(const ArrowText& in, Out out, F&& f, A&& direct) {
    Py_ssize_t n = in.length;
    std::optional<ArrowTextBuilder> texts;
    std::vector<long long> numbers;
    std::vector<uint8_t> absent(n, 0);
    if (out == Out::text) texts.emplace(n);
    else numbers.assign(n, 0);
    in.each([&](Py_ssize_t i, const char* p, Py_ssize_t size) {
        if (!p) {
            absent[i] = 1;
            if (texts) texts->add_missing();
            return;
        }
        AsciiResult r = direct(p, size, texts ? &*texts : nullptr);
        if (r.done) {
            if (!texts) numbers[i] = r.number;
            return;
        }
        PyObject* s = PyUnicode_DecodeUTF8(p, size, "strict");
        if (!s) throw nb::python_error();
        Cell c = f(s);
        Py_DECREF(s);
        if (texts) {
            if (!c.text) throw nb::python_error();
            nb::object held = nb::steal(c.text);
            texts->add(c.text);
        } else {
            if (PyErr_Occurred()) throw nb::python_error();
            numbers[i] = c.number;
        }
    });
    return arrow_result(in, out, texts ? &*texts : nullptr, numbers, absent);
}

// No direct path: every entry goes to the Python-text kernel.
inline AsciiResult no_ascii_path(const char*, Py_ssize_t, ArrowTextBuilder*) { return {}; }

}  // namespace nvx::wrangle2
