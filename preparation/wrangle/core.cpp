// The engine itself: construction with the sorted formula list, the engine of
// a frame (get_eng, and the Eng every step group tells engines apart by),
// sampling, the dispatcher that hands a step to its operation, and call_kw,
// which the step groups share.
#include "preparation/wrangle/wrangle.hpp"

#include <cstring>

namespace nvx::wrangle {

nb::object init(nb::handle self) {
    self.attr("arr_f") = nb::list();
    self.attr("populate_arr_f")();
    return nb::none();
}

nb::object get_eng(nb::handle df) { return global("NVXEng").attr("get_eng")(df); }

Eng engine_of(nb::handle df) { return engine_kind(global("WrangleC").attr("get_eng")(df)); }

Eng engine_kind(nb::handle engine) {
    nb::object members = global("NVXEng");
    static const std::pair<nb::handle (*)(), Eng> order[] = {{&interned<"PANDAS">, Eng::pandas},
                                                             {&interned<"DASK">, Eng::dask},
                                                             {&interned<"RAPIDS">, Eng::rapids},
                                                             {&interned<"RAPIDS_DASK">, Eng::rapids_dask},
                                                             {&interned<"SPARK">, Eng::spark}};
    for (const auto& [name, e] : order)
        if (engine.equal(members.attr(name()))) return e;
    return Eng::other;
}

nb::object call_kw(nb::handle f, nb::tuple args, nb::dict kwargs) {
    return checked(PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()));
}

namespace {

// The records of the last catalogue read. A step engine is built for every step a worksheet runs without one
// of its own, and each build turns all 207 rows into records (the sort, and a record's construction with its
// parameter check): while the catalogue list holds the same rows, each row the same cells and each parameter
// entry the same exact-text tag, and the sort, its key maker and the record class with its constructor are
// the very objects of that read, each record is a copy of the one made then (its fields the row's own cells,
// as the constructor sets them). The record class must also be as it was then: its version tag changes with
// anything given to it or a class it derives from (a `__setattr__`, `__getattribute__` or property that the
// constructor's field writes and reads would run), no field is an attribute of the class, and its metaclass is
// type itself, whose call runs nothing else. Anything else is read again. Held references, kept for the process.
struct KeptRecords {
    PyObject* arr_fn = nullptr;
    PyObject* sorted = nullptr;
    PyObject* itemgetter = nullptr;
    PyObject* record_class = nullptr;
    PyObject* record_init = nullptr;
    unsigned int record_version = 0;
    std::vector<PyObject*> rows;         // in the catalogue's order
    std::vector<PyObject*> cells;        // 8 per row, in the catalogue's order
    std::vector<PyObject*> tags;         // per row: its parameter list, then each entry and its tag
    std::vector<Py_ssize_t> tag_counts;  // entries per row
    std::vector<PyObject*> fields;       // per record, in the sorted order: its attribute dictionary
};
KeptRecords& kept_records() {
    static KeptRecords kept;
    return kept;
}

// The row's cells and parameter tags as the kept read saw them (exact lists, exact-text tags), appended to the
// given vectors; false where the row is not of that plain form.
bool row_cells(PyObject* row, std::vector<PyObject*>& cells, std::vector<PyObject*>& tags, Py_ssize_t& count) {
    // The name an exact text, so the sort's comparisons are the same as at the kept read.
    if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) < 8 || !PyUnicode_CheckExact(PyList_GET_ITEM(row, 1)))
        return false;
    for (Py_ssize_t i = 0; i < 8; ++i) cells.push_back(PyList_GET_ITEM(row, i));
    PyObject* params = PyList_GET_ITEM(row, 6);
    if (!PyList_CheckExact(params)) return false;
    count = PyList_GET_SIZE(params);
    tags.push_back(params);
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* entry = PyList_GET_ITEM(params, j);
        if (!PyList_CheckExact(entry) || PyList_GET_SIZE(entry) < 1 || !PyUnicode_CheckExact(PyList_GET_ITEM(entry, 0)))
            return false;
        tags.push_back(entry);
        tags.push_back(PyList_GET_ITEM(entry, 0));
    }
    return true;
}

bool same_read(const KeptRecords& kept, nb::handle arr_fn, nb::handle sorted, nb::handle itemgetter,
               nb::handle record_class) {
    if (kept.arr_fn != arr_fn.ptr() || kept.sorted != sorted.ptr() || kept.itemgetter != itemgetter.ptr() ||
        kept.record_class != record_class.ptr() || !PyList_CheckExact(arr_fn.ptr()) ||
        PyList_GET_SIZE(arr_fn.ptr()) != static_cast<Py_ssize_t>(kept.rows.size()))
        return false;
    auto* type = reinterpret_cast<PyTypeObject*>(record_class.ptr());
    if (kept.record_version == 0 || type->tp_version_tag != kept.record_version || Py_TYPE(type) != &PyType_Type)
        return false;
    PyObject* init = _PyType_Lookup(type, interned<"__init__">().ptr());
    if (init != kept.record_init) return false;
    std::vector<PyObject*> cells, tags;
    cells.reserve(kept.cells.size());
    tags.reserve(kept.tags.size());
    for (size_t r = 0; r < kept.rows.size(); ++r) {
        PyObject* row = PyList_GET_ITEM(arr_fn.ptr(), static_cast<Py_ssize_t>(r));
        Py_ssize_t count = 0;
        if (row != kept.rows[r] || !row_cells(row, cells, tags, count) || count != kept.tag_counts[r]) return false;
    }
    return cells == kept.cells && tags == kept.tags;
}

// Whether the record class's constructor is the package's own (NVXFunction's), which sets the row's cells as the
// fields, checks the parameter names and does nothing else, so a copy of its record stands for a new call. Any
// other constructor put in its place (a Python function, a wrapper of the package's) is called at every build.
bool own_record_constructor(PyObject* init) {
    if (std::strcmp(Py_TYPE(init)->tp_name, "norvanecore.function") != 0) return false;
    return getattr_or(init, "__qualname__", nb::none()).equal(nb::str("NVXFunction.__init__"));
}

void keep_read(nb::handle arr_fn, nb::handle sorted, nb::handle itemgetter, nb::handle record_class,
               nb::handle records) {
    KeptRecords& kept = kept_records();
    auto release = [](std::vector<PyObject*>& v) {
        for (PyObject* o : v) Py_DECREF(o);
        v.clear();
    };
    for (PyObject** o : {&kept.arr_fn, &kept.sorted, &kept.itemgetter, &kept.record_class, &kept.record_init})
        Py_CLEAR(*o);
    release(kept.rows);
    release(kept.cells);
    release(kept.tags);
    release(kept.fields);
    kept.tag_counts.clear();
    kept.record_version = 0;
    if (!PyList_CheckExact(arr_fn.ptr()) || !PyType_Check(record_class.ptr())) return;
    auto* type = reinterpret_cast<PyTypeObject*>(record_class.ptr());
    PyObject* init = _PyType_Lookup(type, interned<"__init__">().ptr());
    // Copies are made by the class's own allocation and instance dictionary: a plain class of plain instances.
    if (!init || !own_record_constructor(init) || type->tp_new != PyBaseObject_Type.tp_new ||
        type->tp_dictoffset == 0 || type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_getattro != PyObject_GenericGetAttr || Py_TYPE(type) != &PyType_Type ||
        !PyUnstable_Type_AssignVersionTag(type))
        return;
    std::vector<PyObject*> rows, cells, tags;
    std::vector<nb::object> fields;
    std::vector<Py_ssize_t> counts;
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(arr_fn.ptr()); ++r) {
        PyObject* row = PyList_GET_ITEM(arr_fn.ptr(), r);
        Py_ssize_t count = 0;
        if (!row_cells(row, cells, tags, count)) return;
        rows.push_back(row);
        counts.push_back(count);
    }
    for (nb::handle record : records) {
        if (!record.type().is(record_class)) return;
        nb::object dict = nb::steal(PyObject_GenericGetDict(record.ptr(), nullptr));
        if (!dict.is_valid()) throw nb::python_error();
        if (!PyDict_CheckExact(dict.ptr()) || PyDict_GET_SIZE(dict.ptr()) != 8) return;
        // The constructor's eight fields in its order, each a plain entry of the record's own: no attribute of the
        // class (a property) took its write.
        static nb::handle (*const field_names[])() = {
            &interned<"category">, &interned<"name">,     &interned<"description">, &interned<"example">,
            &interned<"help_url">, &interned<"keywords">, &interned<"arr_param">,   &interned<"return_type">};
        PyObject *key, *value;
        Py_ssize_t at = 0;
        for (auto field : field_names)
            if (!PyDict_Next(dict.ptr(), &at, &key, &value) || !PyUnicode_CheckExact(key) || !equals(key, field()) ||
                _PyType_Lookup(type, key))
                return;
        // A copy: the record itself is the caller's to change.
        fields.push_back(checked(PyDict_Copy(dict.ptr())));
    }
    if (fields.size() != rows.size()) return;
    auto hold = [](std::vector<PyObject*>& from, std::vector<PyObject*>& to) {
        for (PyObject* o : from) to.push_back(Py_NewRef(o));
    };
    hold(rows, kept.rows);
    hold(cells, kept.cells);
    hold(tags, kept.tags);
    for (nb::object& f : fields) kept.fields.push_back(f.release().ptr());
    kept.tag_counts = std::move(counts);
    kept.arr_fn = Py_NewRef(arr_fn.ptr());
    kept.sorted = Py_NewRef(sorted.ptr());
    kept.itemgetter = Py_NewRef(itemgetter.ptr());
    kept.record_class = Py_NewRef(record_class.ptr());
    kept.record_init = Py_NewRef(init);
    kept.record_version = type->tp_version_tag;
}

}  // namespace

nb::object populate_arr_f(nb::handle self) {
    nb::object arr_f = self.attr("arr_f");
    arr_f.attr("clear")();
    nb::object itemgetter = import_attr("operator", "itemgetter");
    nb::object sorted = import_attr("builtins", "sorted");
    nb::object arr_fn = global("WrangleC2").attr("arr_fn");
    nb::object make = global("NVXFunction");
    nb::object append = arr_f.attr("append");
    const KeptRecords& kept = kept_records();
    if (same_read(kept, arr_fn, sorted, itemgetter, make)) {
        auto* type = reinterpret_cast<PyTypeObject*>(make.ptr());
        nb::object no_args = checked(PyTuple_New(0));
        for (PyObject* fields : kept.fields) {
            nb::object record = checked(type->tp_new(type, no_args.ptr(), nullptr));
            nb::object dict = nb::steal(PyObject_GenericGetDict(record.ptr(), nullptr));
            if (!dict.is_valid() || PyDict_Update(dict.ptr(), fields) < 0) throw nb::python_error();
            append(record);
        }
        return nb::none();
    }
    // sorted() is stable and compares texts by code point: "DAY" < "DAYS_IN_MONTH" < "DAY_NAME".
    nb::object rows = sorted(arr_fn, "key"_a = itemgetter(1));
    nb::list records;
    for (nb::handle row : rows) {
        nb::object record = make(row);
        append(record);
        records.append(record);
    }
    keep_read(arr_fn, sorted, itemgetter, make, records);
    return nb::none();
}

nb::object sample(nb::handle df, nb::handle sampling_method, nb::handle sample_size) {
    nb::object method = nb::borrow(sampling_method);
    if (method.is_none() || method.equal(nb::str(""))) method = nb::str("ALL");
    if (sample_size.is_none()) return nb::borrow(df);
    nb::object upper = method.attr("upper")();
    if (upper.equal(nb::str("TOP"))) return df.attr("head")(sample_size);
    if (upper.equal(nb::str("RANDOM"))) return df.attr("sample")("n"_a = sample_size);
    if (upper.equal(nb::str("BOTTOM"))) return df.attr("tail")(sample_size);
    return nb::borrow(df);
}

namespace {

enum class Call { plain, sql, save };
// The names as interned texts made once (the dispatch runs at every step).
struct Route {
    nb::handle (*type)();
    nb::handle (*operation)();
    Call call;
};

// The order of the tests; the operations are looked up on the instance, so a
// subclass can replace any one of them.
const Route kRoutes[] = {
    {&interned<"SAVE">, &interned<"_step_save">, Call::save},
    {&interned<"JOIN">, &interned<"_step_join">, Call::plain},
    {&interned<"DELETE_COLUMNS">, &interned<"_step_delete_columns">, Call::plain},
    {&interned<"RENAME_COLUMN">, &interned<"_step_rename_column">, Call::plain},
    {&interned<"RENAME_COLUMNS">, &interned<"_step_rename_columns">, Call::plain},
    {&interned<"CHANGE_COLUMN_TYPE">, &interned<"_step_change_column_type">, Call::plain},
    {&interned<"RUN_FILTER">, &interned<"_step_run_filter">, Call::plain},
    {&interned<"RUN_FORMULA">, &interned<"_step_run_formula">, Call::plain},
    {&interned<"ONE_HOT">, &interned<"_step_one_hot">, Call::plain},
    {&interned<"CATEGORICAL_MAP">, &interned<"_step_categorical_map">, Call::plain},
    {&interned<"SPLIT_COLUMN">, &interned<"_step_split_column">, Call::plain},
    {&interned<"HANDLE_MISSING">, &interned<"_step_handle_missing">, Call::plain},
    {&interned<"UPDATE_VALUES">, &interned<"_step_update_values">, Call::plain},
    {&interned<"RUN_CODE">, &interned<"_step_run_code">, Call::plain},
    {&interned<"RUN_SQL">, &interned<"_step_run_sql">, Call::sql},
    {&interned<"SORT">, &interned<"_step_sort">, Call::plain},
    {&interned<"GROUP_BY">, &interned<"_step_group_by">, Call::plain},
    {&interned<"TIME_SAMPLE">, &interned<"_step_time_sample">, Call::plain},
    {&interned<"PREDICT_API">, &interned<"_step_predict_with_api">, Call::plain},
};

}  // namespace

nb::object run_step(nb::handle self, nb::handle df, nb::handle step) {
    nb::object type = step.attr(interned<"step_type">());
    check(!type.is_none());
    check_that([&] { return !truthy(str(type).attr(interned<"startswith">())("NODE_")); },
               "Worker steps need to be run in the child class at the Worker");
    nb::object types = global("StepType");
    // A member of the enumeration itself equals only itself (each member's value
    // is its own name), so identity answers for it; any other value is compared.
    const bool member = type.type().is(types);
    for (const Route& r : kRoutes) {
        nb::object candidate = types.attr(r.type());
        if (member ? !type.is(candidate) : !type.equal(candidate)) continue;
        nb::object operation = self.attr(r.operation());
        switch (r.call) {
        case Call::save: operation(df, step); return nb::borrow(df);
        case Call::sql: return operation("table__4__sql"_a = df, "step"_a = step);
        case Call::plain: return operation(df, step);
        }
    }
    raise_text(PyExc_AttributeError, (Text() << "Unknown step " << type).done());
}

}  // namespace nvx::wrangle
