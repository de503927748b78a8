// ZIP members read whole into memory (extract_zip), with the archive checked
// against its own account of itself first. zipfile trusts the central
// directory: two bytes changed there hide a member, which then reads as never
// saved, and a member's declared size is what it allocates. So before any
// member is read, the archive's end record, central directory and local
// headers must agree (the entry count, each entry's header and name, the
// members laid end to end up to the directory, no name twice, zipfile's own
// listing the same), the sizes the members to be read declare must stay within
// `size_limit`, and each member must inflate to exactly its declared size.
// zipfile itself still opens and inflates each member (its methods, CRC and
// encryption rules). A fault names the file: BadZipFile "<name> is damaged: …".
#include "local_dataset.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

namespace nvx::local_dataset {

namespace {

struct Entry {
    std::string name;     // as stored
    uint64_t header = 0;  // the local header's position in the file
    uint64_t compressed = 0, size = 0;
    uint16_t flags = 0;
    bool zip64_sizes = false;
};

struct Layout {
    std::string fault;  // empty: the archive agrees with itself
    std::vector<Entry> entries;
};

class Reader {
public:
    Reader(const unsigned char* p, uint64_t n) : p_(p), n_(n) {}
    bool has(uint64_t at, uint64_t len) const { return at <= n_ && len <= n_ - at; }
    uint16_t u16(uint64_t at) const { return static_cast<uint16_t>(p_[at] | (p_[at + 1] << 8)); }
    uint32_t u32(uint64_t at) const {
        return static_cast<uint32_t>(u16(at)) | (static_cast<uint32_t>(u16(at + 2)) << 16);
    }
    uint64_t u64(uint64_t at) const {
        return static_cast<uint64_t>(u32(at)) | (static_cast<uint64_t>(u32(at + 4)) << 32);
    }
    bool sig(uint64_t at, uint32_t s) const { return has(at, 4) && u32(at) == s; }
    std::string text(uint64_t at, uint64_t len) const {
        return std::string(reinterpret_cast<const char*>(p_ + at), len);
    }
    uint64_t size() const { return n_; }

private:
    const unsigned char* p_;
    uint64_t n_;
};

constexpr uint32_t local_sig = 0x04034b50, central_sig = 0x02014b50, end_sig = 0x06054b50;
constexpr uint32_t end64_sig = 0x06064b50, locator64_sig = 0x07064b50, descriptor_sig = 0x08074b50;

std::string count_text(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Without the GIL: the archive's layout, or the first fault found in it.
Layout read_layout(const Reader& r) {
    Layout out;
    auto fault = [&](std::string why) {
        out.fault = std::move(why);
        out.entries.clear();
        return out;
    };
    // The end record: the last one in the final 64 KiB, as zipfile finds it.
    if (r.size() < 22) return fault("it has no end record");
    uint64_t end = r.size() - 22, lowest = end > 65535 ? end - 65535 : 0;
    while (!r.sig(end, end_sig)) {
        if (end == lowest) return fault("it has no end record");
        --end;
    }
    if (r.u16(end + 4) != 0 || r.u16(end + 6) != 0) return fault("it spans several disks");
    uint64_t count = r.u16(end + 10), listed_here = r.u16(end + 8);
    uint64_t cd_size = r.u32(end + 12), cd_offset = r.u32(end + 16);
    uint64_t directory_end = end;  // where the central directory must stop
    if (end >= 20 && r.sig(end - 20, locator64_sig)) {
        if (end < 20 + 56 || !r.sig(end - 20 - 56, end64_sig)) return fault("its ZIP64 end record is missing");
        uint64_t e64 = end - 20 - 56;
        listed_here = r.u64(e64 + 24);
        count = r.u64(e64 + 32);
        cd_size = r.u64(e64 + 40);
        cd_offset = r.u64(e64 + 48);
        directory_end = e64;
    }
    if (listed_here != count) return fault("its end record gives two entry counts");
    // Bytes before the archive (a prefix zipfile accepts) shift every offset alike.
    if (cd_size > directory_end || cd_offset > directory_end - cd_size)
        return fault("its central directory lies outside the file");
    uint64_t prefix = directory_end - cd_size - cd_offset, cd_start = prefix + cd_offset;

    // The central directory: exactly `count` entries filling exactly its size.
    uint64_t at = cd_start;
    std::map<std::string, int> seen;
    for (uint64_t i = 0; i < count; ++i) {
        if (at + 46 > directory_end || !r.sig(at, central_sig))
            return fault("its central directory holds fewer than the " + count_text(count) + " entries it declares");
        Entry e;
        e.flags = r.u16(at + 8);
        e.compressed = r.u32(at + 20);
        e.size = r.u32(at + 24);
        uint64_t name_len = r.u16(at + 28), extra_len = r.u16(at + 30), comment_len = r.u16(at + 32);
        uint64_t header = r.u32(at + 42);
        if (at + 46 + name_len + extra_len + comment_len > directory_end)
            return fault("its central directory runs past its end");
        e.name = r.text(at + 46, name_len);
        // zipfile cuts a name at a NUL byte, so the member would be read under another name.
        if (e.name.find('\0') != std::string::npos) return fault("a member's name holds a NUL byte");
        // ZIP64 sizes and offset, for the fields that hold all ones, in this order.
        uint64_t x = at + 46 + name_len, x_end = x + extra_len;
        while (x + 4 <= x_end) {
            uint16_t id = r.u16(x), len = r.u16(x + 2);
            if (x + 4 + len > x_end) break;
            if (id == 1) {
                uint64_t f = x + 4, f_end = f + len;
                auto take = [&](uint64_t& field, uint64_t all_ones) {
                    if (field != all_ones) return true;
                    if (f + 8 > f_end) return false;
                    field = r.u64(f);
                    f += 8;
                    return true;
                };
                bool sizes = e.size == 0xffffffffu || e.compressed == 0xffffffffu;
                if (!take(e.size, 0xffffffffu) || !take(e.compressed, 0xffffffffu) || !take(header, 0xffffffffu))
                    return fault("the ZIP64 sizes of " + e.name + " are cut short");
                e.zip64_sizes = sizes;
            }
            x += 4 + len;
        }
        if (header > UINT64_MAX - prefix) return fault("a member lies outside the file");
        e.header = header + prefix;
        if (++seen[e.name] > 1) return fault("it lists the member " + e.name + " twice");
        out.entries.push_back(std::move(e));
        at += 46 + name_len + extra_len + comment_len;
    }
    if (at != cd_start + cd_size)
        return fault("its central directory holds more than the " + count_text(count) + " entries it declares");

    // The members, by position, each a local header naming it, then its data
    // (and its data descriptor), laid end to end from the archive's start to
    // the directory: a member the directory no longer lists leaves a gap.
    std::vector<const Entry*> by_place;
    for (const Entry& e : out.entries) by_place.push_back(&e);
    std::sort(by_place.begin(), by_place.end(), [](const Entry* a, const Entry* b) { return a->header < b->header; });
    uint64_t next = prefix;
    for (const Entry* e : by_place) {
        if (e->header != next) return fault("its members do not follow each other up to " + e->name);
        uint64_t h = e->header;
        if (h + 30 > cd_start || !r.sig(h, local_sig)) return fault("the local header of " + e->name + " is missing");
        uint64_t name_len = r.u16(h + 26), extra_len = r.u16(h + 28);
        if (h + 30 + name_len > cd_start || r.text(h + 30, name_len) != e->name)
            return fault("the local header of " + e->name + " names another member");
        uint64_t data = h + 30 + name_len + extra_len;
        if (data > cd_start || e->compressed > cd_start - data)
            return fault("the data of " + e->name + " runs past its end");
        uint64_t data_end = data + e->compressed;
        if (e->flags & 8) {
            // The sizes after the data are 8 bytes each when the member is ZIP64: its local header carries the
            // ZIP64 field, however small the member (a writer to a pipe chooses before it knows the size).
            bool zip64 = e->zip64_sizes;
            for (uint64_t x = h + 30 + name_len, x_end = x + extra_len; !zip64 && x + 4 <= x_end; x += 4 + r.u16(x + 2))
                zip64 = r.u16(x) == 1;
            uint64_t len = zip64 ? 20 : 12;
            if (r.sig(data_end, descriptor_sig)) len += 4;
            if (len > cd_start - data_end) return fault("the data descriptor of " + e->name + " is missing");
            data_end += len;
        }
        next = data_end;
    }
    if (next != cd_start) return fault("bytes no member accounts for lie before its central directory");
    return out;
}

// The archive's bytes, mapped from a file or borrowed from a stream's bytes.
struct Bytes {
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    void* mapped = nullptr;
    nb::object held;
    Py_buffer view{};
    bool viewed = false;
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() {
        if (mapped) ::munmap(mapped, static_cast<size_t>(size));
        if (viewed) PyBuffer_Release(&view);
    }
};

// A fault's words as text: member names come as stored, in any encoding.
nb::str words(const std::string& s) {
    return nb::borrow<nb::str>(
        checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace")));
}

[[noreturn]] void damaged(nb::handle name, nb::handle why, nb::handle cause = nb::handle()) {
    nb::str message = (Text() << name << " is damaged: " << why).done();
    nb::object error = checked(PyObject_CallOneArg(import_attr("zipfile", "BadZipFile").ptr(), message.ptr()));
    if (cause) PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// zipfile's failures on a damaged archive (BadZipFile, zlib.error, EOFError,
// NotImplementedError for an unknown method, RuntimeError for an encrypted
// member, bz2's and lzma's errors, a struct or value error from a field out
// of range) name no file:
// they become the damage they stand for, with the failure as the cause.
// Failures of the file system, memory and interrupts pass unchanged.
template <class F>
nb::object naming_damage(nb::handle name, F&& body) {
    try {
        return body();
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        if (e.matches(PyExc_MemoryError)) throw;
        // The file system's failures carry an errno; bz2's "Invalid data stream" is an OSError without one.
        if (e.matches(PyExc_OSError) && !getattr_or(e.value(), "errno", nb::none()).is_none()) throw;
        Handling handling(e);
        nb::object why =
            or_else<nb::object>(nb::str("unreadable"), [&] { return checked(PyObject_Str(e.value().ptr())); });
        if (!truthy(why)) why = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr()))).attr("__name__");
        damaged(name, why, e.value());
    }
}

}  // namespace

NVX_DEF(extract_zip, "dict", (input_zip), (ignored_files, "Optional[list]", nvx::none_value),
        (size_limit, "int", 4294967296LL)) {
    nb::handle ignored = ignored_files;
    bool ignoring = truthy(ignored);
    long long limit = nb::cast<long long>(nb::int_(size_limit));

    // A path is opened here, so the bytes checked are the bytes zipfile reads.
    bool is_path =
        PyUnicode_Check(input_zip.ptr()) || PyBytes_Check(input_zip.ptr()) || has_attr(input_zip, "__fspath__");
    nb::object source = is_path ? import_attr("io", "open")(input_zip, "rb") : nb::borrow(input_zip);
    nb::object name = is_path ? checked(PyOS_FSPath(input_zip.ptr())) : getattr_or(input_zip, "name", nb::handle());
    if (!name || !PyUnicode_Check(name.ptr()))
        name = is_path ? nb::object(nb::repr(name)) : nb::object(nb::repr(input_zip));

    nb::dict members;
    nb::object archive;
    auto close_all = [&] {
        if (archive) archive.attr("close")();
        if (is_path) source.attr("close")();
    };
    try {
        nb::object zipfile = import_module("zipfile");
        archive = naming_damage(name, [&] { return zipfile.attr("ZipFile")(source); });

        Bytes bytes;
        if (is_path) {
            int fd = nb::cast<int>(source.attr("fileno")());
            int err = 0;
            {
                nb::gil_scoped_release release;
                struct stat st;
                if (::fstat(fd, &st) != 0) err = errno;
                else if (st.st_size > 0) {
                    void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
                    if (m == MAP_FAILED) err = errno;
                    else {
                        bytes.mapped = m;
                        bytes.data = static_cast<const unsigned char*>(m);
                        bytes.size = static_cast<uint64_t>(st.st_size);
                    }
                }
            }
            if (err) raise_os_error(err, name);
        } else {
            nb::object at = source.attr("tell")();
            source.attr("seek")(0);
            bytes.held = source.attr("read")();
            source.attr("seek")(at);
            if (PyObject_GetBuffer(bytes.held.ptr(), &bytes.view, PyBUF_SIMPLE) != 0) throw nb::python_error();
            bytes.viewed = true;
            bytes.data = static_cast<const unsigned char*>(bytes.view.buf);
            bytes.size = static_cast<uint64_t>(bytes.view.len);
        }
        Layout layout;
        {
            nb::gil_scoped_release release;
            layout = read_layout(Reader(bytes.data, bytes.size));
        }
        if (!layout.fault.empty()) damaged(name, words(layout.fault));

        // zipfile's listing must be the one checked.
        nb::list infos = nb::borrow<nb::list>(checked(PySequence_List(nb::object(archive.attr("infolist")()).ptr())));
        if (nb::len(infos) != layout.entries.size()) damaged(name, nb::str("zipfile lists another set of members"));
        for (size_t i = 0; i < layout.entries.size(); ++i) {
            const Entry& e = layout.entries[i];
            nb::object info = infos[i];
            // Compared as Python integers: zipfile's own figures may be anything, negative included.
            if (!info.attr("header_offset").equal(nb::int_(e.header)) ||
                !info.attr("file_size").equal(nb::int_(e.size)) ||
                !info.attr("compress_size").equal(nb::int_(e.compressed)))
                damaged(name, nb::str("zipfile lists another set of members"));
        }

        // What is to be read, and what it declares it takes once inflated.
        std::vector<nb::object> wanted;
        unsigned long long declared = 0;
        for (size_t i = 0; i < layout.entries.size(); ++i) {
            nb::object info = infos[i];
            if (ignoring && contains(ignored, info.attr("filename"))) continue;
            declared += layout.entries[i].size;
            wanted.push_back(info);
        }
        if (limit < 0 || declared > static_cast<unsigned long long>(limit))
            raise_text(PyExc_ValueError,
                       (Text() << name << " is refused: its members declare " << words(count_text(declared))
                               << " bytes, over the limit of "
                               << words(count_text(static_cast<uint64_t>(std::max(limit, 0LL)))) << " bytes")
                           .done());

        nb::object copy = import_attr("copy", "copy");
        for (nb::object& info : wanted) {
            nb::object member_name = info.attr("filename");
            uint64_t size = nb::cast<uint64_t>(info.attr("file_size"));
            // Opened as one byte longer than declared: zipfile stops at the
            // declared size, so a member that inflates further shows here.
            nb::object longer = copy(info);
            longer.attr("file_size") = nb::int_(size + 1);
            nb::object stream = naming_damage(name, [&] { return archive.attr("open")(longer); });
            nb::object content = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
            if (!content) throw nb::python_error();
            char* into = PyBytes_AS_STRING(content.ptr());
            uint64_t got = 0;
            bool beyond = false;
            try {
                while (got < size) {
                    check_signals();
                    nb::int_ want(std::min<uint64_t>(size - got, uint64_t(1) << 20));
                    nb::object chunk = naming_damage(name, [&] { return stream.attr("read")(want); });
                    char* piece = nullptr;
                    Py_ssize_t len = 0;
                    if (PyBytes_AsStringAndSize(chunk.ptr(), &piece, &len) != 0) throw nb::python_error();
                    if (len == 0) break;
                    if (static_cast<uint64_t>(len) > size - got) len = static_cast<Py_ssize_t>(size - got);
                    std::memcpy(into + got, piece, static_cast<size_t>(len));
                    got += static_cast<uint64_t>(len);
                }
                // The end of the member: read past it, its CRC is checked.
                if (got == size) beyond = nb::len(naming_damage(name, [&] { return stream.attr("read")(1); })) > 0;
                stream.attr("close")();
            } catch (...) {
                or_else_with([&] { stream.attr("close")(); }, [](nb::python_error&) {});
                throw;
            }
            if (got < size)
                damaged(name,
                        (Text() << member_name << " ends before its declared " << words(count_text(size)) << " bytes")
                            .done());
            if (beyond)
                damaged(name, (Text() << member_name << " inflates beyond its declared " << words(count_text(size))
                                      << " bytes")
                                  .done());
            members[member_name] = content;
        }
    } catch (...) {
        // Released as `with` releases it; the first failure is the one reported.
        or_else_with(close_all, [](nb::python_error&) {});
        throw;
    }
    close_all();
    return members;
}

}  // namespace nvx::local_dataset
