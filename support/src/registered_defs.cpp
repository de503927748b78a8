// A module's functions by their C++ names (nvx.hpp: detail::DefEntry): the look-up of a class statement's
// member and the checks a module makes of its list as it loads, so that a member placed by name is as sure
// as one placed by reference: a misspelt name, a name written twice and a body never placed each fail the
// import, naming the module and the function.
#include "nvx/nvx.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace nvx::detail {

namespace {

std::string where(const Def& def) {
    std::string out = def.file ? def.file : "?";
    return out.append(":").append(std::to_string(def.line));
}

std::vector<const DefEntry*> entries(const DefEntry* list) {
    std::vector<const DefEntry*> out;
    for (const DefEntry* e = list; e; e = e->next) out.push_back(e);
    // In the order the files wrote them.
    std::sort(out.begin(), out.end(), [](const DefEntry* a, const DefEntry* b) {
        if (int c = std::strcmp(a->def->file ? a->def->file : "", b->def->file ? b->def->file : "")) return c < 0;
        return a->def->line < b->def->line;
    });
    return out;
}

}  // namespace

const Def& registered_def(const DefEntry* list, nb::handle module_name, const char* cpp_name) {
    for (const DefEntry* e = list; e; e = e->next)
        if (std::strcmp(e->name, cpp_name) == 0) return *e->def;
    raise(PyExc_ImportError,
          utf8(module_name) + ": no function '" + cpp_name + "' is defined in the module (placed by that name)");
}

void check_registered(const DefEntry* list, nb::handle module) {
    std::vector<const DefEntry*> all = entries(list);
    std::stable_sort(all.begin(), all.end(),
                     [](const DefEntry* a, const DefEntry* b) { return std::strcmp(a->name, b->name) < 0; });
    for (size_t i = 1; i < all.size(); ++i)
        if (std::strcmp(all[i - 1]->name, all[i]->name) == 0)
            raise(PyExc_ImportError, utf8(module.attr("__name__")) + ": the function '" + all[i]->name +
                                         "' is defined twice, at " + where(*all[i - 1]->def) + " and " +
                                         where(*all[i]->def));
}

void check_placed(const DefEntry* list, nb::handle module) {
    std::string unplaced;
    size_t count = 0;
    for (const DefEntry* e : entries(list)) {
        if (e->def->placed) continue;
        unplaced.append(count++ ? ", '" : "'").append(e->name).append("' (").append(where(*e->def)).append(")");
    }
    if (count)
        raise(PyExc_ImportError, utf8(module.attr("__name__")) + ": " +
                                     (count == 1 ? "the function " : "the functions ") + unplaced +
                                     (count == 1 ? " is" : " are") + " defined but placed nowhere");
}

}  // namespace nvx::detail
