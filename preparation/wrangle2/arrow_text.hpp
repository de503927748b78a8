// Arrow-backed text columns read and built in place: the chunks' offsets,
// validity bits and UTF-8 bytes, through pyarrow's buffers. A text twin walks
// such a column without a Python object per entry where its rule allows (ASCII
// entries), and builds its text result as Arrow data of the column's own dtype.
#pragma once

#include "preparation/wrangle2/wrangle2.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        bool ascii = false;  // every entry ASCII, as found by the column's UTF-8 check (false: not known)
    };
    nb::object series, dtype;
    nb::object chunks_held;  // the chunks whose buffers are read
    std::vector<Chunk> chunks;
    Py_ssize_t length = 0;
    bool na_marker = false;  // missing is pd.NA ("string[pyarrow]"), else NaN (pandas 3's "str")

    // f(i, bytes, size) for every entry of chunk `c` (its first entry the
    // column's entry `first`), bytes null for a missing one.
    template <typename F>
    static void each_of(const Chunk& c, Py_ssize_t first, F&& f) {
        // the chunk's fields as locals: the callers' byte stores could alias them
        const uint8_t* const valid = c.valid;
        const char* const data = c.data;
        const int64_t offset = c.offset, length = c.length;
        auto run = [&](const auto* off) {
            for (int64_t k = 0; k < length; ++k) {
                int64_t at = offset + k;
                if (valid && !((valid[at >> 3] >> (at & 7)) & 1)) {
                    f(first + k, nullptr, Py_ssize_t(0));
                    continue;
                }
                int64_t from = off[at];
                f(first + k, data + from, Py_ssize_t(off[at + 1] - from));
            }
        };
        if (c.off64) run(c.off64);
        else run(c.off32);
    }
    // f for every entry; signals checked between blocks of 64k entries.
    template <typename F>
    void each(F&& f) const {
        Py_ssize_t i = 0;
        for (const Chunk& c : chunks) {
            for (int64_t k = 0; k < c.length; k += kBlock) {
                check_signals();
                each_of(piece(c, k), i + k, f);
            }
            i += c.length;
        }
    }
    // f(bytes, off): the chunk's offsets from its first entry (off[0] .. off[length], either
    // width) and its first entry's first byte, where entry k is bytes[off[k] - off[0], off[k + 1] - off[0])
    template <typename F>
    static decltype(auto) with_offsets(const Chunk& c, F&& f) {
        if (c.off64) return f(c.data + c.off64[c.offset], c.off64 + c.offset);
        return f(c.data + c.off32[c.offset], c.off32 + c.offset);
    }
    static constexpr int64_t kBlock = 1 << 16;
    // entries [k, k + kBlock) of a chunk
    static Chunk piece(const Chunk& c, int64_t k) {
        Chunk p = c;
        p.offset += k;
        p.length = std::min(kBlock, c.length - k);
        return p;
    }
    // the byte range a chunk's entries take in its data
    static std::pair<int64_t, int64_t> span(const Chunk& c) {
        if (c.off64) return {c.off64[c.offset], c.off64[c.offset + c.length]};
        return {c.off32[c.offset], c.off32[c.offset + c.length]};
    }
    int64_t bytes() const {
        int64_t total = 0;
        for (const Chunk& c : chunks) total += span(c).second - span(c).first;
        return total;
    }
};

// n bytes copied to `to`, as one 16-byte step where a short text lets it be (`readable`: 16 bytes
// can be read at `from`; room for 16 at `to`); the end of the copy.
inline unsigned char* put(unsigned char* to, const char* from, size_t n, bool readable) {
#if defined(__SSE2__)
    if (n <= 16 && readable) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
        return to + n;
    }
#endif
    if (n) std::memcpy(to, from, n);
    return to + n;
}

// True when every byte is below 0x80.
inline bool all_ascii(const char* bytes, Py_ssize_t size) {
    Py_ssize_t i = 0;
    uint64_t seen = 0;
    for (; i + 32 <= size; i += 32) {
        uint64_t w[4];
        std::memcpy(w, bytes + i, 32);
        seen |= w[0] | w[1] | w[2] | w[3];
        if (seen & 0x8080808080808080ull) return false;
    }
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        seen |= w;
    }
    if (seen & 0x8080808080808080ull) return false;
    for (; i < size; ++i)
        if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
    return true;
}

// True when a chunk's entries are all ASCII (missing entries' bytes included).
inline bool chunk_ascii(const ArrowText::Chunk& c) {
    if (c.ascii) return true;  // found when the column was read
    auto [from, to] = ArrowText::span(c);
    return all_ascii(c.data + from, Py_ssize_t(to - from));
}

// The column read in place, or nothing for any other value.
std::optional<ArrowText> arrow_text(nb::handle col);

// Texts gathered as Arrow large_string data, handed to pandas as a column of
// `dtype`. The buffers are Python objects pyarrow takes without a copy: the
// offsets and validity bits NumPy arrays of the final length, the bytes a
// bytearray grown as needed (with the GIL held).
class ArrowTextBuilder {
public:
    // `bytes`: the room to start with (the input's size)
    ArrowTextBuilder(Py_ssize_t length, int64_t bytes);
    void add(const char* bytes, size_t size) {
        if (size) std::memcpy(next(size), bytes, size);
        else next(0);
    }
    void add_missing();
    // a Python text, by its UTF-8 form (UnicodeEncodeError for a lone surrogate)
    void add(PyObject* text);
    // room for the next text's `size` bytes, written by the caller
    unsigned char* next(size_t size) {
        if (used_ + size > room_) grow(used_ + size);
        unsigned char* at = base_ + used_;
        used_ += size;
        offsets_[++count_] = int64_t(used_);
        return at;
    }
    // the last text `unused` bytes shorter than next() gave room for
    void take_back(size_t unused) {
        used_ -= unused;
        offsets_[count_] = int64_t(used_);
    }
    // Entries written in place, the GIL released or not: reserve(most) (the GIL held) makes room for
    // `most` more bytes and 16 beyond them, which a writer may spill past an entry's end; cursor() is
    // where the next entry's bytes go, end_at(p) ends that entry at p.
    void reserve(size_t most) {
        if (used_ + most + 16 > room_) grow(used_ + most + 16);
    }
    unsigned char* cursor() const { return base_ + used_; }
    void end_at(unsigned char* p) {
        used_ = size_t(p - base_);
        offsets_[++count_] = int64_t(used_);
    }
    // `count` entries of a chunk's data kept as they are, in one copy (room reserved; none missing):
    // entry k is bytes[off[k] - off[0], off[k + 1] - off[0])
    template <typename O>
    void add_run(const char* bytes, const O* off, int64_t count) {
        if (count <= 0) return;
        const size_t size = size_t(off[count] - off[0]);
        if (size) std::memcpy(base_ + used_, bytes, size);
        const int64_t shift = int64_t(used_) - int64_t(off[0]);
        int64_t* const out = offsets_ + count_ + 1;
        for (int64_t k = 0; k < count; ++k) out[k] = int64_t(off[k + 1]) + shift;
        count_ += count;
        used_ += size;
    }
    // set while the entries given come from a chunk that is all ASCII
    bool ascii = false;
    // every entry of a chunk whose bytes map one to one onto the result's
    // (an ASCII case mapping): map(in, n, out) over the chunk's bytes at once, the GIL released
    template <typename M>
    void add_mapped(const ArrowText::Chunk& c, M&& map) {
        auto [from, to] = ArrowText::span(c);
        size_t size = size_t(to - from);
        if (used_ + size > room_) grow(used_ + size);
        int64_t shift = int64_t(used_) - from;
        int64_t missing = 0;
        {
            nb::gil_scoped_release unlocked;
            map(reinterpret_cast<const unsigned char*>(c.data + from), size, base_ + used_);
            int64_t* out = offsets_ + count_ + 1;
            if (c.off64)
                for (int64_t k = 0; k < c.length; ++k) out[k] = c.off64[c.offset + k + 1] + shift;
            else
                for (int64_t k = 0; k < c.length; ++k) out[k] = c.off32[c.offset + k + 1] + shift;
            if (c.valid)
                for (int64_t k = 0; k < c.length; ++k) {
                    int64_t at = c.offset + k;
                    if (!((c.valid[at >> 3] >> (at & 7)) & 1)) {
                        size_t i = size_t(count_ + k);
                        valid_[i >> 3] &= uint8_t(~(1u << (i & 7)));
                        ++missing;
                    }
                }
        }
        nulls_ += missing;
        count_ += c.length;
        used_ += size;
    }
    // the column's own array type built from the texts (dtype.__from_arrow__)
    nb::object finish(nb::handle dtype);

private:
    void grow(size_t need);
    nb::object offsets_array_, valid_array_, data_;
    int64_t* offsets_;
    uint8_t* valid_;
    unsigned char* base_ = nullptr;
    size_t used_ = 0, room_ = 0;
    int64_t count_ = 0, nulls_ = 0;
};

// The walk of an Arrow text column: `direct(bytes, size, builder_or_null)` takes
// an entry in C++ when it can (a case mapping, a search on the bytes: a text
// result written to the builder, or a number), else leaves it to
// `f`, which gets the entry as a Python text (a new object per such entry, as
// str's own methods need). Number results are taken by `direct` in blocks with
// the GIL released, the entries it leaves after; a text result's chunk that is
// all ASCII goes to `bulk(in, n, out)` at once where the twin has one (a
// mapping byte for byte). Missing entries stay missing. The result: texts in the column's dtype; bools and
// integers as the column's missing marker lets them be ("boolean" / "Int64"
// with pd.NA; else bool or int64 without missing entries, an object column
// keeping NaN for bools, float64 with NaN for integers).
struct AsciiResult {
    bool done = false;
    long long number = 0;
};
// " ".join(t.split()) of each entry of a chunk (TRIM), the GIL released: entries it leaves as they are
// (the most) are copied in runs, whitespace found by the interpreter's own test (Py_UNICODE_ISSPACE).
void add_squeezed(const ArrowText::Chunk& c, ArrowTextBuilder& out);

// The number results (`values`: bool or int64) as the column's missing marker
// lets them be; state[i] is 1 for a missing entry.
nb::object arrow_numbers(const ArrowText& in, Out out, NewArray values, const std::vector<uint8_t>& state,
                         bool any_missing);
// The texts as a Series of the column's dtype on its index and name.
nb::object arrow_texts(const ArrowText& in, ArrowTextBuilder& texts);

// No bulk path: every entry goes through `direct` or the Python-text kernel.
// (A bulk path for text results: bulk(chunk, builder) writes a whole chunk's entries. For number results: bulk(chunk,
// out) writes a chunk's numbers at once, `out` a long long* for integers, a bool* for truths, the GIL released; it
// tells whether it took the chunk, else its entries go one by one.)
struct NoBulk {};

template <typename F, typename A, typename B = NoBulk>
nb::object walk_arrow(const ArrowText& in, Out out, F&& f, A&& direct, B&& bulk = {}) {
    Py_ssize_t n = in.length;
    auto decoded = [&](const char* p, Py_ssize_t size) {
        PyObject* s = PyUnicode_DecodeUTF8(p, size, "strict");
        if (!s) throw nb::python_error();
        Cell c = f(s);
        Py_DECREF(s);
        return c;
    };
    if (out == Out::text) {
        ArrowTextBuilder texts(n, in.bytes());
        Py_ssize_t i = 0;
        for (const ArrowText::Chunk& whole : in.chunks) {
            for (int64_t k = 0; k < whole.length; k += ArrowText::kBlock) {
                check_signals();
                ArrowText::Chunk c = ArrowText::piece(whole, k);
                // a chunk step that returns nothing takes every chunk; one that returns a bool may decline
                if constexpr (std::is_invocable_v<B&, const ArrowText::Chunk&, ArrowTextBuilder&>) {
                    if constexpr (std::is_void_v<
                                      std::invoke_result_t<B&, const ArrowText::Chunk&, ArrowTextBuilder&>>) {
                        bulk(c, texts);  // the whole chunk
                        continue;
                    }
                }
                texts.ascii = chunk_ascii(c);
                if constexpr (std::is_invocable_r_v<bool, B&, const ArrowText::Chunk&, ArrowTextBuilder&>)
                    if (bulk(c, texts)) continue;
                if constexpr (std::is_invocable_v<B&, const unsigned char*, size_t, unsigned char*>)
                    if (texts.ascii) {
                        texts.add_mapped(c, bulk);
                        continue;
                    }
                ArrowText::each_of(c, i + k, [&](Py_ssize_t, const char* p, Py_ssize_t size) {
                    if (!p) return texts.add_missing();
                    if (direct(p, size, &texts).done) return;
                    Cell cell = decoded(p, size);
                    if (!cell.text) throw nb::python_error();
                    nb::object held = nb::steal(cell.text);
                    texts.add(cell.text);
                });
            }
            i += whole.length;
        }
        return arrow_texts(in, texts);
    }
    // numbers: the entries `direct` takes in blocks without the GIL, then the rest through str's methods
    NewArray values = new_array(out == Out::boolean ? "|b1" : "<i8", n);
    std::vector<uint8_t> state(size_t(n), 0);  // 1 missing, 2 left to `f`
    bool* const truths = reinterpret_cast<bool*>(values.data);
    long long* const numbers = reinterpret_cast<long long*>(values.data);
    uint8_t* const states = state.data();
    bool any_missing = false, any_left = false;
    Py_ssize_t i = 0;
    for (const ArrowText::Chunk& whole : in.chunks) {
        for (int64_t k = 0; k < whole.length; k += ArrowText::kBlock) {
            check_signals();
            nb::gil_scoped_release unlocked;
            bool missing = false, left = false;
            ArrowText::Chunk c = ArrowText::piece(whole, k);
            bool taken = false;
            if constexpr (std::is_invocable_r_v<bool, B&, const ArrowText::Chunk&, long long*>)
                taken = out == Out::integer && bulk(c, numbers + i + k);
            if constexpr (std::is_invocable_r_v<bool, B&, const ArrowText::Chunk&, bool*>)
                taken = taken || (out == Out::boolean && bulk(c, truths + i + k));
            if (taken) {
                for (int64_t e = 0; c.valid && e < c.length; ++e)
                    if (!((c.valid[(c.offset + e) >> 3] >> ((c.offset + e) & 7)) & 1)) {
                        states[i + k + e] = 1;
                        if (out == Out::boolean) truths[i + k + e] = false;
                        else numbers[i + k + e] = 0;
                        missing = true;
                    }
                any_missing = any_missing || missing;
                continue;
            }
            ArrowText::each_of(c, i + k, [&](Py_ssize_t at, const char* p, Py_ssize_t size) {
                AsciiResult r;
                if (!p) {
                    states[at] = 1;
                    missing = true;
                } else if (!(r = direct(p, size, nullptr)).done) {
                    states[at] = 2;
                    left = true;
                }
                if (out == Out::boolean) truths[at] = r.number != 0;
                else numbers[at] = r.number;
            });
            any_missing = any_missing || missing;
            any_left = any_left || left;
        }
        i += whole.length;
    }
    if (any_left)
        in.each([&](Py_ssize_t at, const char* p, Py_ssize_t size) {
            if (state[size_t(at)] != 2) return;
            Cell c = decoded(p, size);
            if (PyErr_Occurred()) throw nb::python_error();
            if (out == Out::boolean) truths[at] = c.number != 0;
            else numbers[at] = c.number;
        });
    return arrow_numbers(in, out, values, state, any_missing);
}

// No direct path: every entry goes to the Python-text kernel.
inline AsciiResult no_ascii_path(const char*, Py_ssize_t, ArrowTextBuilder*) { return {}; }

}  // namespace nvx::wrangle2
