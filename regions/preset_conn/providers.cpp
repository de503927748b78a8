// PresetConnectionProvider's constructor, the local saved provider of AWS
// regions and the factory that picks a provider by the region's kind.
#include "preset_conn.hpp"

namespace nvx::preset_conn {

nb::object provider_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("region") = a[1];
    self.attr("cloud_manager") = global("cloud_manager_glbl");
    self.attr("conn_reader_writer") = global("PresetConnectionLocalReaderWriter")();
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
    return nb::none();
}

nb::object provider_nothing(const Args&) { return nb::none(); }

namespace {

// The connection's path in the file tree: the name alone without a folder,
// else the folder without its outer slashes, "/" and the name (as `+` joins them).
nb::object connection_key(nb::handle tree_path, nb::handle name) {
    if (tree_path.is_none()) return nb::borrow(name);
    nb::object folder = tree_path.attr("strip")("/");
    nb::object with_slash = checked(PyNumber_Add(folder.ptr(), nb::str("/").ptr()));
    return checked(PyNumber_Add(with_slash.ptr(), name.ptr()));
}

nb::object saved_connection(nb::handle self, nb::handle conn_uuid, nb::handle key, nb::handle conn_conf,
                            nb::handle can_write) {
    return global("PresetConnection")("uuid"_a = conn_uuid, "conn_conf"_a = conn_conf, "key"_a = key,
                                      "region"_a = self.attr("region"), "can_write"_a = can_write);
}

// An error outcome that takes in the failure caught (every ordinary one).
nb::object failure_of(nb::python_error& e, nb::handle msg) {
    rethrow_unless_ordinary(e);
    Handling handling(e);
    return failure(msg, true);
}

}  // namespace

nb::object local_get_conn_list(const Args& a) {
    nb::handle self = a[0], kind = a[1];
    nb::list result;
    if (lists_kind(kind, "WN_FILE")) {
        nb::object from_node = global("PresetConnection").attr("from_node");
        for (nb::handle machine : self.attr("cloud_manager").attr("get_node_list")(self.attr("region"))) {
            check_signals();
            if (!truthy(machine.attr("is_terminated"))) result.append(from_node(machine));
        }
    }
    if (lists_kind(kind, "DATA_CONNECTION")) {
        nb::object saved = self.attr("conn_reader_writer").attr("get_connections")(self.attr("region"));
        if (truthy(saved))
            for (nb::handle conn : saved) {
                check_signals();
                result.append(conn);
            }
    }
    return result;
}

nb::object local_create(const Args& a) {
    nb::handle self = a[0], name = a[1];
    try {
        // The key first: a folder or name that does not join makes no uuid.
        nb::object key = connection_key(a[3], name);
        nb::object conn_uuid = str(global("uuid").attr("uuid4")());
        nb::object conn = saved_connection(self, conn_uuid, key, a[2], a[4]);
        self.attr("conn_reader_writer").attr("add_connection")(conn);
        return nb::make_tuple(conn_uuid, success());
    } catch (nb::python_error& e) {
        nb::str msg = (Text() << "Couldn't write conn: " << formatted(name) << " to conf file.").done();
        return nb::make_tuple(nb::none(), failure_of(e, msg));
    }
}

nb::object local_update(const Args& a) {
    nb::handle self = a[0], conn_uuid = a[1], name = a[2];
    try {
        nb::object conn = saved_connection(self, conn_uuid, connection_key(a[4], name), a[3], a[5]);
        self.attr("conn_reader_writer").attr("update_connection")(conn);
        return success();
    } catch (nb::python_error& e) {
        return failure_of(e, (Text() << "Couldn't update conn: " << formatted(name) << " ").done());
    }
}

nb::object local_get_conn(const Args& a) {
    nb::handle self = a[0], conn_uuid = a[1];
    for (nb::handle conn : self.attr("get_conn_list")()) {
        check_signals();
        if (equals(conn.attr("uuid"), conn_uuid)) return nb::make_tuple(conn, success());
    }
    nb::str msg = (Text() << "Connection with uuid: " << formatted(conn_uuid) << " not found").done();
    return nb::make_tuple(nb::none(), failure(msg, false));
}

nb::object local_delete_conn(const Args& a) {
    nb::handle self = a[0], conn_uuid = a[1];
    try {
        self.attr("conn_reader_writer").attr("delete_connection")(conn_uuid);
        return success();
    } catch (nb::python_error& e) {
        return failure_of(e, (Text() << "Couldn't delete conn with uuid: " << formatted(conn_uuid) << " ").done());
    }
}

nb::object get_preset_conn_provider(const Args& a) {
    nb::handle region = a[0];
    if (is_instance(region, global("K8sRegion"))) return global("K8sPresetConnectionProvider")(region);
    if (is_instance(region, global("AWSRegion"))) return global("LocalSavedPresetConnectionProvider")(region);
    nb::handle kind = reinterpret_cast<PyObject*>(Py_TYPE(region.ptr()));
    raise_text(PyExc_NotImplementedError,
               (Text() << "Unable to create PresetConnectionProvider for region type: " << kind).done());
}

}  // namespace nvx::preset_conn
