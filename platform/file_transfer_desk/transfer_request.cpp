// FileTransferDef: the request holds what it is given and derives its kind once.
#include "file_transfer_desk.hpp"

namespace nvx::file_transfer_desk {

namespace {

nb::object transfer_type(const char* member) { return global("FileTransferType").attr(member); }

// The kind of a (source, target) pair of connection records, first row first.
// Row 7 on two different machines gives no kind and no error (null).
nb::object derive_type(nb::handle self) {
    nb::object source = self.attr("source_conn_conf"), target = self.attr("target_conn_conf");
    const char* local = "LocalDatasetConnConf";
    const char* worker = "WorkerFileConnConf";
    const char* s3 = "S3ConnConf";
    if (is_kind(source, local) && is_kind(target, local)) return transfer_type("LOCAL_TO_LOCAL");
    if (is_kind(source, local) && is_kind(target, worker)) return transfer_type("LOCAL_TO_NODE");
    if (is_kind(source, worker) && is_kind(target, local)) return transfer_type("NODE_TO_LOCAL");
    if (is_kind(source, local) && is_kind(target, s3)) return transfer_type("LOCAL_TO_CLOUD");
    if (is_kind(source, s3) && is_kind(target, s3)) return transfer_type("CLOUD_TO_CLOUD");
    if (is_kind(source, s3) && is_kind(target, local)) return transfer_type("CLOUD_TO_LOCAL");
    if (is_kind(source, worker) && is_kind(target, worker)) {
        if (self.attr("source_node").equal(self.attr("target_node"))) return transfer_type("NODE_TO_SAME_NODE");
        return nb::object();
    }
    if (is_kind(source, worker) && is_kind(target, s3)) return transfer_type("NODE_TO_CLOUD");
    raise_text(PyExc_SystemError, (Text() << "Transfer from " << source.attr("conn_type") << " to "
                                          << target.attr("conn_type") << " is not supported")
                                      .done());
}

// "<location> : <path>": the location is a fixed word or the address of the
// machine in `node_field`, which must be present.
nb::object end_text(nb::handle self, const char* word, const char* node_field, const char* path_field) {
    Text t;
    if (word) {
        t << word;
    } else {
        nb::object node = self.attr(node_field);
        check(!node.is_none());
        t << node.attr("dns_address");
    }
    t << " : " << self.attr(path_field);
    return t.done();
}

struct Locations {
    const char* member;
    const char* source;  // nullptr: the source machine's address
    const char* target;  // nullptr: the target machine's address
};

constexpr Locations kLocations[] = {
    {"NODE_TO_LOCAL", nullptr, "Local"},     {"LOCAL_TO_NODE", "Local", nullptr},  {"LOCAL_TO_LOCAL", "Local", "Local"},
    {"LOCAL_TO_CLOUD", "Local", "Cloud"},    {"CLOUD_TO_CLOUD", "Cloud", "Cloud"}, {"CLOUD_TO_LOCAL", nullptr, "Local"},
    {"NODE_TO_SAME_NODE", nullptr, "Local"}, {"NODE_TO_CLOUD", nullptr, "Cloud"},
};

const Locations& locations_of(nb::handle self) {
    // A request without a kind fails here, reading the absent field.
    nb::object kind = self.attr("file_transfer_type");
    for (const Locations& l : kLocations)
        if (kind.is(transfer_type(l.member))) return l;
    raise_text(PyExc_NotImplementedError, (Text() << "File transfer type: " << kind << " not supported.").done());
}

}  // namespace

NVX_DEF(def_init, "", (self), (source_conn_conf, "ConnConf"), (source_node, "Optional[CloudMachine]"),
        (target_conn_conf, "ConnConf"), (target_node, "Optional[CloudMachine]"), (source_path_list, "List[str]"),
        (target_dir_path, "str"), (source_path_to_cut, "Optional[str]", nvx::none_value),
        (skip_unmodified_files, "bool", true)) {
    self.attr("source_conn_conf") = source_conn_conf;
    self.attr("source_node") = source_node;
    self.attr("target_conn_conf") = target_conn_conf;
    self.attr("target_node") = target_node;
    self.attr("source_path_list") = source_path_list;
    self.attr("target_dir_path") = target_dir_path;
    self.attr("source_path_to_cut") = source_path_to_cut;
    self.attr("skip_unmodified_files") = skip_unmodified_files;
    nb::object kind = derive_type(self);
    if (kind.is_valid()) self.attr("file_transfer_type") = kind;
    return nb::none();
}

NVX_DEF(def_source_text, "str", (self)) {
    const Locations& l = locations_of(self);
    return end_text(self, l.source, "source_node", "source_path_to_cut");
}

NVX_DEF(def_target_text, "str", (self)) {
    const Locations& l = locations_of(self);
    return end_text(self, l.target, "target_node", "target_dir_path");
}

}  // namespace nvx::file_transfer_desk
