// conn_assist: Connection, the read-only record through which a user sees one
// saved connection of a region. It keeps the saved connection it is given and
// reads it afresh on every use; it lists itself as a header, one line and a
// column-by-column representation (nvx/listing.hpp).
#include "nvx/listing.hpp"
#include "nvx/nvx.hpp"

#include <cstring>

namespace nvx::conn_assist {

namespace {

constexpr const char* kHeader = "name,conn_type,can_write,owner,uuid";
constexpr const char* kPrefix = "Connections/";

nb::object preset(nb::handle self) { return self.attr("preset_conn"); }

NVX_DEF(init, "", (self), (preset_conn, "PresetConnection")) {
    self.attr("preset_conn") = preset_conn;
    return nb::none();
}

NVX_DEF(get_csv_header, "str", (self)) { return nb::str(kHeader); }

NVX_DEF(line, "str", (self)) {
    // The name is read once, before the other cells.
    nb::object name = self.attr("name");
    return listing::line(
        {{name, true}, {self.attr("conn_type")}, {self.attr("can_write")}, {self.attr("owner")}, {self.attr("uuid")}});
}

NVX_DEF(representation, "str", (self)) { return listing::representation(self, "Connection"); }

NVX_DEF(uuid, "str", (self)) { return preset(self).attr("uuid"); }

// The key without its one leading "Connections/" (exact case); any other key as it is.
NVX_DEF(name, "str", (self)) {
    nb::object key = preset(self).attr("key");
    if (truthy(key.attr("startswith")(kPrefix)))
        return key[nb::slice(nb::int_(std::strlen(kPrefix)), nb::none(), nb::none())];
    return key;
}

NVX_DEF(conn_type, "str", (self)) {
    nb::object conf = preset(self).attr("conn_conf");
    if (conf.is_none()) return nb::str("");
    return conf.attr("conn_type").attr("name");
}

NVX_DEF(can_write, "bool", (self)) { return preset(self).attr("can_write"); }
NVX_DEF(owner, "str", (self)) { return preset(self).attr("owner_email"); }
NVX_DEF(conn_conf, "Optional[ConnConf]", (self)) { return preset(self).attr("conn_conf"); }

void define_connection(nb::module_& m) {
    ClassStatement c(
        m, "Connection", {},
        "A data source connection of a region, as Region.connection_list gives it: Connection(preset_conn).");
    c.attr("logger", global("get_logger")(global("Log").attr("SDK")));
    c.def("__init__", "init"_def)
        .def("get_csv_header", "Return the listing header \"name,conn_type,can_write,owner,uuid\".")
        .def("__str__", "line"_def)
        .def("__repr__", "representation"_def)
        .def("uuid", Kind::property, "The connection's uuid.")
        .def("name", Kind::property, "The connection's name (its key without the leading \"Connections/\").")
        .def("conn_type", Kind::property, "The name of the connection type of its configuration, or the empty text.")
        .def("can_write", Kind::property, "True when the connection may be used to write data.")
        .def("owner", Kind::property, "The e-mail address of the user who owns the connection.")
        .def("conn_conf", Kind::property, "The connection's configuration (a ConnConf), or None.");
    c.bind();
}

}  // namespace

}  // namespace nvx::conn_assist

NVX_MODULE(conn_assist, m) {
    using namespace nvx::conn_assist;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    nvx::from_import(m, "typing", {"Optional"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.api_base", {"ConnConf"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"PresetConnection"});
    define_connection(m);
}
