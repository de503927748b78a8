// Values written as texts (text_join.hpp).
#include "preparation/wrangle2/text_join.hpp"

namespace nvx::wrangle2 {

namespace {

// Whether CONCAT's chain, started from a text, gives its result a view of the columns' index rather than the
// index itself: pandas 3 makes an Arrow text column texts on a new view of its index; pandas 2 keeps the index
// object, whatever its copy-on-write option.
static bool texts_take_an_index_view() { return major_version("pandas") >= 3; }

// An Arrow text column without a missing entry, which is its own text: a new
// array object over its data (Arrow data is not changed in place); nothing
// for any other value.
std::optional<nb::object> own_texts(nb::handle col) {
    const PandasObjects* pandas = pandas_objects();
    if (!pandas || Py_TYPE(col.ptr()) != pandas->series) return std::nullopt;
    nb::object dtype = col.attr("dtype");
    if (Py_TYPE(dtype.ptr()) != reinterpret_cast<PyTypeObject*>(nb::borrow(pandas->module).attr("StringDtype").ptr()))
        return std::nullopt;
    nb::object storage = dtype.attr("storage");
    if (!storage.equal(nb::str("pyarrow")) && !storage.equal(nb::str("pyarrow_numpy"))) return std::nullopt;
    nb::object array = col.attr("array");
    nb::object chunked = getattr_or(array, "_pa_array", nb::none());
    if (chunked.is_none() || nb::cast<int64_t>(chunked.attr("null_count")) != 0) return std::nullopt;
    return array.attr("copy")();
}

}  // namespace

std::optional<RowValues> row_values(nb::handle col) {
    nb::object numpy = import_module("numpy");
    RowValues r;
    if (is_series(col)) {
        if ((r.slots = text_slots(col))) {
            r.length = r.slots->length;
            return r;
        }
        nb::object dtype = col.attr("dtype");
        bool plain = PyObject_IsInstance(dtype.ptr(), numpy.attr("dtype").ptr()) == 1 &&
                     !contains(nb::str("mM"), dtype.attr("kind"));
        nb::object source = plain ? col.attr("to_numpy")() : col.attr("array");
        r.list = checked(PySequence_List(source.ptr()));
    } else if (Py_TYPE(col.ptr()) == reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr()) &&
               nb::cast<int>(col.attr("ndim")) == 1) {
        r.list = checked(PySequence_List(col.ptr()));
    } else {
        return std::nullopt;
    }
    r.length = PyList_GET_SIZE(r.list.ptr());
    return r;
}

// The texts joined, in one allocation (ASCII texts copied as bytes).
PyObject* concat(PyObject* const* pieces, size_t count) {
    Py_ssize_t total = 0;
    Py_UCS4 widest = 0;
    bool ascii = true;
    for (size_t k = 0; k < count; ++k) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(pieces[k]);
        if (n > PY_SSIZE_T_MAX - total) return PyErr_NoMemory();
        total += n;
        widest = std::max<Py_UCS4>(widest, PyUnicode_MAX_CHAR_VALUE(pieces[k]));
        ascii = ascii && PyUnicode_IS_ASCII(pieces[k]);
    }
    PyObject* r = PyUnicode_New(total, widest);
    if (!r) return nullptr;
    Py_ssize_t at = 0;
    for (size_t k = 0; k < count; ++k) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(pieces[k]);
        if (ascii) {
            std::memcpy(PyUnicode_1BYTE_DATA(r) + at, PyUnicode_1BYTE_DATA(pieces[k]), n);
        } else if (PyUnicode_CopyCharacters(r, at, pieces[k], 0, n) < 0) {
            Py_DECREF(r);
            return nullptr;
        }
        at += n;
    }
    return r;
}
PyObject* concat(const std::vector<nb::object>& pieces) {
    std::vector<PyObject*> raw;
    for (const nb::object& p : pieces) raw.push_back(p.ptr());
    return concat(raw.data(), raw.size());
}

std::optional<ColumnTexts> column_texts(nb::handle col) {
    ColumnTexts c;
    if (std::optional<NumericColumn> n = numeric_column(col); n && !n->scalar && n->kind != Kind::m8) {
        c.length = n->length;
        c.numbers = std::move(n);
        return c;
    }
    if (std::optional<RowValues> r = row_values(col)) {
        c.length = r->length;
        c.rows = std::move(r);
        return c;
    }
    return std::nullopt;
}

// A column's texts as an object array.
nb::object texts_of(const ColumnTexts& col) {
    ObjectArray out(col.length);
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < col.length; ++i) {
        signals.tick();
        col.prefetch(i + 8);
        out.set(i, col.text(i));
    }
    return out.array;
}

// The result on a Series' index and name, with its attrs.
nb::object on_series(nb::handle series, nb::object values, const char* method) {
    nb::object out =
        import_attr("pandas", "Series")(values, "index"_a = series.attr("index"), "name"_a = series.attr("name"),
                                        "dtype"_a = values.attr("dtype"), "copy"_a = false);
    if (!method) return out.attr("__finalize__")(series);
    return out.attr("__finalize__")(series, "method"_a = method);
}

// A Series name whose comparison with another such name runs no Python code.
bool plain_name(nb::handle name) {
    return name.is_none() || PyUnicode_CheckExact(name.ptr()) || PyLong_CheckExact(name.ptr()) ||
           PyBool_Check(name.ptr());
}

// Texts made from a text column keep its text type: an object result of a
// "string" / "str" column (a category's whose categories are such texts) is
// given that dtype; any other result stays as it is.
nb::object keep_text_dtype(nb::handle source, nb::object result) {
    if (!source || !is_series(source)) return result;
    nb::object pd = import_module("pandas");
    nb::object dtype = source.attr("dtype");
    if (nb::isinstance(dtype, pd.attr("CategoricalDtype"))) dtype = dtype.attr("categories").attr("dtype");
    if (!nb::isinstance(dtype, pd.attr("StringDtype"))) return result;
    if (!getattr_or(result, "dtype", nb::none()).is(import_attr("numpy", "dtype")("O"))) return result;
    if (is_series(result)) return result.attr("astype")(dtype);
    return pd.attr("array")(result, "dtype"_a = dtype);
}

std::optional<nb::object> arrow_join(Rest given, bool shared_name) {
    if (!shared_name && given.size() == 1 && plain_name(getattr_or(given[0], "name", nb::none())))
        if (std::optional<nb::object> values = own_texts(given[0])) {
            nb::object index = given[0].attr("index"), name = given[0].attr("name");
            nb::object result = series_on(given[0], index, name, *values, true);
            if (!result.is_valid())
                result = import_attr("pandas", "Series")(*values, "index"_a = index, "name"_a = name, "copy"_a = false);
            return result.attr("__finalize__")(given[0]);
        }
    struct Piece {
        std::optional<ArrowText> column;
        std::string_view text;
    };
    std::vector<Piece> parts(given.size());
    nb::object index, name;
    const ArrowText* first = nullptr;
    for (size_t k = 0; k < given.size(); ++k) {
        PyObject* v = given[k].ptr();
        if (PyUnicode_CheckExact(v)) {
            std::optional<std::string_view> t = utf8_form(v);
            if (!t) return std::nullopt;
            parts[k].text = *t;
            continue;
        }
        if (!(parts[k].column = arrow_text(given[k]))) return std::nullopt;
        nb::object own_name = given[k].attr("name");
        if (!plain_name(own_name)) return std::nullopt;
        if (!first) {
            first = &*parts[k].column;
            index = given[k].attr("index");
            name = own_name;
            continue;
        }
        if (!given[k].attr("index").is(index)) return std::nullopt;
        if (shared_name) {
            int same = PyObject_RichCompareBool(name.ptr(), own_name.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            if (!same) name = nb::none();
        }
    }
    if (!first) return std::nullopt;
    Py_ssize_t n = first->length;
    for (Piece& p : parts)
        if (p.column && p.column->length != n) return std::nullopt;
    // each row's pieces written in place, in blocks of rows that lie in one chunk of every column, the GIL
    // released; the texts kept with 16 bytes after them, so that a short one is copied in one step
    struct Live {
        const ArrowText::Chunk* chunk = nullptr;  // a column's current chunk (null: a text)
        int64_t k = 0;                            // the next row's entry in it
        int64_t last = 0;                         // the end of the chunk's entries in its data
        std::string text;                         // the text, or the column's missing entry's
        size_t size = 0;
    };
    std::vector<Live> live(parts.size());
    size_t room = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        const Piece& p = parts[k];
        std::string_view text = p.column ? std::string_view(p.column->na_marker ? "<NA>" : "nan") : p.text;
        live[k].text.assign(text.data(), text.size());
        live[k].size = text.size();
        live[k].text.resize(text.size() + 16);
        if (!p.column) {
            room += text.size() * size_t(n);
            continue;
        }
        if (!p.column->chunks.empty()) live[k].chunk = p.column->chunks.data();
        for (const ArrowText::Chunk& c : p.column->chunks) {
            auto [from, to] = ArrowText::span(c);
            room += size_t(to - from) + (c.valid ? live[k].size * size_t(c.length) : 0);
        }
    }
    ArrowTextBuilder out(n, int64_t(room + 16));
    out.reserve(room);
    for (Py_ssize_t i = 0; i < n;) {
        check_signals();
        int64_t block = std::min<int64_t>(ArrowText::kBlock, n - i);
        for (size_t k = 0; k < parts.size(); ++k) {
            Live& l = live[k];
            if (!l.chunk) continue;
            while (l.k == l.chunk->length) {  // the next chunk with entries
                ++l.chunk;
                l.k = 0;
            }
            l.last = ArrowText::span(*l.chunk).second;
            block = std::min(block, l.chunk->length - l.k);
        }
        {
            nb::gil_scoped_release unlocked;
            unsigned char* to = out.cursor();
            for (int64_t r = 0; r < block; ++r) {
                for (const Live& l : live) {
                    if (!l.chunk) {
                        to = put(to, l.text.data(), l.size, true);
                        continue;
                    }
                    const ArrowText::Chunk& c = *l.chunk;
                    const int64_t at = c.offset + l.k + r;
                    if (c.valid && !((c.valid[at >> 3] >> (at & 7)) & 1)) {
                        to = put(to, l.text.data(), l.size, true);
                        continue;
                    }
                    const int64_t from = c.off64 ? c.off64[at] : c.off32[at];
                    const int64_t end = c.off64 ? c.off64[at + 1] : c.off32[at + 1];
                    to = put(to, c.data + from, size_t(end - from), l.last - from >= 16);
                }
                out.end_at(to);
            }
        }
        for (Live& l : live)
            if (l.chunk) l.k += block;
        i += block;
    }
    nb::object values = out.finish(first->dtype);
    // CONCAT's chain starts from a copy of a first column, which holds a new view of the index on every pandas,
    // or from a text, the columns made texts then holding it as texts_take_an_index_view says
    if (shared_name && (parts[0].column || texts_take_an_index_view())) index = index.attr("view")();
    nb::object result = series_on(first->series, index, name, values, true);
    if (!result.is_valid())
        result = import_attr("pandas", "Series")(values, "index"_a = index, "name"_a = name, "copy"_a = false);
    return result.attr("__finalize__")(first->series);
}

Elements elements(nb::handle col) {
    nb::object numpy = import_module("numpy");
    nb::object array = nb::borrow(col);
    if (is_series(col)) {
        std::optional<RowValues> rows = row_values(col);
        if (rows && rows->list) return {rows->list, nb::make_tuple(rows->length)};
        array = col.attr("to_numpy")();
    } else if (Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr())) {
        array = numpy.attr("asarray")(col);
    }
    return {checked(PySequence_List(array.attr("ravel")().ptr())), array.attr("shape")};
}

// A NumPy-module twin's column: the value itself, or for a plain value what NumPy's
// array makes of it (a list gives its entries); nothing for a single value.
nb::object entries(nb::handle col) {
    if (attr_readable(col, "dtype")) return single_value(col) ? nb::object() : nb::borrow(col);
    nb::object array = import_attr("numpy", "array")(col);
    return nb::cast<int>(array.attr("ndim")) == 0 ? nb::object() : array;
}

nb::object shaped(const ObjectArray& out, const Elements& e) {
    return nb::len(e.shape) == 1 ? out.array : out.array.attr("reshape")(e.shape);
}

// A GPU column's values on the host: CuPy holds no texts, so the twins that
// make texts build them as they do for NumPy, from the codes copied over.
nb::object on_host(nb::handle col) {
    nb::object module = array_module(col);
    if (module.is(import_module("numpy"))) return nb::borrow(col);
    return module.attr("asnumpy")(col);
}

}  // namespace nvx::wrangle2
