// Saved connections on the console: create, update, list, read and delete, and
// the console's connection object made a PresetConnection with its configuration.
#include "console_gateway.hpp"

namespace nvx::console_gateway {

// Manages saved connections over the console's REST endpoint and turns its records into
// PresetConnection objects. Each operation fills a Call, passes it to send and answers success(),
// or failure() for a refused reply; what send raises goes on to the caller. Records read back go
// through to_preset, which calls the converter held by self, so an override there takes effect.
// Nothing is kept between calls.
static const char* const connections_path = "conn/connection/";

// "conn/connection/<uuid>/": the caller's identifier is one path segment, so
// "a/../b" cannot make the bearer call act on another endpoint.
static nb::object connection_url(nb::handle self, nb::handle conn_uuid) {
    return api_url(self, connections_path) + path_segment(conn_uuid) + nb::str("/");
}

static bool has(nb::handle d, const char* key) { return contains(d, key); }
// d[key], Python's KeyError (or TypeError) when the object has no such member.
static nb::object get(nb::handle d, const char* key) {
    nb::object v = checked(PyObject_GetItem(d.ptr(), nb::str(key).ptr()));
    return v;
}

// The key grows from right to left: the name, then tree_path before it, then key_prefix before
// both. Name "db" with tree_path "team/a" gives "team/a/db", and key_prefix "Connections" makes it
// "Connections/team/a/db".
NVX_DEF(convert_conn_dict_to_preset_connection, "PresetConnection", (conn_dict, "dict"), (region, "K8sRegion"),
        (key_prefix, "Optional[str]", nvx::none_value)) {
    nb::handle conn = conn_dict;
    nb::object key = str(get(conn, "name"));
    if (has(conn, "tree_path")) {
        nb::object folder = get(conn, "tree_path");
        // A null and an empty tree_path both mean the top level. Without the test for empty text
        // the key would become "/db".
        if (!folder.is_none() && !str(folder).equal(nb::str(""))) {
            nb::object path = str(folder);
            if (!truthy(path.attr("endswith")("/"))) path = path + nb::str("/");
            key = path + key;
        }
    }
    if (truthy(key_prefix)) {
        nb::object prefix = nb::borrow(key_prefix);
        // A tree_path that already starts with "Connections/" does not get the prefix twice. The
        // slash is part of the test, so "ConnectionsOld/db" does not pass for a key under
        // "Connections".
        if (!truthy(key.attr("startswith")(prefix + nb::str("/")))) key = prefix + nb::str("/") + key;
    }
    // A record that does not mention can_write is taken as read-only.
    nb::object can_write = has(conn, "can_write") ? get(conn, "can_write") : nb::object(nb::bool_(false));
    nb::object conn_type = global("NVXConn").attr("from_value")(get(conn, "connection_type"));
    nb::object conf_class = global("K8sResponseConverter").attr("_get_conn_conf_class")(conn_type);
    nb::object uuid = str(get(conn, "uuid"));
    nb::object conf;
    if (has(conn, "conn_conf")) {
        // Only the class's declared fields go to validation; the object's uuid wins over one inside.
        nb::object fields = conf_class.attr("model_fields");
        nb::dict kept;
        for (nb::handle pair : get(conn, "conn_conf").attr("items")()) {
            auto [name, value] = unpack<2>(pair);
            if (contains(fields, name)) kept[name] = value;
        }
        conf = conf_class.attr("model_validate")(kept);
        conf.attr("uuid") = uuid;
    } else {
        // With no conn_conf the class gets the uuid alone, so a class with another required field
        // raises here.
        conf = conf_class("uuid"_a = uuid);
    }
    // The fallback owner is no usable e-mail, so a record without owner_email does not match the
    // region's user and comes out as not editable.
    nb::object owner = has(conn, "owner_email") ? str(get(conn, "owner_email")) : nb::object(nb::str("?@?.?"));
    nb::object email = region.attr("k8s_config").attr("email");
    bool editable = owner.equal(email);
    return global("PresetConnection")("uuid"_a = uuid, "conn_conf"_a = conf, "key"_a = key, "region"_a = region,
                                      "can_write"_a = can_write, "editable"_a = editable, "owner_email"_a = owner);
}

NVX_DEF(get_conn_conf_class, "Any", (conn_type, "NVXConn")) {
    return global("ConnConfClassFactory").attr("get_conn_conf_class")(conn_type);
}

// The form of create and update: the configuration as one JSON text (its
// connection type as the type's value), the flag as "True" or "False".
static nb::object configuration_text(nb::handle conn_conf) { return conn_conf.attr("model_dump_json")(); }
static nb::str flag_text(nb::handle flag) { return nb::str(truthy(flag) ? "True" : "False"); }

NVX_DEF(create_connection, "Tuple[Optional[str], OPResult]", (self), (name, "str"), (conn_conf, "ConnConf"),
        (tree_path, "Optional[str]"), (can_write, "", true)) {
    Call call;
    call.method = "POST";
    call.url = api_url(self, connections_path);
    // The configuration is turned into text before send, so one that cannot be written as JSON
    // raises without a request having been made.
    nb::object conf_text = configuration_text(conn_conf);
    Form form;
    form.add("name", name)
        .add("connection_type", str(conn_conf.attr("conn_type")))
        .add("connection_configuration", conf_text)
        .add("can_write", flag_text(can_write))
        .add("tree_path", tree_path);
    call.form = form.fields();
    HttpReply reply = send(self, call);
    Logger::of(self).debug((Text() << "Creating connection " << name).done());
    if (!good(reply)) return pair(nb::none(), failure(self, reply, "Could not create connection"));
    nb::object body = reply.json();
    // An accepted reply without a uuid gives (None, success). To learn whether the connection was
    // saved, a caller must look at the OPResult and not at the uuid.
    nb::object uuid = contains(body, "uuid") ? str(get(body, "uuid")) : nb::object(nb::none());
    return pair(uuid, success());
}

NVX_DEF(update_connection, "OPResult", (self), (conn_uuid, "str"), (name, "str"), (conn_conf, "ConnConf"),
        (tree_path, "Optional[str]"), (can_write, "", true)) {
    // Also under -O: without an identifier the PUT would name another resource.
    require(!(conn_uuid.is_none() || nb::str("").equal(conn_uuid)), "conn_uuid must be provided to update");
    Call call;
    call.method = "PUT";
    call.url = connection_url(self, conn_uuid);
    nb::object conf_text = configuration_text(conn_conf);
    Form form;
    // Unlike create_connection, the update sends no connection_type.
    form.add("name", name)
        .add("connection_configuration", conf_text)
        .add("can_write", flag_text(can_write))
        .add("tree_path", tree_path);
    call.form = form.fields();
    HttpReply reply = send(self, call);
    return good(reply) ? success() : failure(self, reply, "Could not update connection");
}

// Both readers come through here, so a connection has the same key, under "Connections/", whether
// it was listed or read by its uuid.
static nb::object to_preset(nb::handle self, nb::handle conn) {
    return self.attr("response_converter")
        .attr("convert_conn_dict_to_preset_connection")(conn, self.attr("region"), "Connections");
}

NVX_DEF(get_connections, "Tuple[List[PresetConnection], OPResult]", (self)) {
    Call call;
    call.url = api_url(self, connections_path);
    HttpReply reply = send(self, call);
    nb::object region_name = self.attr("region").attr("name");
    Logger::of(self).debug((Text() << "Getting connections for region " << region_name).done());
    nb::list connections;
    if (!good(reply)) return pair(connections, failure(self, reply, "Could not get preset connections."));
    // A record that cannot be converted raises out of the loop: the caller gets the exception, not
    // the connections gathered so far.
    for (nb::handle conn : reply.json()) {
        check_signals();
        connections.append(to_preset(self, conn));
    }
    return pair(connections, success());
}

NVX_DEF(get_connection_by_uuid, "Tuple[Optional[PresetConnection], OPResult]", (self), (conn_uuid, "str")) {
    Call call;
    call.url = connection_url(self, conn_uuid);
    HttpReply reply = send(self, call);
    if (!good(reply)) return pair(nb::none(), failure(self, reply, "Could not get preset connection."));
    return pair(to_preset(self, reply.json()), success());
}

NVX_DEF(delete_connection, "OPResult", (self), (conn_uuid, "str")) {
    Call call;
    call.method = "DELETE";
    // path_segment raises ValueError for an empty uuid, so a DELETE that names no connection is
    // not sent.
    call.url = connection_url(self, conn_uuid);
    HttpReply reply = send(self, call);
    return good(reply) ? success() : failure(self, reply, "Could not delete connection.");
}

}  // namespace nvx::console_gateway
