// Python classes and enumerations defined from C++.
#include "nvx/nvx.hpp"

#include <cctype>

namespace nvx {

// Makes Python classes at run time by calling a metaclass with a name, bases and a namespace, and
// sets the result on a module. Enumerations go through the enum module's own __prepare__ and
// metaclass, and the finished class is then adopted by the ClassBuilder base, so both kinds take
// methods the same way. make_inspectable comes last for a scope: it replaces the functions that
// nanobind has bound there by then with wrappers that carry a qualified name and module.
ClassBuilder::ClassBuilder(nb::handle module, const char* name, nb::tuple bases, nb::handle metaclass,
                           const char* doc) {
    nb::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    // Calling the metaclass, instead of filling in a type object, lets one such as ABCMeta run its
    // own class creation; none given means plain `type`.
    nb::handle meta = metaclass ? metaclass : nb::handle((PyObject*)&PyType_Type);
    cls_ = meta(name, bases, ns);
    cls_.inc_ref();  // kept: C++ code holds plain handles to it
    module.attr(name) = cls_;
}

void ClassBuilder::put(const char* name, nb::handle value) {
    // Goes through the type's setattr, which drops cached lookups of the name; a write into the
    // class's __dict__ would not.
    if (PyObject_SetAttrString(cls_.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

nb::handle ClassBuilder::scope_for(const char* name) const {
    // nanobind would try to chain an overload onto an inherited attribute of
    // the same name; such functions go without a scope instead.
    if (name[0] != '_' && has_attr(cls_, name)) return nb::handle();
    return cls_;
}

nb::object ClassBuilder::wrap(const char* builtin, nb::handle f) { return import_attr("builtins", builtin)(f); }

nb::object ClassBuilder::make_property(nb::handle getter, nb::handle setter) {
    return import_attr("builtins", "property")(getter, setter);
}

// Follows the steps of a class statement by hand. A plain dict would not do for the namespace,
// since the one from __prepare__ records member names as they are assigned.
nb::object EnumBuilder::create(nb::handle module, const char* name, EnumBase base, const std::vector<Member>& members) {
    nb::object enum_mod = import_module("enum");
    nb::object meta = enum_mod.attr("EnumType");
    // str stands before Enum, as enum requires of a mixed-in data type; the members are then str
    // instances and equal their text.
    nb::tuple bases = base == EnumBase::str
                          ? nb::make_tuple(nb::handle((PyObject*)&PyUnicode_Type), enum_mod.attr("Enum"))
                          : nb::make_tuple(enum_mod.attr("Enum"));
    nb::object ns = meta.attr("__prepare__")(name, bases);
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    // The order of assignment is the order in which iterating over the class gives the members. A
    // repeated value makes an alias of the earlier member.
    for (const Member& m : members) ns[m.name] = m.value;
    nb::object cls = meta(name, bases, ns);
    module.attr(name) = cls;
    return cls;
}

static std::vector<EnumBuilder::Member> self_named(std::initializer_list<const char*> names) {
    std::vector<EnumBuilder::Member> out;
    for (const char* n : names) out.push_back({n, nb::str(n)});
    return out;
}

EnumBuilder::EnumBuilder(nb::handle module, const char* name, EnumBase base, const std::vector<Member>& members)
    : ClassBuilder(create(module, name, base, members)) {}

EnumBuilder::EnumBuilder(nb::handle module, const char* name, EnumBase base, std::initializer_list<const char*> names)
    : EnumBuilder(module, name, base, self_named(names)) {}

static nb::object upper_text(nb::handle v) { return nb::str(v).attr(interned<"upper">())(); }

// Compares upper-cased texts in definition order, the first match winning: a member with value
// "Abc" is found by "abc" and "ABC". None is compared as the text "NONE".
nb::object EnumBuilder::from_value(nb::handle cls, nb::handle value) {
    nb::object wanted = upper_text(has_attr(value, "value") ? value.attr("value") : nb::borrow(value));
    for (nb::handle member : cls)
        if (upper_text(member.attr("value")).equal(wanted)) return nb::borrow(member);
    raise_text(PyExc_ValueError, nb::str("{} is not a valid {}").format(value, cls));
}

// member.value: Enum's own `value` returns the member's _value_, read here
// without the two Python frames of its descriptor while the member's class
// reaches that very descriptor (the text form is asked at every step).
nb::object enum_value_in_place(nb::handle member) {
    static PyObject* own_value = nullptr;
    if (!own_value) {
        // Read from Enum's __dict__, since getattr on the class would run the descriptor instead
        // of returning it.
        nb::object enum_dict = import_attr("enum", "Enum").attr("__dict__");
        own_value = nb::object(enum_dict[interned<"value">()]).release().ptr();
    }
    // A class that overrides `value` finds another object here; the null result then tells the
    // caller to read the attribute the usual way.
    if (_PyType_Lookup(Py_TYPE(member.ptr()), interned<"value">().ptr()) == own_value)
        return member.attr(interned<"_value_">());
    return nb::object();
}

EnumBuilder& EnumBuilder::upper_text_form() {
    method("__str__", [](nb::handle self) {
        nb::object value = enum_value_in_place(self);
        return upper_text(value.is_valid() ? value : nb::object(self.attr(interned<"value">())));
    });
    return *this;
}

EnumBuilder& EnumBuilder::from_value_any_case() {
    classmethod("from_value", &EnumBuilder::from_value, "value"_a.none(),
                "Return the member whose value is `value` (or `value.value`, for a member of any enumeration),\n"
                "letter case ignored.\n\n"
                "Raises ValueError when no member matches.");
    return *this;
}

// Takes the same extra reference as the creating constructor, so plain handles stay valid after
// the builder is gone.
ClassBuilder::ClassBuilder(nb::object existing) : cls_(std::move(existing)) { cls_.inc_ref(); }

nb::object ClassBuilder::inspectable(nb::object native_function, First first, const char* name) const {
    nb::object qualname = (Text() << cls_.attr("__qualname__") << "." << name).done();
    return detail::wrap_native(std::move(native_function), static_cast<int>(first), qualname, cls_.attr("__module__"));
}

}  // namespace nvx

#include "nvx/inspectable.hpp"

namespace nvx {

void make_inspectable(nb::handle scope) {
    const bool is_class = PyType_Check(scope.ptr());
    nb::object module_name = scope.attr(is_class ? "__module__" : "__name__");
    auto kind_of = [](nb::handle value) -> std::string {
        nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
        if (!nb::str("nanobind").equal(type.attr("__module__"))) return "";
        return utf8(type.attr("__name__"));
    };
    auto qualified = [&](nb::handle name) -> nb::object {
        if (!is_class) return nb::borrow(name);
        return (Text() << scope.attr("__qualname__") << "." << name).done();
    };
    // A copy, because the setattr calls below change the dictionary, and adding `__signature__`
    // while walking a live view would raise RuntimeError.
    nb::list items = nb::list(scope.attr("__dict__").attr("items")());
    for (nb::handle item : items) {
        nb::handle name = item[0], value = item[1];
        std::string kind = kind_of(value);
        if (kind != "nb_func" && kind != "nb_method") continue;
        std::string text = utf8(name);
        // `__init__` itself stays as bound. The wrapper is made only to read a signature from it,
        // which goes on the class without self: (self, a, b) becomes (a, b).
        if (is_class && text == "__init__") {
            nb::object init = detail::wrap_native(nb::borrow(value), 1, qualified(name), module_name);
            nb::object signature = import_attr("inspect", "signature")(init);
            nb::list rest;
            bool self_param = true;
            for (nb::handle p : nb::list(signature.attr("parameters").attr("values")())) {
                if (!self_param) rest.append(p);
                self_param = false;
            }
            nb::setattr(scope, "__signature__", signature.attr("replace")("parameters"_a = rest));
            continue;
        }
        // Functions that came from another module keep their own identity, and names with a
        // leading underscore stay as bound.
        if (text.starts_with("_") || !module_name.equal(value.attr("__module__"))) continue;
        nb::object f =
            detail::wrap_native(nb::borrow(value), kind == "nb_method" ? 1 : 0, qualified(name), module_name);
        // A Python function stored in a class would receive the instance as its first argument;
        // staticmethod prevents that for functions bound without self.
        if (is_class && kind == "nb_func") f = import_attr("builtins", "staticmethod")(f);
        nb::setattr(scope, name, f);
    }
}

}  // namespace nvx
