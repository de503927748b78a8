// Files replaced through a temporary copy beside them (nvx/replaced_file.hpp).
#include "nvx/replaced_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace nvx {

namespace {

constexpr size_t name_max = 255;  // NAME_MAX of the usual file systems
constexpr const char* suffix = ".tmp";

[[noreturn]] void raise_errno(int err, nb::handle name, nb::handle name2 = nb::handle()) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, name.ptr(), name2.ptr());
    throw nb::python_error();
}

std::string os_bytes(nb::handle path) {
    nb::object raw = import_attr("os", "fsencode")(path);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) != 0) throw nb::python_error();
    std::string s(data, static_cast<size_t>(size));
    if (s.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    return s;
}

struct Names {
    std::string folder;  // "" for the working folder
    std::string prefix;  // "." + the target's name (or its digest) + "."
};

// The target's folder and the first part of its temporaries' names. The random
// part after it holds no ".", so no other target's temporaries share a prefix
// and a random part of the lengths below.
Names names_of(const std::string& target) {
    size_t cut = target.rfind('/');
    Names n;
    std::string base = cut == std::string::npos ? target : target.substr(cut + 1);
    if (cut != std::string::npos) n.folder = cut == 0 ? std::string("/") : target.substr(0, cut);
    n.prefix = "." + base + ".";
    if (n.prefix.size() + 12 + 4 > name_max) {
        uint64_t h = 1469598103934665603ULL;  // FNV-1a of the name
        for (unsigned char c : base) h = (h ^ c) * 1099511628211ULL;
        static const char* hex = "0123456789abcdef";
        std::string digest(16, '0');
        for (int i = 15; i >= 0; --i, h >>= 4) digest[static_cast<size_t>(i)] = hex[h & 15];
        n.prefix = "." + digest + ".";
    }
    return n;
}

std::string in_folder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A temporary file's name: "." + the base + "." + the random part + ".tmp";
// the random part is ours (12 hexadecimal digits) or tempfile.mkstemp's 8
// characters of [a-z0-9_], the form earlier saves of the package used. The
// base, before the last "." (a random part holds none), or "" when the name has
// no such form.
std::string temporary_base(const std::string& name) {
    const size_t tail = 4;
    if (name.size() <= 1 + tail || name[0] != '.' || name.compare(name.size() - tail, tail, suffix) != 0) return {};
    size_t dot = name.rfind('.', name.size() - tail - 1);
    if (dot == std::string::npos || dot < 2) return {};
    size_t len = name.size() - tail - dot - 1;
    if (len != 12 && len != 8) return {};
    for (size_t i = dot + 1; i < dot + 1 + len; ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return {};
    }
    return name.substr(1, dot - 1);
}

bool own_temporary(const std::string& name, const std::string& prefix) {
    std::string base = temporary_base(name);
    return !base.empty() && prefix.size() == base.size() + 2 && prefix.compare(1, base.size(), base) == 0;
}

// Without the GIL: every entry of `folder` that `leftover(name)` takes for a
// temporary file and that no process holds locked is removed.
template <class Leftover>
void remove_unheld(const std::string& folder, Leftover&& leftover) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    std::vector<std::string> found;
    while (dirent* e = ::readdir(dir))
        if (leftover(std::string(e->d_name))) found.emplace_back(e->d_name);
    ::closedir(dir);
    for (const std::string& name : found) {
        std::string path = in_folder(folder, name);
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        // Locked: a save is writing it. Otherwise it is removed only if the name
        // still is this very file (a writer may have renamed it meanwhile).
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            (void)::unlink(path.c_str());
        ::close(fd);
    }
}

void remove_unheld(const Names& n) {
    remove_unheld(n.folder, [&](const std::string& name) { return own_temporary(name, n.prefix); });
}

std::string random_part() {
    static std::random_device device;
    static const char* hex = "0123456789abcdef";
    uint64_t bits = (static_cast<uint64_t>(device()) << 32) ^ device();
    std::string s(12, '0');
    for (size_t i = 0; i < 12; ++i, bits >>= 4) s[i] = hex[bits & 15];
    return s;
}

// Whether `fd` is still the file named `path` (not renamed away, not unlinked).
bool still_named(int fd, const std::string& path) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// One step of taking a fixed temporary name (without the GIL).
struct Claim {
    enum Kind { held, leftover, link, again, interrupted, failed } kind = failed;
    int fd = -1;
    int err = 0;
};

Claim claim_fixed(const std::string& path, mode_t create_mode) {
    Claim c;
    bool created = true;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        // Not blocking on a FIFO; a link cannot be locked and is no save in progress.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            c.kind = errno == ELOOP ? Claim::link : errno == ENOENT ? Claim::again : Claim::failed;
            c.err = errno;
            return c;
        }
    } else if (fd < 0) {
        c.err = errno;
        return c;
    }
    // Waits while another save holds it; a signal ends the wait so Ctrl-C is heard.
    if (::flock(fd, LOCK_EX) != 0) {
        c.err = errno;
        ::close(fd);
        c.kind = c.err == EINTR ? Claim::interrupted : Claim::failed;
        return c;
    }
    // The holder before us renamed it onto the target, or took it for a
    // leftover and removed it: the name is to be taken again.
    if (!still_named(fd, path)) {
        ::close(fd);
        c.kind = Claim::again;
        return c;
    }
    c.fd = fd;
    c.kind = created ? Claim::held : Claim::leftover;
    return c;
}

}  // namespace

void remove_leftover_temporaries_in(nb::handle folder, std::string_view ending) {
    std::string where = os_bytes(checked(PyOS_FSPath(folder.ptr())));
    std::string end(ending);
    nb::gil_scoped_release release;
    remove_unheld(where, [&](const std::string& name) {
        std::string base = temporary_base(name);
        if (base.size() >= end.size() && base.compare(base.size() - end.size(), end.size(), end) == 0) return true;
        // The digest that stands for a name too long for the folder.
        return base.size() == 16 && base.find_first_not_of("0123456789abcdef") == std::string::npos;
    });
}

ReplacedFile::ReplacedFile(nb::handle target, unsigned create_mode) {
    target_ = checked(PyOS_FSPath(target.ptr()));
    if (!PyUnicode_Check(target_.ptr())) raise(PyExc_TypeError, "a file path must be a str");
    os_target_ = os_bytes(target_);
    Names n = names_of(os_target_);
    os_folder_ = n.folder;
    int err = 0;
    {
        nb::gil_scoped_release release;
        remove_unheld(n);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string path = in_folder(n.folder, n.prefix + random_part() + suffix);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(create_mode));
            if (fd < 0) {
                err = errno;
                if (err == EEXIST) continue;
                os_temp_ = path;
                break;
            }
            // Held from here to the rename; a cleaner that took the file for a
            // leftover before the lock was taken has unlinked it: start again.
            struct stat st;
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
            if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
                ::close(fd);
                err = EEXIST;
                continue;
            }
            fd_ = fd;
            os_temp_ = path;
            err = 0;
            break;
        }
    }
    temp_ = import_attr("os", "fsdecode")(nb::bytes(os_temp_.data(), os_temp_.size()));
    if (fd_ < 0) raise_errno(err ? err : EEXIST, temp_);
}

ReplacedFile::ReplacedFile(nb::handle target, unsigned create_mode, std::string_view fixed_ending) : fixed_(true) {
    target_ = checked(PyOS_FSPath(target.ptr()));
    nb::str ending(fixed_ending.data(), fixed_ending.size());
    // The name by plain concatenation, as those savers make it (a bytes path fails as "+" fails on it).
    temp_ = checked(PyNumber_Add(target_.ptr(), ending.ptr()));
    if (!PyUnicode_Check(target_.ptr())) raise(PyExc_TypeError, "a file path must be a str");
    os_target_ = os_bytes(target_);
    os_temp_ = os_bytes(temp_);
    os_folder_ = names_of(os_target_).folder;
    nb::object remove = import_attr("os", "remove");
    // Each turn either holds the name or makes progress (a leftover removed,
    // another save finished); the bound only stops a folder that keeps changing.
    for (int turn = 0; turn < 10000; ++turn) {
        Claim c;
        {
            nb::gil_scoped_release release;
            c = claim_fixed(os_temp_, static_cast<mode_t>(create_mode));
        }
        switch (c.kind) {
        case Claim::held: fd_ = c.fd; return;
        case Claim::leftover:
        case Claim::link:
            // Removed by its name while we hold it (a link: no save ever makes one),
            // through os.remove, whose failure (a folder there) is Python's own.
            try {
                remove(temp_);
            } catch (nb::python_error& e) {
                if (c.fd >= 0) ::close(c.fd);
                if (!e.matches(PyExc_FileNotFoundError)) throw;
                break;
            }
            if (c.fd >= 0) ::close(c.fd);
            break;
        case Claim::interrupted: check_signals(); break;
        case Claim::again: break;
        case Claim::failed: raise_errno(c.err, temp_);
        }
    }
    raise_errno(EEXIST, temp_);
}

ReplacedFile::~ReplacedFile() {
    if (fd_ < 0) return;
    if (!fixed_) (void)::unlink(os_temp_.c_str());
    ::close(fd_);
}

void ReplacedFile::commit(int final_mode) {
    nb::object os = import_module("os");
    nb::int_ fd(fd_);
    os.attr("fsync")(fd);
    if (final_mode >= 0) os.attr("fchmod")(fd, final_mode);
    os.attr("replace")(temp_, target_);
    nb::gil_scoped_release release;
    ::close(fd_);
    fd_ = -1;
    // The rename made durable; a folder that cannot be flushed still holds the file under one name.
    int dir = ::open(os_folder_.empty() ? "." : os_folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

namespace {
constexpr const char* held_name = "nvx.ReplacedFile";
void drop_held(PyObject* capsule) { delete static_cast<ReplacedFile*>(PyCapsule_GetPointer(capsule, held_name)); }
}  // namespace

nb::object held_replaced_file(nb::handle target, unsigned create_mode) {
    auto file = std::make_unique<ReplacedFile>(target, create_mode);
    nb::object held = checked(PyCapsule_New(file.get(), held_name, drop_held));
    file.release();
    return held;
}

ReplacedFile& replaced_file_of(nb::handle held) {
    if (!PyCapsule_IsValid(held.ptr(), held_name)) raise(PyExc_TypeError, "not a held replaced file");
    return *static_cast<ReplacedFile*>(PyCapsule_GetPointer(held.ptr(), held_name));
}

}  // namespace nvx
