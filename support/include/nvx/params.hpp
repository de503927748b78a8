// A function's parameters written once, beside its body. Included by nvx.hpp.
//
//     NVX_DEF(kill_processes, "OPResult",
//             (self), (node, "CloudMachine"), (process_id_list, "List[int]"), (kill_async, "bool", true)) {
//         ... self, node, process_id_list and kill_async are nb::object locals, which the body may
//         rebind as a Python function rebinds its parameters ...
//     }
//
// Each parameter is `(name)`, `(name, "annotation")` or `(name, "annotation", default)`; "" declares no
// type. A default is computed when the class statement (or make_function) runs, as a `def` computes it:
// true/false, a number, a text, nvx::none, or any expression giving a Python object (`global("Log")`).
// A Python name that is a C++ keyword takes a trailing "_" in C++: `(new_, "str")` is `new`.
// `(args, "", nvx::star)` collects further positional values (a tuple), `(kwargs, "", nvx::star_star)`
// further keywords (a dict). The second argument is the return annotation ("" for none).
//
// The names exist once, as the body's parameters, so a body cannot read a parameter the declaration lacks
// nor read one by a wrong position. The function registers itself in its module under its C++ name, which
// the class statement places, from any of the module's files, in the class's order:
//     c.def("kill_processes");                  // or c.def("_kill", "kill_processes"_def) under another name
// The C++ function itself is `<name>_body`, for C++ callers (a header declares it for another file).
//
// Generators, coroutines and asynchronous generators (nvx/coroutines.hpp): NVX_GENERATOR,
// NVX_COROUTINE, NVX_ASYNC_GENERATOR, the same form; their parameters are nb::handle, borrowed from the
// frame object that keeps the arguments. A small body called per row that only reads its parameters may
// take them borrowed as well, from the call: NVX_DEF_BORROWED, NVX_DEF_TEMPLATE_BORROWED.
// A body that is a template (one body for several functions) puts its template head and arguments first:
//     NVX_DEF_TEMPLATE((bool Upper), (Upper), case_row, "str", (text, "str")) { ... }
//     ... .rowwise(case_row<true>) ...
#pragma once

#include <tuple>

namespace NVX_NAMESPACE {

struct StarTag {};
struct StarStarTag {};
struct NoneTag {};
inline constexpr StarTag star{};
inline constexpr StarStarTag star_star{};
inline constexpr NoneTag none_value{};

namespace detail {

enum class ArgKind { value, rest, keywords };

template <ArgKind K>
struct ParamOf : Param {
    static constexpr ArgKind kind = K;
};
using ValueParam = ParamOf<ArgKind::value>;

// A parameter's Python name: its C++ name, less one trailing "_" (the form for
// Python names that are C++ keywords: `(new_, "str")` is the parameter `new`).
template <size_t N>
struct CppName {
    char text[N]{};
    constexpr CppName(const char (&given)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = given[i];
    }
};
template <CppName Given>
inline constexpr auto python_name_of = [] {
    std::array<char, sizeof(Given.text)> out{};
    size_t n = sizeof(Given.text) - 1;
    if (n > 1 && Given.text[n - 1] == '_') --n;
    for (size_t i = 0; i < n; ++i) out[i] = Given.text[i];
    return out;
}();

inline const char* declared_type(const char* type) { return type && *type ? type : nullptr; }
inline ValueParam param(const char* name, const char* type = nullptr) {
    return {{name, nb::object(), false, false, declared_type(type)}};
}
inline ValueParam param(const char* name, const char* type, nb::handle value) {
    return {{name, nb::borrow(value), false, false, declared_type(type)}};
}
inline ValueParam param(const char* name, const char* type, bool value) {
    return param(name, type, nb::handle(value ? Py_True : Py_False));
}
template <std::integral I>
    requires(!std::same_as<I, bool>)
ValueParam param(const char* name, const char* type, I value) {
    return param(name, type, nb::int_(static_cast<long long>(value)));
}
inline ValueParam param(const char* name, const char* type, double value) {
    return param(name, type, nb::float_(value));
}
inline ValueParam param(const char* name, const char* type, const char* value) {
    return param(name, type, nb::str(value));
}
inline ValueParam param(const char* name, const char* type, NoneTag) { return param(name, type, nb::none()); }
inline ParamOf<ArgKind::rest> param(const char* name, const char* type, StarTag) {
    return {{name, nb::object(), true, false, declared_type(type)}};
}
inline ParamOf<ArgKind::keywords> param(const char* name, const char* type, StarStarTag) {
    return {{name, nb::object(), false, true, declared_type(type)}};
}

// Where each parameter's value sits in a call's Args: the values in order, then `*args`, `**kwargs`.
template <ArgKind... K>
constexpr std::array<size_t, sizeof...(K)> value_positions() {
    std::array<size_t, sizeof...(K)> out{};
    constexpr ArgKind kinds[] = {K..., ArgKind::value};
    size_t next = 0;
    for (size_t i = 0; i < sizeof...(K); ++i) out[i] = kinds[i] == ArgKind::value ? next++ : 0;
    return out;
}

// A parameter's value: its place among the values, or what `*args` / `**kwargs` hold (made by the call).
template <ArgKind K>
nb::object take(const Args& a, size_t position) {
    if constexpr (K == ArgKind::value) return nb::borrow(a.value(position));
    else if constexpr (K == ArgKind::rest) return a.rest_tuple();
    else return a.keywords();
}

template <auto Body, ArgKind... K, size_t... I>
nb::object call_body(const Args& a, std::index_sequence<I...>) {
    [[maybe_unused]] constexpr auto positions = value_positions<K...>();
    // Braces: the values are taken in order.
    [[maybe_unused]] std::array<nb::object, sizeof...(K)> values{take<K>(a, positions[I])...};
    return Body(std::move(values[I])...);
}
template <auto Body, ArgKind... K>
nb::object plain_call(const Args& a) {
    return call_body<Body, K...>(a, std::index_sequence_for<decltype(K)...>{});
}

// A value as the body's parameter takes it: a body of borrowed parameters (NVX_DEF_BORROWED) reads the
// caller's reference, which the call keeps for its length; any other gets a reference of its own.
template <class F>
struct BodyOf;
template <class R, class... P>
struct BodyOf<R (*)(P...)> {
    using params = std::tuple<P...>;
};
template <auto Body, size_t I>
using param_of = std::tuple_element_t<I, typename BodyOf<decltype(Body)>::params>;
template <class P>
P passed(PyObject* value) {
    if constexpr (std::is_same_v<P, nb::handle>) return nb::handle(value);
    else return nb::borrow(value);
}

// A call leaving out trailing parameters: they take their defaults, as the binding fills them (held
// here, so that a borrowing body's default outlives the call); a required one left out, too many values
// or keywords go to the binding.
template <auto Body, size_t... I>
[[gnu::noinline]] PyObject* by_position_filled(PyObject* function, PyObject* const* args, size_t nargsf,
                                               PyObject* kwnames) {
    constexpr Py_ssize_t count = sizeof...(I);
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if constexpr (count > 0) {
        if (!kwnames && given < count) {
            PyObject* values[count];
            for (Py_ssize_t i = 0; i < count; ++i) {
                values[i] = i < given ? args[i] : default_at(function, i);
                // A required parameter left out: the binding's TypeError.
                if (!values[i]) return bound_call(function, args, nargsf, kwnames);
            }
            try {
                std::array<nb::object, count> held{nb::borrow(values[I])...};
                return Body(std::move(held[I])...).release().ptr();
            } catch (...) {
                set_error_from_cpp(PyExc_SystemError);
                return nullptr;
            }
        }
    }
    return bound_call(function, args, nargsf, kwnames);
}

// A call giving the N parameters by position and nothing more enters the body here, from the
// interpreter's vectorcall, with the arguments as they lie in the call; any other call goes on above.
template <auto Body, size_t... I>
PyObject* by_position(PyObject* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (kwnames || PyVectorcall_NARGS(nargsf) != sizeof...(I)) [[unlikely]]
        return by_position_filled<Body, I...>(function, args, nargsf, kwnames);
    try {
        return Body(passed<param_of<Body, I>>(args[I])...).release().ptr();
    } catch (...) {
        set_error_from_cpp(PyExc_SystemError);
        return nullptr;
    }
}
template <auto Body, size_t... I>
constexpr vectorcallfunc by_position_entry(std::index_sequence<I...>) {
    return &by_position<Body, I...>;
}

// A body of N values and `*args`: a call without keywords giving at least the N values enters it here, the
// further values made the tuple `*args` holds; any other call is bound.
template <auto Body, size_t... I>
PyObject* by_position_rest(PyObject* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    constexpr Py_ssize_t count = sizeof...(I);
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (kwnames || given < count) [[unlikely]]
        return bound_call(function, args, nargsf, kwnames);
    try {
        nb::object rest = checked(PyTuple_New(given - count));
        for (Py_ssize_t i = count; i < given; ++i) PyTuple_SET_ITEM(rest.ptr(), i - count, Py_NewRef(args[i]));
        return Body(passed<param_of<Body, I>>(args[I])..., std::move(rest)).release().ptr();
    } catch (...) {
        set_error_from_cpp(PyExc_SystemError);
        return nullptr;
    }
}
template <auto Body, size_t... I>
constexpr vectorcallfunc by_position_rest_entry(std::index_sequence<I...>) {
    return &by_position_rest<Body, I...>;
}

// Values only, then one `*args` last (no `**kwargs`).
template <ArgKind... K>
constexpr bool values_then_rest() {
    constexpr ArgKind kinds[] = {K..., ArgKind::value};
    constexpr size_t n = sizeof...(K);
    if (n == 0 || kinds[n - 1] != ArgKind::rest) return false;
    for (size_t i = 0; i + 1 < n; ++i)
        if (kinds[i] != ArgKind::value) return false;
    return true;
}

// The bodies of nvx/coroutines.hpp get a Call, whose values the frame object keeps.
template <ArgKind K, class C>
nb::handle take_kept(const C& c, size_t position) {
    if constexpr (K == ArgKind::value) return c.value(position);
    else if constexpr (K == ArgKind::rest) return c.rest();
    else return c.keywords();
}
template <class R, auto Body, ArgKind... K, class C, size_t... I>
R flow_body(C c, std::index_sequence<I...>) {
    [[maybe_unused]] constexpr auto positions = value_positions<K...>();
    return Body(take_kept<K>(c, positions[I])...);
}
template <class C, class R, auto Body, ArgKind... K>
R flow_call(C c) {
    return flow_body<R, Body, K...>(c, std::index_sequence_for<decltype(K)...>{});
}

template <class R, auto Body, ArgKind... K>
constexpr Def make_def(void (*params)(std::vector<Param>&), const char* returns, const char* file, int line) {
    Def d{params, returns};
    d.file = file;
    d.line = line;
    if constexpr (std::is_same_v<R, nb::object>) {
        d.body = &plain_call<Body, K...>;
        if constexpr (((K == ArgKind::value) && ...)) {
            d.by_position = by_position_entry<Body>(std::make_index_sequence<sizeof...(K)>());
            d.by_position_body = d.body;
        } else if constexpr (values_then_rest<K...>()) {
            d.by_position = by_position_rest_entry<Body>(std::make_index_sequence<sizeof...(K) - 1>());
            d.by_position_body = d.body;
        }
    } else if constexpr (std::is_same_v<R, Generator>) d.generator = &flow_call<Call, R, Body, K...>;
    else if constexpr (std::is_same_v<R, Coroutine>) d.coroutine = &flow_call<Call, R, Body, K...>;
    else d.async_generator = &flow_call<Call, R, Body, K...>;
    return d;
}

}  // namespace detail
}  // namespace NVX_NAMESPACE

// One call per parameter of the list, separated by commas.
#define NVX_PP_PARENS ()
#define NVX_PP_EXPAND(...) NVX_PP_EXPAND3(NVX_PP_EXPAND3(NVX_PP_EXPAND3(NVX_PP_EXPAND3(__VA_ARGS__))))
#define NVX_PP_EXPAND3(...) NVX_PP_EXPAND2(NVX_PP_EXPAND2(NVX_PP_EXPAND2(NVX_PP_EXPAND2(__VA_ARGS__))))
#define NVX_PP_EXPAND2(...) NVX_PP_EXPAND1(NVX_PP_EXPAND1(NVX_PP_EXPAND1(NVX_PP_EXPAND1(__VA_ARGS__))))
#define NVX_PP_EXPAND1(...) __VA_ARGS__
#define NVX_PP_EACH(macro, ...) __VA_OPT__(NVX_PP_EXPAND(NVX_PP_EACH_STEP(macro, __VA_ARGS__)))
#define NVX_PP_EACH_STEP(macro, first, ...)                                                                            \
    macro first __VA_OPT__(, NVX_PP_EACH_AGAIN NVX_PP_PARENS(macro, __VA_ARGS__))
#define NVX_PP_EACH_AGAIN() NVX_PP_EACH_STEP
#define NVX_PP_STRIP(...) __VA_ARGS__

// The pieces one parameter `(name, "annotation", default)` gives.
#define NVX_PARAM_LOCAL(name, ...) [[maybe_unused]] ::nanobind::object name
// A generator's or coroutine's arguments are kept (and shown to the collector) by its frame object, so its
// body borrows them: an owning copy in the C++ coroutine frame would hide a reference cycle from the collector.
#define NVX_PARAM_BORROWED(name, ...) [[maybe_unused]] ::nanobind::handle name
#define NVX_PARAM_SPEC(name, ...)                                                                                      \
    ::nvx::detail::param(::nvx::detail::python_name_of<#name>.data() __VA_OPT__(, ) __VA_ARGS__)
#define NVX_PARAM_KIND(name, ...) decltype(::nvx::detail::param(#name __VA_OPT__(, ) __VA_ARGS__))::kind

#define NVX_DEF_AS(R, LOCAL, template_head, template_args, name, returns, ...)                                         \
    template_head R name##_body(NVX_PP_EACH(LOCAL, __VA_ARGS__));                                                      \
    template_head constinit const ::nvx::Def name =                                                                    \
        ::nvx::detail::make_def<R,                                                                                     \
                                &name##_body template_args __VA_OPT__(, ) NVX_PP_EACH(NVX_PARAM_KIND, __VA_ARGS__)>(   \
            [](std::vector<::nvx::Param>& out) { out = {NVX_PP_EACH(NVX_PARAM_SPEC, __VA_ARGS__)}; }, returns,         \
            __FILE_NAME__, __LINE__);                                                                                  \
    template_head R name##_body(NVX_PP_EACH(LOCAL, __VA_ARGS__))

// The Def, registered under its C++ name in the module's list (nvx.hpp: detail::DefEntry), where the class
// statement takes it by that name.
#define NVX_REGISTERED(name)                                                                                           \
    extern const ::nvx::Def name;                                                                                      \
    static ::nvx::detail::DefEntry nvx_registered_##name{#name, name};
#define NVX_DEF(name, returns, ...)                                                                                    \
    NVX_REGISTERED(name)                                                                                               \
    NVX_DEF_AS(::nanobind::object, NVX_PARAM_LOCAL, , , name, returns, __VA_ARGS__)
#define NVX_GENERATOR(name, returns, ...)                                                                              \
    NVX_REGISTERED(name)                                                                                               \
    NVX_DEF_AS(::nvx::Generator, NVX_PARAM_BORROWED, , , name, returns, __VA_ARGS__)
#define NVX_COROUTINE(name, returns, ...)                                                                              \
    NVX_REGISTERED(name)                                                                                               \
    NVX_DEF_AS(::nvx::Coroutine, NVX_PARAM_BORROWED, , , name, returns, __VA_ARGS__)
#define NVX_ASYNC_GENERATOR(name, returns, ...)                                                                        \
    NVX_REGISTERED(name)                                                                                               \
    NVX_DEF_AS(::nvx::AsyncGenerator, NVX_PARAM_BORROWED, , , name, returns, __VA_ARGS__)
// One body for several functions; used in its own file, where its instances are placed by reference (not
// registered: a template has no one name).
#define NVX_DEF_TEMPLATE(head, args, name, returns, ...)                                                               \
    NVX_DEF_AS(::nanobind::object, NVX_PARAM_LOCAL, template <NVX_PP_STRIP head>, <NVX_PP_STRIP args>, name, returns,  \
               __VA_ARGS__)
// A body that only reads its parameters (rebinds none) may take them as nb::handle, borrowed from the
// call, which keeps them for its length: a call by position then takes no reference per value. For the
// small bodies called once per row.
#define NVX_DEF_BORROWED(name, returns, ...)                                                                           \
    NVX_REGISTERED(name)                                                                                               \
    NVX_DEF_AS(::nanobind::object, NVX_PARAM_BORROWED, , , name, returns, __VA_ARGS__)
#define NVX_DEF_TEMPLATE_BORROWED(head, args, name, returns, ...)                                                      \
    NVX_DEF_AS(::nanobind::object, NVX_PARAM_BORROWED, template <NVX_PP_STRIP head>, <NVX_PP_STRIP args>, name,        \
               returns, __VA_ARGS__)
