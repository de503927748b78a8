// Python's case mappings of non-ASCII texts on their UTF-8 bytes. Each code
// point's mapping is str's own method applied to that one character, asked of
// the interpreter the first time the code point comes in a call and kept for
// the rest of it (CaseTable); ASCII bytes map by their own rule. The one
// mapping that depends on its neighbours, a capital sigma's final form (lower
// case, swapped case, title case after a cased character), is left to str's
// method on the whole entry. Title case follows str.title: a character after a
// cased one in lower case, any other in title case.
#pragma once

#include "preparation/wrangle2/text_walk.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nvx::wrangle2 {

// The UTF-8 of `method` applied to single code points, learnt at first need (the GIL held).
class CaseTable {
public:
    explicit CaseTable(const StrMethod& method) : method_(method) {}
    std::string_view of(uint32_t c) {
        uint32_t& slot = slot_of(c);
        if (!slot) slot = learn(c);
        return {pool_.data() + (slot >> 6), size_t(slot & 31)};
    }

private:
    uint32_t& slot_of(uint32_t c) {
        if (c < 0x10000) {
            std::unique_ptr<std::array<uint32_t, 256>>& page = pages_[c >> 8];
            if (!page) page = std::make_unique<std::array<uint32_t, 256>>();  // zeroed: nothing learnt
            return (*page)[c & 255];
        }
        return astral_[c];
    }
    uint32_t learn(uint32_t c) {
        nb::object one = checked(PyUnicode_FromOrdinal(int(c)));
        nb::object mapped = checked(method_(one.ptr()));
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(mapped.ptr(), &size);
        if (!bytes) throw nb::python_error();
        require(size < 32, "a case mapping longer than its table holds");
        const uint32_t at = uint32_t(pool_.size());
        pool_.append(bytes, size_t(size));
        return (at << 6) | 32u | uint32_t(size);  // bit 5: learnt (a mapping may be empty)
    }
    const StrMethod& method_;
    std::array<std::unique_ptr<std::array<uint32_t, 256>>, 256> pages_;
    std::unordered_map<uint32_t, uint32_t> astral_;
    std::string pool_;
};

// Whether str.title takes a code point for cased (Py_UNICODE_IS* is the interpreter's own
// table: cased is lower case, upper case or title case).
inline bool cased(uint32_t c) { return Py_UNICODE_ISLOWER(c) || Py_UNICODE_ISUPPER(c) || Py_UNICODE_ISTITLE(c); }

// An entry of valid UTF-8 mapped by `how` into `out`; false, nothing added, where it holds a
// capital sigma whose mapping depends on its neighbours. `table` maps code points by the method
// itself (title case: to title case), `lower` by str.lower (title case only).
inline bool map_case(unicode::Case how, const char* p, size_t size, CaseTable& table, CaseTable* lower,
                     std::string& scratch, ArrowTextBuilder* out) {
    constexpr uint32_t capital_sigma = 0x3A3;
    const auto* in = reinterpret_cast<const unsigned char*>(p);
    scratch.clear();
    bool previous_cased = false;  // title case
    for (size_t i = 0; i < size;) {
        if (in[i] < 0x80) {
            // a run of ASCII bytes: their own rule
            size_t j = i;
            while (j < size && in[j] < 0x80) ++j;
            const size_t at = scratch.size();
            scratch.resize(at + (j - i));
            auto* to = reinterpret_cast<unsigned char*>(scratch.data() + at);
            if (how == unicode::Case::title) {
                for (size_t k = i; k < j; ++k) {
                    const unsigned char c = in[k];
                    to[k - i] = (previous_cased ? unicode::upper(c) : unicode::lower(c)) ? c ^ 0x20 : c;
                    previous_cased = unicode::letter(c);
                }
            } else {
                unicode::ascii_case(how, in + i, j - i, to);
            }
            i = j;
            continue;
        }
        const uint32_t c = unicode::next_code_point(in, i);
        if (c == capital_sigma && how != unicode::Case::upper) return false;
        if (how == unicode::Case::title) {
            scratch.append(previous_cased ? lower->of(c) : table.of(c));
            previous_cased = cased(c);
        } else {
            scratch.append(table.of(c));
        }
    }
    out->add(scratch.data(), scratch.size());
    return true;
}

}  // namespace nvx::wrangle2
