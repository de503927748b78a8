// A copy of local files into another local folder. Each file is copied to a
// temporary name beside its target and moved onto it, so the target's name
// never shows a partial copy and a target that is a link is replaced rather
// than written through.
#include "file_transfer_route.hpp"
#include "staged_files.hpp"

#include <optional>

namespace nvx::file_transfer_route {

namespace {

nb::object loaded(nb::handle self, const char* paths_field, const char* records_field) {
    return load_status_into(self, records_field, global("LocalDatasetStatusLoader")(), self.attr(paths_field));
}

}  // namespace

NVX_DEF(local_to_local_convert_source_paths_to_target_paths, "List[str]", (self)) { return join_after_cut(self); }

NVX_DEF(local_to_local_load_source_file_status, "OPResult", (self)) {
    return loaded(self, "source_path_list", "source_file_status_list");
}

NVX_DEF(local_to_local_load_target_file_status, "OPResult", (self)) {
    return loaded(self, "target_path_list", "target_file_status_list");
}

NVX_DEF(local_to_local_generate_path_for_target, "str", (source_path, "str"), (target_dir_path, "str"),
        (source_path_to_cut, "Optional[str]", nvx::none_value)) {
    nb::object path = nb::borrow(source_path);
    nb::handle folder = target_dir_path, cut = source_path_to_cut;
    if (truthy(cut)) path = path.attr("replace")(cut, "", 1);
    if (truthy(path.attr("startswith")("/")) || truthy(path.attr("startswith")("\\")))
        path = path[nb::slice(nb::int_(1), nb::none(), nb::none())];
    nb::object paths = global("os").attr("path");
    if (leaves_folder(paths, path, paths.attr("sep").equal(nb::str("\\")))) refuse_outside(source_path);
    return paths.attr("join")(folder, path);
}

NVX_DEF(local_to_local_transfer, "", (self)) {
    nb::object sources = self.attr("source_file_status_list");
    check(!sources.is_none());
    nb::object os = global("os");
    nb::object copy = global("shutil").attr("copy");
    bool skip = truthy(self.attr("skip_unmodified_files"));
    std::optional<UnchangedFiles> index;
    for (nb::handle status : sources) {
        check_signals();
        nb::object path = status.attr("file_path"), size = status.attr("file_size"), epoch = status.attr("file_epoch");
        nb::object target =
            self.attr("_generate_path_for_target")(path, self.attr("target_dir_path"), self.attr("source_path_to_cut"));
        if (!index) {
            nb::object targets = self.attr("target_file_status_list");
            check(!targets.is_none());
            index.emplace(skip ? nb::handle(targets) : nb::handle(nb::list()));
        }
        if (skip && index->unchanged(target, size, epoch)) {
            Logger::of(self).debug((Text() << "File not changed, will not be copied. " << path).done());
            continue;
        }
        // A source that names the folder to cut leaves no file name: the target would be the folder.
        if (names_folder(os.attr("path"), target, self.attr("target_dir_path"))) refuse_outside(path);
        make_parent_folders(target);
        nb::object staged = stage_beside(target);  // dropped on a failure, it removes itself
        copy(path, staged_path(staged));           // content and permission bits; a linked source is followed
        move_into_place(staged, target, os.attr("path").attr("getmtime")(path));
        self.attr("_send_file_transfer_info")(path, size);
        Logger::of(self).debug((Text() << "Saved file " << target).done());
    }
    return nb::none();
}

}  // namespace nvx::file_transfer_route
