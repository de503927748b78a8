// The base of every route: construction (the subclass's conversion last), the
// progress report, the local target path rule with its refusal of paths that
// leave the folder, and the S3 client (the only place the AWS SDK is loaded).
#include "file_transfer_route.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::file_transfer_route {

nb::object local_path_of(nb::handle self, nb::handle node_path) {
    return self.attr("_generate_path_for_local")(node_path, self.attr("target_dir_path"),
                                                 self.attr("source_path_to_cut"));
}

// The comparison is of text only: normpath folds "." parts, doubled separators and a trailing "/",
// so "/out/." and "/out/" both equal "/out". The disk is not read and links are not resolved.
bool names_folder(nb::handle paths, nb::handle path, nb::handle folder) {
    return paths.attr("normpath")(path).equal(paths.attr("normpath")(folder));
}

void refuse_outside(nb::handle path) {
    raise_text(PyExc_ValueError, (Text() << "Refusing path outside the target folder: " << path).done());
}

// A node path equal to the path to cut shows the case: nothing remains, the join gives "/out/",
// which normalises to "/out", the target folder, and the original node path is named in the
// refusal.
nb::object local_file_path_of(nb::handle self, nb::handle node_path) {
    nb::object local = local_path_of(self, node_path);
    bool windows = truthy(global("OSHelper").attr("is_windows")());
    nb::object paths = windows ? import_module("ntpath") : global("os").attr("path");
    if (names_folder(paths, local, self.attr("target_dir_path"))) refuse_outside(node_path);
    return local;
}

nb::object init_s3_source_route(ClassCell& cell, nb::handle self, nb::handle webs_gateway, nb::handle source_conn_conf,
                                nb::handle target_conn_conf, nb::handle source_path_list, nb::handle target_dir_path,
                                nb::handle on_file_package_transferred, nb::handle source_path_to_cut,
                                nb::handle skip_unmodified_files) {
    cell.super(self).attr("__init__")(source_path_list, target_dir_path, on_file_package_transferred,
                                      source_path_to_cut, skip_unmodified_files);
    self.attr("webs_gateway") = webs_gateway;
    self.attr("source_conn_conf") = source_conn_conf;
    self.attr("target_conn_conf") = target_conn_conf;
    // Must follow the base constructor, which sets the core_settings that _create_s3_client reads.
    self.attr("s3_client") = self.attr("_create_s3_client")(source_conn_conf);
    // While this is None, s3_route_on_cloud_transfer drops the reports it receives.
    self.attr("current_source_key") = nb::none();
    return nb::none();
}

nb::object load_status_into(nb::handle self, const char* field, nb::handle loader, nb::handle paths) {
    auto [result, statuses] = unpack<2>(loader.attr("load")(paths));
    // Stored whatever the result says, so a load that returns a failure still replaces the earlier
    // list; only a raised exception leaves the field as it was.
    self.attr(field) = statuses;
    return result;
}

nb::list join_after_cut(nb::handle self) {
    nb::object target_dir = self.attr("target_dir_path"), cut = self.attr("source_path_to_cut");
    nb::object join = global("os").attr("path").attr("join");
    nb::list targets;
    for (nb::handle path : self.attr("source_path_list")) {
        // Checked per path, so an empty source list passes even without a path to cut.
        check(!cut.is_none());
        // With target "/out" and cut "/data/", "/data/a/b.txt" becomes "a/b.txt" and then
        // "/out/a/b.txt".
        targets.append(join(target_dir, path.attr("replace")(cut, "")));
    }
    return targets;
}

nb::list local_paths_of(nb::handle self) {
    nb::list paths;
    for (nb::handle path : self.attr("source_path_list")) paths.append(local_path_of(self, path));
    return paths;
}

// The S3 client reports from its own transfer threads; the key being moved
// names the report.
NVX_DEF(s3_route_on_cloud_transfer, "", (self), (transferred_length, "int")) {
    // Read once, so the test and the report use the same key even if the transfer thread changes
    // the field in between.
    nb::object key = self.attr("current_source_key");
    if (truthy(key)) self.attr("_send_file_transfer_info")(key, transferred_length);
    return nb::none();
}

NVX_DEF(route_init, "", (self), (source_path_list, "List[str]"), (target_dir_path, "str"),
        (on_file_package_transferred, "Optional[Callable[[str, int], None]]", nvx::none_value),
        (source_path_to_cut, "Optional[str]", nvx::none_value), (skip_unmodified_files, "", true)) {
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
    self.attr("core_settings") = global("core_settings_glbl");
    self.attr("source_path_list") = source_path_list;
    self.attr("target_dir_path") = target_dir_path;
    self.attr("on_file_package_transferred") = on_file_package_transferred;
    self.attr("source_path_to_cut") = source_path_to_cut;
    self.attr("skip_unmodified_files") = skip_unmodified_files;
    // None means not loaded yet, as distinct from an empty listing; the local copy's transfer
    // checks both lists for it.
    self.attr("source_file_status_list") = nb::none();
    self.attr("target_file_status_list") = nb::none();
    // Last: the subclass's conversion reads only the fields above.
    self.attr("target_path_list") = self.attr("convert_source_paths_to_target_paths")();
    return nb::none();
}

NVX_DEF(route_send_file_transfer_info, "", (self), (file_path, "str"), (transferred_length, "int")) {
    nb::object callback = self.attr("on_file_package_transferred");
    if (truthy(callback)) callback(file_path, transferred_length);
    return nb::none();
}

std::vector<nb::object> path_names(nb::handle path) {
    std::vector<nb::object> names;
    // Empty parts must go, or climbs_from would count them as folders: "a//../.." has to read as
    // a, "..", "..", which climbs.
    for (nb::handle part : path.attr("split")("/"))
        if (truthy(part)) names.push_back(nb::borrow(part));
    return names;
}

// Keeps the depth below the starting folder: "a/../b" runs 1, 0, 1 and stays inside, while
// "a/../../b" runs 1, 0, -1 and climbs. Ending at depth 0, as "a/.." does, is not a climb;
// names_folder catches that case.
bool climbs_from(const std::vector<nb::object>& names, size_t start) {
    nb::str up(".."), here(".");
    long depth = 0;
    for (size_t i = start; i < names.size(); ++i) {
        if (names[i].equal(up)) {
            // Returns at the first step above the start, since names that follow cannot make up
            // for it: "../x" ends at depth 0 but lies outside.
            if (--depth < 0) return true;
        } else if (!names[i].equal(here)) {
            ++depth;
        }
    }
    return false;
}

bool leaves_folder(nb::handle paths, nb::handle remainder, bool windows) {
    // os.path.join discards the folder when the second part is absolute or names another drive.
    // The drive is tested separately because "C:x" has one without being absolute.
    if (truthy(paths.attr("isabs")(remainder)) || truthy(paths.attr("splitdrive")(remainder)[nb::int_(0)])) return true;
    // A path rooted without a drive ("\\x") joins onto the drive's root: 3.13's ntpath.isabs no longer
    // counts it absolute.
    if (windows && truthy(remainder.attr("startswith")(nb::make_tuple("\\", "/")))) return true;
    // Both separators count where the path module is Windows's.
    nb::object slashed = windows ? remainder.attr("replace")("\\", "/") : nb::borrow(remainder);
    return climbs_from(path_names(slashed), 0);
}

NVX_DEF(route_generate_path_for_local, "str", (node_path, "str"), (client_path, "str"),
        (node_path_to_cut, "Optional[str]", nvx::none_value)) {
    nb::object path = nb::borrow(node_path);

    nb::handle cut = node_path_to_cut;
    if (truthy(cut)) path = path.attr("replace")(cut, "", 1);
    // Only one "/" is dropped: with cut "/run", "/run/a.txt" leaves "/a.txt" and then "a.txt", but
    // a remainder of "//etc/x" becomes "/etc/x", still absolute, and is refused below.
    if (truthy(path.attr("startswith")("/"))) path = path[nb::slice(nb::int_(1), nb::none(), nb::none())];
    // Read at each call, so the platform question can be answered by a patch.
    bool windows = truthy(global("OSHelper").attr("is_windows")());
    if (windows) path = path.attr("replace")("/", "\\");
    // ntpath is named outright because os.path follows the real platform, whatever OSHelper
    // answers, and posixpath knows neither drives nor "\\".
    nb::object paths = windows ? import_module("ntpath") : global("os").attr("path");
    // Tested before the join, while an absolute or climbing remainder can still be told apart from
    // the folder's own path.
    if (leaves_folder(paths, path, windows)) refuse_outside(node_path);
    return paths.attr("join")(client_path, path);
}

NVX_DEF(route_create_s3_client, "BaseClient", (self), (conn_conf, "S3ConnConf")) {
    nb::object session = import_attr("boto3", "Session")();
    nb::object settings = self.attr("core_settings");
    // The setting is a bypass, so it is inverted: when it is true, the client gets verify=False
    // and does not check certificates.
    bool verify = !truthy(settings.attr("network__bypass_ssl_verification"));
    nb::object proxies = settings_proxy_map(settings);
    // Without a proxy map the client gets no config, which leaves botocore to its defaults, proxy
    // variables of the environment included.
    nb::object config =
        proxies.is_none() ? nb::none() : import_attr("botocore.config", "Config")("proxies"_a = proxies);
    return session.attr("client")("s3", "region_name"_a = conn_conf.attr("aws_region"),
                                  "aws_access_key_id"_a = conn_conf.attr("aws_access_key_id"),
                                  "aws_secret_access_key"_a = conn_conf.attr("aws_secret_access_key"),
                                  "config"_a = config, "verify"_a = nb::bool_(verify));
}

}  // namespace nvx::file_transfer_route
