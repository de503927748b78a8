// Add-on and connection lookup over the region's cached lists.
#include "region_hub.hpp"

namespace nvx::region_hub {

namespace {

// A lookup that misses reloads the connections once, unless they were loaded
// this recently: a connection made on the console moments ago is then found
// without waiting for the list's own period.
constexpr double kConnectionRefreshSec = 3.0;

}  // namespace

NVX_DEF(get_addon, "AddOn | None", (self), (key, "str")) {
    nb::object addons = self.attr("addon_list");
    for (nb::handle addon : addons) {
        check_signals();
        if (equals(addon.attr("key"), key)) return nb::borrow(addon);
    }
    return nb::none();
}

NVX_DEF(open_addon, "", (self), (key, "str")) {
    nb::object addon = self.attr("get_addon")(key);
    if (!addon.is_none()) {
        addon.attr("open")();
        return nb::none();
    }
    Logger::of(self).warning((Text() << "Could not locate Addon " << formatted(key)).done());
    return nb::none();
}

NVX_DEF(get_connection, "Connection | None", (self), (uuid_or_name, "str")) {
    nb::list name_matches;
    nb::object search = lowered(uuid_or_name);
    for (int pass = 0; pass < 2; ++pass) {
        nb::object listed = self.attr("connection_list");
        for (nb::handle conn : listed) {
            check_signals();
            if (equals(lowered(conn.attr("uuid")), search)) return nb::borrow(conn);
            if (equals(lowered(conn.attr("name")), search)) name_matches.append(conn);
        }
        if (nb::len(name_matches) > 0) break;
        if (!is_stale(field(self, "connection_list_last_loaded"), kConnectionRefreshSec)) return nb::none();
        self.attr("reload_connection_list")();
    }
    size_t count = nb::len(name_matches);
    if (count == 1) return name_matches[0];
    if (count > 1)
        raise_text(PyExc_NameError,
                   (Text() << nb::int_(count) << " connections have the same name '" << search
                           << "'. Please rename connections to avoid duplicates, or get the connection using the "
                              "uuid instead of name.")
                       .done());
    return nb::none();
}

}  // namespace nvx::region_hub
