// Classes made as a class statement makes them: the namespace first, then one
// call of the metaclass.
#include "nvx/nvx.hpp"
#include "nvx/coroutines.hpp"

#include <cstring>

namespace nvx {

// Builds a Python class from C++ in stages that share one namespace, ns_. The constructor resolves
// the bases and prepares ns_, the member calls write into it, and create() passes it to the
// metaclass and keeps the result in cls_. The order matters: nested_in and the first annotate come
// before members, and members before create or bind. A ClassCell registered through cell() lets
// method bodies reach the finished class, which does not exist yet while they are being defined.
nb::object ClassCell::cls() const {
    PyObject* c = cell_ ? PyCell_GET(cell_) : nullptr;
    if (!c) raise(PyExc_RuntimeError, "super(): empty __class__ cell");
    return nb::borrow(c);
}

// The two-argument super(cls, self) is used because a C++ body has no Python frame from which the
// zero-argument form could read __class__.
nb::object ClassCell::super(nb::handle self) const {
    return nb::handle(reinterpret_cast<PyObject*>(&PySuper_Type))(cls(), self);
}

ClassStatement::ClassStatement(nb::handle module, const char* name, std::initializer_list<nb::handle> bases,
                               const char* doc)
    : module_(nb::borrow(module)), name_(nb::str(name)), qualname_(name_), module_name_(module.attr("__name__")) {
    nb::list given;
    for (nb::handle b : bases) given.append(b);
    nb::object types = import_module("types");
    // A base that is not a class is replaced through its __mro_entries__, so typing.Generic[T]
    // becomes Generic before the metaclass is chosen.
    bases_ = types.attr("resolve_bases")(nb::tuple(given));
    // The metaclass the bases give and its prepared namespace, as the class statement computes them.
    auto [meta, ns, kwds] = unpack<3>(types.attr("prepare_class")(name_, bases_));
    meta_ = meta;
    ns_ = ns;
    kwds_ = kwds;
    // The generic item call is used, here and below, because a metaclass's __prepare__ may return
    // a mapping that is not a plain dict.
    if (PyObject_SetItem(ns_.ptr(), nb::str("__module__").ptr(), module_name_.ptr()) != 0 ||
        PyObject_SetItem(ns_.ptr(), nb::str("__qualname__").ptr(), name_.ptr()) != 0)
        throw nb::python_error();
    // A docstring is dropped under -OO, as the compiler drops it.
    if (doc && docstrings_kept()) doc_ = nb::str(doc);
}

nb::str ClassStatement::qualname(const char* member) const { return (Text() << qualname_ << "." << member).done(); }

ClassStatement& ClassStatement::nested_in(const char* outer) {
    // Each function takes its qualified name from qualname_ when it is made, so a later change
    // would leave earlier members with the old prefix. With outer "Outer" and name "Inner", a
    // member "run" becomes "Outer.Inner.run"; bind still uses plain "Inner".
    if (has_members_) raise(PyExc_SystemError, "class statement: nested_in after members");
    qualname_ = (Text() << outer << "." << name_).done();
    if (PyObject_SetItem(ns_.ptr(), nb::str("__qualname__").ptr(), qualname_.ptr()) != 0) throw nb::python_error();
    return *this;
}

void ClassStatement::place_doc() {
    if (!doc_) return;
    // Emptying doc_ makes later calls do nothing, so put can call this before every member and the
    // docstring is written once, ahead of the first.
    nb::object doc = std::move(doc_);
    doc_ = nb::object();
    if (PyObject_SetItem(ns_.ptr(), nb::str("__doc__").ptr(), doc.ptr()) != 0) throw nb::python_error();
}

void ClassStatement::put(const char* name, nb::handle value) {
    // type.__new__ copies the namespace, so an entry written after creation would not reach the
    // class.
    if (cls_) raise(PyExc_SystemError, "class statement: member added after the class was created");
    place_doc();
    has_members_ = true;
    if (PyObject_SetItem(ns_.ptr(), nb::str(name).ptr(), value.ptr()) != 0) throw nb::python_error();
}

ClassStatement& ClassStatement::annotate(const char* name, const char* text) {
    nb::str key("__annotations__");
    if (!contains(ns_, key)) {
        // Python sets the annotations up before the docstring and every member.
        if (has_members_) raise(PyExc_SystemError, "class statement: annotations after members");
        if (PyObject_SetItem(ns_.ptr(), key.ptr(), nb::dict().ptr()) != 0) throw nb::python_error();
    }
    nb::object annotations = nb::steal(PyObject_GetItem(ns_.ptr(), key.ptr()));
    if (!annotations) throw nb::python_error();
    annotations[name] = nb::str(text);
    return *this;
}

ClassStatement& ClassStatement::attr(const char* name, nb::handle value) {
    put(name, value);
    return *this;
}

nb::object ClassStatement::function(const char* name, const Def& def, const char* doc) const {
    return make_function({name, qualname(name), module_name_, docstrings_kept() ? doc : nullptr}, def);
}

ClassStatement& ClassStatement::def(const char* name, const Def& def, Kind kind) {
    return place(name, function(name, def), kind);
}

ClassStatement& ClassStatement::def(const char* name, const Def& def, Kind kind, const char* doc) {
    return place(name, function(name, def, doc), kind);
}

ClassStatement& ClassStatement::setter(const char* name, const Def& def) {
    // The getter must already be placed under this name, or the lookup fails. The property's
    // setter method returns a new property that keeps the getter, and put stores it over the old
    // one.
    nb::str key(name);
    nb::object prop = nb::steal(PyObject_GetItem(ns_.ptr(), key.ptr()));
    if (!prop) throw nb::python_error();
    put(name, prop.attr("setter")(function(name, def)));
    return *this;
}

ClassStatement& ClassStatement::place(const char* name, nb::handle f, Kind kind) {
    // The decorators are names the class body reads: the module's, else the built-ins.
    auto wrapped = [&](const char* decorator, nb::handle g) { return module_global(module_, decorator)(g); };
    nb::object value;
    switch (kind) {
    case Kind::function:
        // type() makes these of a plain `def` static and class methods.
        if (std::strcmp(name, "__new__") == 0) value = wrapped("staticmethod", f);
        else if (std::strcmp(name, "__init_subclass__") == 0 || std::strcmp(name, "__class_getitem__") == 0)
            value = wrapped("classmethod", f);
        else value = nb::borrow(f);
        break;
    case Kind::static_method: value = wrapped("staticmethod", f); break;
    case Kind::class_method: value = wrapped("classmethod", f); break;
    case Kind::property: value = wrapped("property", f); break;
    case Kind::abstract: value = wrapped("abstractmethod", f); break;
    // abstractmethod is applied first and property outside it, since a property reports itself
    // abstract when its getter is marked so. The module must supply abstractmethod, which is not a
    // built-in.
    case Kind::abstract_property: value = wrapped("property", wrapped("abstractmethod", f)); break;
    }
    put(name, value);
    return *this;
}

ClassStatement& ClassStatement::cell(ClassCell& c) {
    // The cell starts empty and stays so until the metaclass runs; ClassCell::cls raises if it is
    // read before then.
    PyObject* cell = PyCell_New(nullptr);
    if (!cell) throw nb::python_error();
    Py_XSETREF(c.cell_, cell);  // a statement run again (after a failed load) gets a new cell
    // type.__new__ fills the cell with the new class and takes the entry out of the namespace.
    if (PyObject_SetItem(ns_.ptr(), nb::str("__classcell__").ptr(), c.cell_) != 0) throw nb::python_error();
    return *this;
}

nb::object ClassStatement::create() {
    // Repeated calls return the same class, so bind may follow create without running the
    // metaclass twice.
    if (cls_) return cls_;
    // A class without members has not been through put, so its docstring is still waiting here.
    place_doc();
    nb::dict kwds = nb::borrow<nb::dict>(kwds_);
    cls_ = meta_(name_, bases_, ns_, **kwds);
    return cls_;
}

nb::object ClassStatement::bind(nb::handle decorator) {
    nb::object bound = create();
    // The decorator may return something other than the class. The module and the caller get its
    // result, while cls_ keeps the undecorated class.
    if (decorator) bound = decorator(bound);
    if (PyObject_SetAttr(module_.ptr(), name_.ptr(), bound.ptr()) != 0) throw nb::python_error();
    return bound;
}

void refuse_facade_instance(nb::handle self) {
    // The name comes from the instance's own type, so a subclass is reported under its own name.
    nb::object name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
    raise_text(PyExc_SystemError,
               (Text() << name << " class cannot be instantiated. Please call methods directly, e.g. " << name
                       << ".some_method()")
                   .done());
}

NVX_DEF(facade_init, "", (self)) { refuse_facade_instance(self); }

}  // namespace nvx
