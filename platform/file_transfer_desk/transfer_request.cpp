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
    {"NODE_TO_LOCAL", nullptr, "Local"},    {"LOCAL_TO_NODE", "Local", nullptr},
    {"LOCAL_TO_LOCAL", "Local", "Local"},   {"LOCAL_TO_CLOUD", "Local", "Cloud"},
    {"CLOUD_TO_CLOUD", "Cloud", "Cloud"},   {"CLOUD_TO_LOCAL", nullptr, "Local"},
    {"NODE_TO_SAME_NODE", nullptr, "Local"}, {"NODE_TO_CLOUD", nullptr, "Cloud"},
};

const Locations& locations_of(nb::handle self) {
    // A request without a kind fails here, reading the absent field.
    nb::object kind = self.attr("file_transfer_type");
    for (const Locations& l : kLocations)
        if (kind.is(transfer_type(l.member))) return l;
    raise_text(PyExc_NotImplementedError,
               (Text() << "File transfer type: " << kind << " not supported.").done());
}

}  // namespace

nb::object def_init(const Args& a) {
    nb::handle self = a[0];
    static const char* const fields[] = {"source_conn_conf", "source_node",     "target_conn_conf",   "target_node",
                                         "source_path_list", "target_dir_path", "source_path_to_cut",
                                         "skip_unmodified_files"};
    for (size_t i = 0; i < 8; ++i) self.attr(fields[i]) = a[i + 1];
    nb::object kind = derive_type(self);
    if (kind.is_valid()) self.attr("file_transfer_type") = kind;
    return nb::none();
}

nb::object def_source_text(const Args& a) {
    const Locations& l = locations_of(a[0]);
    return end_text(a[0], l.source, "source_node", "source_path_to_cut");
}

nb::object def_target_text(const Args& a) {
    const Locations& l = locations_of(a[0]);
    return end_text(a[0], l.target, "target_node", "target_dir_path");
}

}  // namespace nvx::file_transfer_desk
