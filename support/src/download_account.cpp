// The account of a multi-part download (nvx/download_account.hpp).
#include "nvx/download_account.hpp"

#include <string_view>

namespace nvx {

nb::object grouped(nb::handle count) { return import_attr("builtins", "format")(count, ","); }

nb::object download_shortfall(nb::handle node_path, nb::handle got, nb::handle size) {
    return (Text() << "download of " << node_path << " failed: the worker sent " << grouped(got) << " of "
                   << grouped(size) << " bytes")
        .done();
}

nb::object listed_size(const DownloadAccount& account, nb::handle self, nb::handle node_path) {
    nb::object sizes = getattr_or(self, account.listed_sizes, nb::none());
    if (sizes.is_none()) return nb::none();
    return sizes.attr("get")(node_path);
}

nb::object listed_bytes(nb::handle node_path, nb::handle size) {
    try {
        return checked(PyNumber_Index(size.ptr()));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_from(PyExc_TypeError,
                   (Text() << "download of " << node_path << " failed: its listed size " << nb::repr(size)
                           << " is not a whole number of bytes")
                       .done(),
                   e.value());
    }
}

nb::object incomplete_in_progress(const DownloadAccount& account, nb::handle self) {
    nb::object state = getattr_or(self, account.in_progress, nb::none());
    if (state.is_none()) return nb::object();
    auto [node_path, local, staged, epoch, got] = unpack<5>(state);
    nb::object size = listed_size(account, self, node_path);
    if (size.is_none() || size.equal(got)) return nb::object();
    return download_shortfall(node_path, got, size);
}

namespace {

// Whether the character ends a path written in a message on that side: white space, a quote, a bracket or a
// separator; after a path, also a "/" (the message names something under it).
bool ends_path(Py_UCS4 c, bool after) {
    if (Py_UNICODE_ISSPACE(c) || (after && c == '/')) return true;
    for (char mark : std::string_view("'\"`()[]{}<>,;:="))
        if (c == static_cast<Py_UCS4>(mark)) return true;
    return false;
}

// Whether `path` stands in `text` as a whole path, not as a piece of a longer name ("/w/a" in "/w/ab" or
// "/x/w/a"): the characters on either side of it end a path.
bool names_path(nb::handle text, nb::handle path) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr()), size = PyUnicode_GET_LENGTH(text.ptr());
    if (n == 0) return false;
    const bool folder = PyUnicode_READ_CHAR(path.ptr(), n - 1) == '/';
    for (Py_ssize_t from = 0; from + n <= size;) {
        const Py_ssize_t at = PyUnicode_Find(text.ptr(), path.ptr(), from, size, 1);
        if (at == -2) throw nb::python_error();
        if (at < 0) return false;
        const bool starts = at == 0 || ends_path(PyUnicode_READ_CHAR(text.ptr(), at - 1), false);
        const bool ends = folder || at + n == size || ends_path(PyUnicode_READ_CHAR(text.ptr(), at + n), true);
        if (starts && ends) return true;
        from = at + 1;
    }
    return false;
}

}  // namespace

bool names_any(nb::handle error, nb::handle paths) {
    if (paths.is_none()) return false;
    nb::object text = nb::str(error);
    for (nb::handle path : paths)
        if (PyUnicode_Check(path.ptr()) ? names_path(text, path) : contains(text, path)) return true;
    return false;
}

void mark_done(const DownloadAccount& account, nb::handle self, nb::handle node_path) {
    nb::object done = getattr_or(self, account.done, nb::none());
    if (done.is_none()) {
        done = nb::set();
        self.attr(account.done) = done;
    }
    done.attr("add")(node_path);
}

nb::object unfinished_download(const DownloadAccount& account, nb::handle self) {
    nb::object asked = getattr_or(self, account.asked, nb::none()), done = getattr_or(self, account.done, nb::none());
    nb::list names;
    if (!asked.is_none())
        for (nb::handle path : asked)
            if (done.is_none() || !contains(done, path)) names.append(path);
    nb::object state = getattr_or(self, account.in_progress, nb::none());
    if (!nb::len(names) && state.is_none()) return nb::object();
    Text text;
    nb::object current = nb::none(), got = nb::none();
    if (!state.is_none()) {
        auto [node_path, local, staged, epoch, count] = unpack<5>(state);
        current = node_path;
        got = count;
        // A folder asked for stands for the file of it in progress.
        nb::list kept;
        kept.append(node_path);
        for (nb::handle name : names)
            if (!name.equal(node_path) && !truthy(node_path.attr("startswith")(nb::str(name) + nb::str("/"))))
                kept.append(name);
        names = kept;
    }
    text << "download of " << nb::str(", ").attr("join")(names) << " failed";
    if (!current.is_none()) {
        nb::object size = listed_size(account, self, current);
        bool all = !size.is_none() && size.equal(got);
        text << ": the worker sent " << (all ? "all " : "") << grouped(got);
        if (!size.is_none() && !all) text << " of " << grouped(size);
        text << " bytes";
        if (nb::len(names) > 1) text << " of " << current;
        if (all) text << " but did not confirm them";
    }
    return text.done();
}

nb::object start_download(const DownloadAccount& account, nb::handle self, nb::handle start, nb::handle request) {
    nb::object result;
    try {
        result = start(request);
    } catch (nb::python_error& e) {
        // The broken stream's own error, with the file it was carrying named.
        rethrow_unless_ordinary(e);
        // (a failure that names its file already, the handler's own, needs no note)
        nb::object fault = unfinished_download(account, self);
        if (fault && !names_any(e.value(), getattr_or(self, account.asked, nb::none())))
            e.value().attr("add_note")((Text() << fault << " when this error stopped it").done());
        throw;
    }
    if (!truthy(result.attr("success"))) {
        Text text;
        text << "Cloud not download files. " << result.attr("msg");
        if (nb::object fault = unfinished_download(account, self)) text << "; " << fault;
        raise_text(PyExc_SystemError, text.done());
    }
    return result;
}

}  // namespace nvx
