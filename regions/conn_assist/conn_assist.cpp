// conn_assist: Connection, the read-only record through which a user sees one
// saved connection of a region. It keeps the saved connection it is given and
// reads it afresh on every use; it lists itself as a header, one line and a
// column-by-column representation (nvx/listing.hpp).
#include "nvx/listing.hpp"
#include "nvx/nvx.hpp"

#include <cstring>

namespace nvx::conn_assist {

namespace {

nb::handle Module;

constexpr const char* kHeader = "name,conn_type,can_write,owner,uuid";
constexpr const char* kPrefix = "Connections/";

nb::object preset(nb::handle self) { return self.attr("preset_conn"); }

nb::object init(const Args& a) {
    a[0].attr("preset_conn") = a[1];
    return nb::none();
}

nb::object get_csv_header(const Args&) { return nb::str(kHeader); }

nb::object line(const Args& a) {
    nb::handle self = a[0];
    // The name is read once, before the other cells.
    nb::object name = self.attr("name");
    return listing::line({{name, true},
                          {self.attr("conn_type")},
                          {self.attr("can_write")},
                          {self.attr("owner")},
                          {self.attr("uuid")}});
}

nb::object representation(const Args& a) { return listing::representation(a[0], "Connection"); }

nb::object uuid(const Args& a) { return preset(a[0]).attr("uuid"); }

// The key without its one leading "Connections/" (exact case); any other key as it is.
nb::object name(const Args& a) {
    nb::object key = preset(a[0]).attr("key");
    if (truthy(key.attr("startswith")(kPrefix))) return key[nb::slice(nb::int_(std::strlen(kPrefix)), nb::none(), nb::none())];
    return key;
}

nb::object conn_type(const Args& a) {
    nb::object conf = preset(a[0]).attr("conn_conf");
    if (conf.is_none()) return nb::str("");
    return conf.attr("conn_type").attr("name");
}

nb::object can_write(const Args& a) { return preset(a[0]).attr("can_write"); }
nb::object owner(const Args& a) { return preset(a[0]).attr("owner_email"); }
nb::object conn_conf(const Args& a) { return preset(a[0]).attr("conn_conf"); }

void define_connection(nb::module_& m) {
    ClassStatement c(m, "Connection");
    c.attr("logger", module_global(Module, "get_logger")(module_global(Module, "Log").attr("SDK")));
    c.def("__init__", {req("self"), req("preset_conn")}, {{"preset_conn", "PresetConnection"}}, &init)
        .def("get_csv_header", {req("self")}, {{"return", "str"}}, &get_csv_header)
        .def("__str__", {req("self")}, {{"return", "str"}}, &line)
        .def("__repr__", {req("self")}, {{"return", "str"}}, &representation)
        .def("uuid", {req("self")}, {{"return", "str"}}, &uuid, Kind::property)
        .def("name", {req("self")}, {{"return", "str"}}, &name, Kind::property)
        .def("conn_type", {req("self")}, {{"return", "str"}}, &conn_type, Kind::property)
        .def("can_write", {req("self")}, {{"return", "bool"}}, &can_write, Kind::property)
        .def("owner", {req("self")}, {{"return", "str"}}, &owner, Kind::property)
        .def("conn_conf", {req("self")}, {{"return", "Optional[ConnConf]"}}, &conn_conf, Kind::property);
    c.bind();
}

}  // namespace

}  // namespace nvx::conn_assist

NVX_MODULE(conn_assist, m) {
    using namespace nvx::conn_assist;
    Module = m;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    nvx::from_import(m, "typing", {"Optional"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.api_base", {"ConnConf"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"PresetConnection"});
    define_connection(m);
}
