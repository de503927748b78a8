// PresetConnectionProvider's constructor, the local saved provider of AWS
// regions and the factory that picks a provider by the region's kind.
#include "preset_conn.hpp"

namespace nvx::preset_conn {

NVX_DEF(provider_init, "", (self), (region, "CloudRegion")) {
    self.attr("region") = region;
    self.attr("cloud_manager") = global("cloud_manager_glbl");
    // The store keeps no connections of its own: its operations read the settings anew, so two
    // providers of the same region see each other's changes.
    self.attr("conn_reader_writer") = global("PresetConnectionLocalReaderWriter")();
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
    return nb::none();
}

namespace {

// The connection's path in the file tree: the name alone without a folder,
// else the folder without its outer slashes, "/" and the name (as `+` joins them).
nb::object connection_key(nb::handle tree_path, nb::handle name) {
    // Only None counts as no folder. "/data/raw/" with the name "s3" gives "data/raw/s3", while an
    // empty folder or "/" gives "/s3".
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
    // A failure that is not an ordinary one leaves from here, so it reaches the caller as an
    // exception and not as an OPResult.
    rethrow_unless_ordinary(e);
    // Must stay alive until failure() returns, because the exc_info it asks for is taken from the
    // exception being handled.
    Handling handling(e);
    return failure(msg, true);
}

}  // namespace

// Worker files come first, then the saved connections. A kind other than these two matches neither
// test and gives an empty list.
nb::object local_get_conn_list(nb::handle self, nb::handle kind) {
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
        // The test lets a store that returns None or an empty list pass without a loop.
        if (truthy(saved))
            for (nb::handle conn : saved) {
                check_signals();
                result.append(conn);
            }
    }
    return result;
}

nb::object local_create(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                        nb::handle can_write) {
    try {
        // The key first: a folder or name that does not join makes no uuid.
        nb::object key = connection_key(tree_path, name);
        nb::object conn_uuid = str(global("uuid").attr("uuid4")());
        nb::object conn = saved_connection(self, conn_uuid, key, conn_conf, can_write);
        // The uuid is handed out only after this call has returned; if it raises, the caller gets
        // None in its place along with the error.
        self.attr("conn_reader_writer").attr("add_connection")(conn);
        return nb::make_tuple(conn_uuid, success());
    } catch (nb::python_error& e) {
        nb::str msg = (Text() << "Couldn't write conn: " << formatted(name) << " to conf file.").done();
        return nb::make_tuple(nb::none(), failure_of(e, msg));
    }
}

// Success means that nothing was raised: when no saved entry has this uuid, the store changes no
// entry and the result is the same.
nb::object local_update(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                        nb::handle tree_path, nb::handle can_write) {
    try {
        nb::object conn = saved_connection(self, conn_uuid, connection_key(tree_path, name), conn_conf, can_write);
        self.attr("conn_reader_writer").attr("update_connection")(conn);
        return success();
    } catch (nb::python_error& e) {
        return failure_of(e, (Text() << "Couldn't update conn: " << formatted(name) << " ").done());
    }
}

nb::object local_get_conn(nb::handle self, nb::handle conn_uuid) {
    // Goes through the Python method without a kind, so worker files are searched as well as saved
    // connections, and an overriding get_conn_list takes part. There is no try here: a listing
    // that fails raises to the caller.
    for (nb::handle conn : self.attr("get_conn_list")()) {
        check_signals();
        if (equals(conn.attr("uuid"), conn_uuid)) return nb::make_tuple(conn, success());
    }
    nb::str msg = (Text() << "Connection with uuid: " << formatted(conn_uuid) << " not found").done();
    // No exception is being handled at this point, so exc_info has to be false.
    return nb::make_tuple(nb::none(), failure(msg, false));
}

// As with an update, an unknown uuid is still a success; an error result comes only from an
// exception.
nb::object local_delete_conn(nb::handle self, nb::handle conn_uuid) {
    try {
        self.attr("conn_reader_writer").attr("delete_connection")(conn_uuid);
        return success();
    } catch (nb::python_error& e) {
        return failure_of(e, (Text() << "Couldn't delete conn with uuid: " << formatted(conn_uuid) << " ").done());
    }
}

NVX_DEF(get_preset_conn_provider, "PresetConnectionProvider", (region, "CloudRegion")) {
    // The K8sRegion test comes first, so it decides for a region that is an instance of both
    // types. Subclasses of either are accepted too.
    if (is_instance(region, global("K8sRegion"))) return global("K8sPresetConnectionProvider")(region);
    if (is_instance(region, global("AWSRegion"))) return global("LocalSavedPresetConnectionProvider")(region);
    // The type is named in the message, not the region itself.
    nb::handle kind = reinterpret_cast<PyObject*>(Py_TYPE(region.ptr()));
    raise_text(PyExc_NotImplementedError,
               (Text() << "Unable to create PresetConnectionProvider for region type: " << kind).done());
}

}  // namespace nvx::preset_conn
