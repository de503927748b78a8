// The support layer: the one way, for the whole package, of giving C++ code
// the Python semantics that callers rely on. Every module includes this header
// and nothing else from support/. See ARCHITECTURE.md for examples.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/optional.h>

#include "nvx/py_compat.hpp"

#include <array>
#include <chrono>
#include <concepts>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// nanobind's namespace is hidden; the shared library's interface is exported
// explicitly so that every module links to the one copy.
#define NVX_NAMESPACE nvx __attribute__((visibility("default")))

namespace NVX_NAMESPACE {
namespace nb = nanobind;
using namespace nb::literals;

// ---------------------------------------------------------------------------
// Imports and attribute access done at call time ("when first needed").
// ---------------------------------------------------------------------------

// import_module("logging.config") — the module object, imported now if needed.
// Every import from C++ goes through these: they use the import machinery
// itself, never the calling frame's __import__ (its built-ins may be empty),
// and read sys.modules at each call, so a module replaced there is the one used.
nb::object import_module(const char* name);
// import_attr("norvanecore.util", "NVXDateUtil") — looked up at every call.
nb::object import_attr(const char* module, const char* attr);
// The major version a module's __version__ text starts with ("3.1.2": 3), the
// module imported when needed: for code that follows what a library's major
// release changed (pandas 3).
int major_version(const char* module);
// A package module by its short name: package_module("log_hub").
nb::object package_module(const char* short_name);
// `from <from> import a, b` in a module body: binds each name in `module`, and
// fails as Python's from-import does (ImportError) when a name is missing.
void from_import(nb::handle module, const char* from, std::initializer_list<const char*> names);
// A module's global name looked up at call time, as a Python function of that
// module reads it: its globals, then the builtins; NameError when neither has it.
// A module reads its own names with global() (below, given by NVX_MODULE).
nb::object module_global(nb::handle module, const char* name);
// sys.modules[name] when it is loaded, else nothing (a null object; also for the
// None that blocks its import): no value of
// its types can exist before it is, so a type test needs no import. The name as a
// Python text suits a hot path (an interned key made once).
nb::object loaded_module(const char* name);
nb::object loaded_module(nb::handle name);

// getattr(o, name, default) as Python runs it: only AttributeError gives the
// default; any other failure of the look-up (a property that raises) reaches the
// caller. (nanobind's nb::getattr(o, name, default) and nb::hasattr swallow every error.)
// The name as a Python text suits a hot path (an interned key made once).
nb::object getattr_or(nb::handle o, const char* name, nb::handle fallback);
nb::object getattr_or(nb::handle o, nb::handle name, nb::handle fallback);
// hasattr(o, name): false on AttributeError only, as Python's hasattr.
bool has_attr(nb::handle o, const char* name);
bool has_attr(nb::handle o, nb::handle name);

// A text usable as a template argument: interned<"dtype">, math_row<"acos">.
template <size_t N>
struct Lit {
    char s[N];
    constexpr Lit(const char (&v)[N]) {
        for (size_t i = 0; i < N; ++i) s[i] = v[i];
    }
};

// The C double of a number, as float(x) takes it from a number (its __float__,
// else __index__); TypeError for anything else, OverflowError for a huge int.
double float_value(nb::handle number);

// Texts. Paths, environment values, messages and users' values are Python texts
// end to end: they may hold lone surrogates (bytes that are not UTF-8, as `os`
// gives them), which have no UTF-8 form. Build and pass them with str(), text()
// and Text; take utf8() only for text that C++ itself must read (names, numbers).

// str(o) as Python gives it, a Python text.
nb::str str(nb::handle o);
// format(o, ""): the form an f-string gives a value.
nb::str formatted(nb::handle o);
// A Python str from UTF-8 text.
inline nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }
// A Python text put together from pieces, so any text survives unchanged:
// (Text() << "Saved " << path << " in " << seconds).done()
class Text {
public:
    Text& operator<<(const char* s) {
        parts_.append(nb::str(s));
        return *this;
    }
    Text& operator<<(std::string_view s) {
        parts_.append(text(s));
        return *this;
    }
    Text& operator<<(const std::string& s) {
        parts_.append(text(s));
        return *this;
    }
    Text& operator<<(nb::handle s) {
        parts_.append(str(s));
        return *this;
    }
    nb::str done() const { return nb::str(nb::str("").attr("join")(parts_)); }

private:
    nb::list parts_;
};
// str(o) as UTF-8, for C++ that must read the characters; UnicodeEncodeError
// when the text holds a lone surrogate.
std::string utf8(nb::handle o);
// repr(o) as UTF-8.
std::string utf8_repr(nb::handle o);
// type(o).__name__
std::string class_name(nb::handle o);
// True when o is a non-empty str (the "given and non-empty text" test).
bool is_nonempty_text(nb::handle o);
// Python truthiness (o is None counts as false).
bool truthy(nb::handle o);
// `key in container`, for any container.
bool contains(nb::handle container, nb::handle key);
inline bool contains(nb::handle container, const char* key) { return contains(container, nb::str(key)); }
// `a == b` as Python's `if a == b:` reads it: the comparison is made (no
// identity shortcut, so a NaN equals nothing) and its result's truth taken.
// (nanobind's a.equal(b) is the container form, where identity counts.)
bool equals(nb::handle a, nb::handle b);
// `a > b` and `a < b` as `if a > b:` reads them: the comparison's result's truth
// (TypeError for values that do not compare).
bool greater(nb::handle a, nb::handle b);
bool less(nb::handle a, nb::handle b);
// The new reference a C API call returned, as an object; NULL raises the
// Python error the call set (checked(PyNumber_Add(a, b))). Inline: the
// row-wise formulas make their result through it at every call.
inline nb::object checked(PyObject* new_reference) {
    if (!new_reference) throw nb::python_error();
    return nb::steal(new_reference);
}

// A name as an interned text made once: o.attr(interned<"dtype">()) looks the
// attribute up without making a new text and hashing it at every call (and an
// interned name is what the type's attribute cache keys on). For hot paths.
template <Lit Name>
nb::handle interned() {
    static PyObject* const key = checked(PyUnicode_InternFromString(Name.s)).release().ptr();
    return key;
}

// isinstance(o, cls): derived classes and a class's own __instancecheck__ count.
bool is_instance(nb::handle o, nb::handle cls);
// Runs pending signal handlers; the exception one raises (Ctrl-C's
// KeyboardInterrupt) leaves as a Python error: the check of long loops.
void check_signals();
// The check of a C++ loop whose trip count comes from data (items of a JSON
// value, bytes of a text, copies of a repetition): tick() costs a counter, and
// every `every` steps the pending handlers run, so Ctrl-C arrives within
// milliseconds while the loop's speed stays. tick(n) counts a run of n steps.
// Call it holding the GIL (handlers run in the main thread only).
//     nvx::SignalCheck signals;
//     for (...) { signals.tick(); ... }
class SignalCheck {
public:
    static constexpr size_t default_every = size_t(1) << 16;
    SignalCheck() = default;
    explicit SignalCheck(size_t every) : every_(every) {}
    void tick(size_t steps = 1) {
        count_ += steps;
        if (count_ >= every_) {
            count_ = 0;
            check_signals();
        }
    }

private:
    size_t count_ = 0;
    size_t every_ = default_every;
};

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------

// Raise a Python exception of the given type with a message (no message: type()).
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] void raise(nb::handle type, std::string_view message);
// The message as a Python text, for messages that hold the caller's values
// unchanged (a text with a lone surrogate has no UTF-8 form).
[[noreturn]] void raise_text(PyObject* type, nb::handle message);
[[noreturn]] void raise_bare(PyObject* type);
// raise type(message) from cause, as written inside the handler of cause (its context too); the second
// form keeps a Python text message as it is.
[[noreturn]] void raise_from(PyObject* type, std::string_view message, nb::handle cause);
[[noreturn]] void raise_from(PyObject* type, nb::handle message, nb::handle cause);

// True when the error is an ordinary failure (an instance of Exception), i.e.
// neither an interrupt nor an exit request. "Every failure" means these.
bool is_ordinary(const nb::python_error& e);
// Rethrow e unless it is an ordinary failure: `catch (nb::python_error& e) { rethrow_unless_ordinary(e); ... }`
void rethrow_unless_ordinary(nb::python_error& e);
// body(), or `fallback` when body fails with an ordinary error (interrupts and
// exit requests go on): the one form of "try it, else a default".
//     return nvx::or_else<nb::object>(nb::none(), [&] { return read_port(self); });
template <class T, class F>
T or_else(T fallback, F&& body) {
    try {
        return body();
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        return fallback;
    }
}
// body(), or handler(e) when body fails with an ordinary error: for fallbacks
// that report the failure first (handler returns what body would, or nothing).
//     nvx::or_else_with([&] { stop(session); },
//                       [&](nb::python_error& e) { log.warning("...", exc_info(e)); });
template <class F, class H>
auto or_else_with(F&& body, H&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        return handler(e);
    }
}
// After a C API call that failed: true when its error is of `type` (it is
// cleared), false otherwise (it stays set, for `throw nb::python_error()`). The
// form of "this failure means something" in C code, where a throw per item
// would cost too much; elsewhere catch nb::python_error and e.matches(type).
//     if (!PyLong_AsLongLong...) { if (!nvx::clear_error_if(PyExc_OverflowError)) throw nb::python_error(); ... }
bool clear_error_if(PyObject* type);
// The exception being handled on this thread (sys.exception()), or None.
nb::object handled_exception();
// traceback.format_exception(exc) joined, for an explicit exception object.
nb::str format_exception(nb::handle exc);
// traceback.format_exc(): the exception being handled, or "NoneType: None\n".
nb::str format_handled();

// While alive, makes a caught exception the "exception being handled", so that
// sys.exc_info(), traceback.format_exc() and logging's exc_info=True see it.
class Handling {
public:
    explicit Handling(nb::python_error& e);
    explicit Handling(nb::handle exc);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

// The Python error for the C++ exception being handled, for code that hands
// errors to Python itself (call it in a `catch (...)`): a Python error is
// restored; a failed conversion (nb::cast_error, std::bad_cast) is a TypeError,
// as Python raises for a value of the wrong type, never the C++ text; lack of
// memory is MemoryError; any other exception is `other` with its message.
// Functions bound through nanobind get the same through a translator.
void set_error_from_cpp(PyObject* other);

// The Python exception a caught C++ exception stands for (a converted one for
// exceptions that are not Python errors).
nb::object exception_of(std::exception_ptr failure);

// `with manager as value:`, __enter__ and __exit__ looked up on the manager's
// type as the statement does; the exit runs on every way out and may suppress
// the block's failure. `With::run(manager, body)` runs body() as the block;
// where the block is no single C++ call (a generator body yielding inside it):
//     nvx::With response(requests.attr("post")(url, "stream"_a = true));
//     nb::object r = response.enter();
//     std::exception_ptr failure;
//     try { ... } catch (...) { failure = std::current_exception(); }
//     response.finish(response.exit(failure), failure);  // rethrows unless __exit__ suppressed it
// nvx::AsyncWith (nvx/coroutines.hpp) is the same for `async with`.
class With {
public:
    explicit With(nb::handle manager);
    nb::object enter() const;                           // type(m).__enter__(m)
    nb::object exit(std::exception_ptr failure) const;  // __exit__(type, value, traceback), or three Nones
    // Rethrows failure unless the exit's result is true.
    static void finish(nb::handle exit_result, std::exception_ptr failure);
    template <class F>
    static void run(nb::handle manager, F&& body) {
        With context(manager);
        context.enter();
        std::exception_ptr failure;
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
        finish(context.exit(failure), failure);
    }

private:
    nb::object manager_;
    nb::object exit_;
};

namespace detail {
// exit(manager, type, value, traceback) for the failure, or with three Nones
// without one: what `with` and `async with` hand their exit.
nb::object call_exit(nb::handle exit, nb::handle manager, std::exception_ptr failure);
}  // namespace detail

// ---------------------------------------------------------------------------
// Unpacking the result of a Python call
// ---------------------------------------------------------------------------

// `a, b = value` as Python runs it: any iterable of exactly N items; otherwise
// ValueError "not enough values to unpack (expected 2, got 1)" or "too many
// values to unpack (expected 2)", or TypeError "cannot unpack non-iterable int
// object". Every result a caller can override (a subclass's method, a patched
// function, __setstate__ input) is read this way, never by nb::tuple indexing
// (no bounds check) or nb::cast (std::bad_cast):
//     auto [credentials, host, port] = nvx::unpack<3>(self.attr("_get_proxy_setup")());
void unpack_into(nb::handle value, nb::object* out, size_t count);
template <size_t N>
std::array<nb::object, N> unpack(nb::handle value) {
    std::array<nb::object, N> out;
    unpack_into(value, out.data(), N);
    return out;
}

// ---------------------------------------------------------------------------
// Walking a list or dict while Python code runs
// ---------------------------------------------------------------------------

// Python code run inside a C++ loop (a caller's __eq__, __hash__ or __str__, a
// callback, a logger, an import) may change the container being walked: the
// borrowed key and value of a dict walk (PyDict_Next, nanobind's dict iterator)
// and a list's slots then dangle, and nanobind's list and tuple accessors check
// no bounds. Such a loop walks a snapshot holding its items (items_of for a
// mapping, nb::list(iterable) for a list or set: a new list), re-reads the
// length before every index into a list it shares, and writes into one only
// through list_set:
//     for (const auto& [scheme, address] : nvx::items_of(proxies)) shown[scheme] = masked(address);
// The (key, value) pairs of a mapping as they are now, each held: a dict's own
// entries, any other mapping's items() (ValueError unless each is a pair).
std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle mapping);
// What Python code gave where C++ then reads items by position (a tolist(), a
// column's values, a hook's result): a new list of its items that only the
// caller holds, so neither the result's type (a tuple, any iterable) nor code
// run later (a shared list emptied) changes what the index reads; ValueError
// "<what>: expected 3 values, got 2" when it holds another number than
// `length` (-1: any number), where one container's length bounds the reading
// of another.
nb::list held_items(nb::handle values, Py_ssize_t length = -1, const char* what = "values");
// `list[index] = value` as Python runs it: IndexError "list assignment index out
// of range" when the list has become shorter meanwhile.
void list_set(nb::handle list, Py_ssize_t index, nb::handle value);

// ---------------------------------------------------------------------------
// Assertions that follow `python -O`.
// ---------------------------------------------------------------------------

bool assertions_enabled();  // sys.flags.optimize == 0
bool docstrings_kept();     // sys.flags.optimize < 2: -OO drops docstrings, as the compiler does
inline void check(bool cond) {
    if (!cond && assertions_enabled()) raise_bare(PyExc_AssertionError);
}
void check(bool cond, std::string_view message);
// `assert <expr>` whose expression asks Python anything (a call, an attribute,
// a truth value): under -O an assert evaluates nothing, so cond() runs only
// when assertions are on. cond returns a C++ bool, never a handle (whose own
// bool conversion would test the pointer):
//     nvx::check_that([&] { return truthy(os_path("exists")(path)); });
template <class F>
    requires std::same_as<std::invoke_result_t<F&>, bool>
void check_that(F&& cond) {
    if (assertions_enabled() && !cond()) raise_bare(PyExc_AssertionError);
}
template <class F>
    requires std::same_as<std::invoke_result_t<F&>, bool>
void check_that(F&& cond, std::string_view message) {
    if (assertions_enabled() && !cond()) raise(PyExc_AssertionError, message);
}
// A message made of the caller's values is built only when the check fails, as
// an assert statement evaluates its message:
//     nvx::check_that([&] { return exists(dir); }, [&] { return (Text() << "No folder: " << dir).done(); });
template <class F, class M>
    requires std::same_as<std::invoke_result_t<F&>, bool> && std::invocable<M&>
void check_that(F&& cond, M&& message) {
    if (assertions_enabled() && !cond()) raise_text(PyExc_AssertionError, message());
}
// Checks that hold under `-O` too: what they guard must never pass as a success.
inline void require(bool cond) {
    if (!cond) raise_bare(PyExc_AssertionError);
}
inline void require(bool cond, std::string_view message) {
    if (!cond) raise(PyExc_AssertionError, message);
}
inline void require(bool cond, nb::handle message) {
    if (!cond) raise_text(PyExc_AssertionError, message);
}

// ---------------------------------------------------------------------------
// Standard streams and the environment, looked up at call time.
// ---------------------------------------------------------------------------

enum class Stream { out, err };
// print(*values, file=sys.stdout|sys.stderr), Python's own print rules.
void print(Stream s, std::initializer_list<nb::handle> values);
inline void print_line(Stream s, std::string_view line) { print(s, {text(line)}); }
// A line holding values as they are (paths, users' texts): print_line(s, (Text() << ...).done()).
inline void print_line(Stream s, nb::handle line) { print(s, {line}); }

// os.environ access, so Python code and child processes stay in step. Values
// are Python texts exactly as os.environ holds them: bytes that are not UTF-8
// stay surrogate escapes (take utf8() of one only where C++ must read it).
std::optional<nb::str> getenv(const char* name);  // nothing when absent
bool has_env(const char* name);
void setenv(const char* name, nb::handle value);  // value: a str
void unsetenv(const char* name);

// Whole text files through Python's open() (the platform's default encoding),
// so decoding errors and OSError reach callers exactly as Python raises them.
// The contents are Python texts, as open() reads and writes them; errors is
// open()'s: "surrogateescape" keeps bytes that do not decode, as os does.
nb::str read_text(nb::handle path, const char* errors = "strict");
void write_text(nb::handle path, nb::handle content);
// os.path helpers used everywhere.
nb::object path_join(std::initializer_list<nb::handle> parts);
bool path_exists(nb::handle path);
nb::object home_dir();  // os.path.expanduser("~"), read at call time

// ---------------------------------------------------------------------------
// Functions with Python's argument binding and surface.
// ---------------------------------------------------------------------------

// The values of one call, bound to the function's parameters in their order
// (defaults filled in), and the values collected by a `*args` parameter.
class Args {
public:
    Args(PyObject* const* values, size_t count, PyObject* const* rest, size_t rest_count, PyObject* keywords = nullptr)
        : values_(values), count_(count), rest_(rest), rest_count_(rest_count), keywords_(keywords) {}
    // The value of the i-th parameter that is no `*args` or `**kwargs` (i < size()).
    nb::handle value(size_t i) const { return values_[i]; }
    PyObject* raw(size_t i) const { return values_[i]; }
    size_t size() const { return count_; }
    size_t rest_size() const { return rest_count_; }
    nb::handle rest(size_t i) const { return rest_[i]; }
    nb::tuple rest_tuple() const;  // what `*args` would hold
    nb::dict keywords() const;     // what `**kwargs` would hold (a new dict)

private:
    PyObject* const* values_;
    size_t count_;
    PyObject* const* rest_;
    size_t rest_count_;
    PyObject* keywords_;  // the other keywords given, or null
};

using Body = nb::object (*)(const Args&);

// One parameter: required, with a default (any value, computed once when the
// function is made, as a `def` computes it), or the one that collects any
// number of further values given by position.
struct Param {
    const char* name;
    nb::object default_value;  // null: required
    bool collects = false;
    bool collects_keywords = false;
    const char* type = nullptr;  // the annotation text, or none
};

// A declared type: parameter name (or "return") and its annotation text, kept
// as written ("'CloudRegion'" keeps its quotes).
struct Declared {
    const char* name;
    const char* type;
};

// Bodies of generator, coroutine and asynchronous-generator functions (nvx/coroutines.hpp).
class Call;
class Generator;
class Coroutine;
class AsyncGenerator;
using GeneratorBody = Generator (*)(Call);
using CoroutineBody = Coroutine (*)(Call);
using AsyncGeneratorBody = AsyncGenerator (*)(Call);

// A function as NVX_DEF declares it (nvx/params.hpp): its parameters (made
// when the function is, so defaults are computed then), its return annotation
// and its body, one of the four kinds.
struct Def {
    void (*params)(std::vector<Param>& out);
    const char* returns;  // "" or null: none
    Body body = nullptr;
    GeneratorBody generator = nullptr;
    CoroutineBody coroutine = nullptr;
    AsyncGeneratorBody async_generator = nullptr;
    // The call giving every parameter by position, straight into the body (NVX_DEF makes it for
    // `body`; a copy of the Def given another body binds through that one instead).
    vectorcallfunc by_position = nullptr;
    Body by_position_body = nullptr;
    // Where the body is written (the C++ file's name and the line of its NVX_ form): a generator's or
    // coroutine's code object names them, so a traceback through it shows the C++ source.
    const char* file = nullptr;
    int line = 0;
    // Set when a function is made of it (make_function): a module's load fails on a Def it never places.
    mutable bool placed = false;
};

// A module's functions by their C++ names. Every NVX_ form but the templates registers its Def, by the name
// it is written with, in a list private to the shared object it is compiled into (hidden: each module its
// own), linked as the objects are initialized when the module's file is loaded. So a class statement takes a
// member by name, no header lists the Defs, and the module checks its list as it loads: a name defined twice
// fails before the body runs, a name no Def has fails where it is placed, a Def placed nowhere fails after
// the body; each ImportError names the module and the function.
namespace detail {
struct [[gnu::visibility("hidden")]] DefEntry {
    const char* name;
    const Def* def;
    const DefEntry* next;
    DefEntry(const char* cpp_name, const Def& d);
};
// The head of the list, constant-initialized: registering is safe in any order of the files' initialization.
[[gnu::visibility("hidden")]] inline constinit const DefEntry* registered_defs = nullptr;
inline DefEntry::DefEntry(const char* cpp_name, const Def& d) : name(cpp_name), def(&d), next(registered_defs) {
    registered_defs = this;
}
// The Def registered as `cpp_name` in `list`; ImportError naming the module (its name, a str) otherwise.
const Def& registered_def(const DefEntry* list, nb::handle module_name, const char* cpp_name);
// Before the module body: ImportError when two Defs of the list share a name.
void check_registered(const DefEntry* list, nb::handle module);
// After it: ImportError naming every Def of the list that no function was made of.
void check_placed(const DefEntry* list, nb::handle module);
}  // namespace detail

// The Def of the module written as `name`, for a member whose Python name is another: "load_data"_def.
struct DefName {
    const char* name;
};
inline namespace literals {
constexpr DefName operator""_def(const char* name, size_t) { return {name}; }
}  // namespace literals

// What a made function is called and where it lives.
struct FunctionName {
    const char* name;           // __name__
    nb::handle qualname;        // __qualname__ (a str): "Cls.name"
    nb::handle module;          // __module__ (a str)
    const char* doc = nullptr;  // __doc__, None when null
};

// A function object of type `norvanecore.function`, the package's one such
// type: it binds its arguments exactly as a `def` of the same parameters does
// (by position or name, defaults, `*args`, the interpreter's TypeError
// messages, checked before the body runs), binds as a method when it sits in a
// class (`obj.f` is a method object, `self` its first parameter), and carries
// __name__, __qualname__, __module__, __doc__, __defaults__ (one tuple, made
// once), __kwdefaults__ (None), __annotations__ (a copy on every read) and
// __signature__. A call passing every parameter by position goes straight to
// the body.
nb::object make_function(const FunctionName& id, const Def& def);
// The same for the module's Def written as `cpp_name`.
[[gnu::visibility("hidden")]] inline nb::object make_function(const FunctionName& id, DefName cpp_name) {
    return make_function(id, detail::registered_def(detail::registered_defs, id.module, cpp_name.name));
}

namespace detail {
enum class FlowKind;
// make_function for the bodies of nvx/coroutines.hpp: the call creates the
// frame object of `kind` around `flow` (one of its body pointers).
nb::object make_flow_function(const FunctionName& id, std::span<const Param> params, std::span<const Declared> declared,
                              void (*flow)(), FlowKind kind);
nb::object make_body_function(const FunctionName& id, std::span<const Param> params, std::span<const Declared> declared,
                              Body body, vectorcallfunc by_position = nullptr);
// A made function's call with its binding (what by_position hands every other call to).
PyObject* bound_call(PyObject* function, PyObject* const* args, size_t nargsf, PyObject* kwnames);
// A made function's default of its parameter at `index` (null for a required one), borrowed.
PyObject* default_at(PyObject* function, Py_ssize_t index);
// The frame object of a call: kept arguments, then flow's coroutine.
// code is the function's `__code__` (or null), module its module's name: a failure leaving the body gets a
// traceback entry of that code, as a Python frame's would.
nb::object start_flow(FlowKind kind, void (*flow)(), const Args& args, nb::handle name, nb::handle qualname,
                      nb::handle code, nb::handle module);
// The same type around a nanobind function (what ClassBuilder hands out):
// calls straight through; first is ClassBuilder::First.
nb::object wrap_native(nb::object native, int first, nb::handle qualname, nb::handle module);
}  // namespace detail

// ---------------------------------------------------------------------------
// Classes and text enumerations defined from C++.
// ---------------------------------------------------------------------------

// Builds a real Python class: created first (so functions get their qualified
// name), then filled entry by entry in the order given; the class is placed in
// the module at once, so module attributes keep definition order. The class is
// kept for the life of the process, so cls() may be stored or captured freely.
class ClassBuilder {
public:
    ClassBuilder(nb::handle module, const char* name, nb::tuple bases = nb::tuple(),
                 nb::handle metaclass = nb::handle(), const char* doc = nullptr);

    nb::handle cls() const { return cls_; }

    // f(nb::handle self, ...): an instance method; Python overrides in
    // subclasses are reached by calling siblings through self.attr(...).
    template <typename F, typename... Extra>
    ClassBuilder& method(const char* name, F f, const Extra&... extra) {
        put(name, function<true>(name, f, extra...));
        return *this;
    }
    template <typename F, typename... Extra>
    ClassBuilder& staticmethod(const char* name, F f, const Extra&... extra) {
        put(name, wrap("staticmethod", function<false>(name, f, extra...)));
        return *this;
    }
    // f(nb::handle cls, ...): receives the class (or subclass) it is called on.
    template <typename F, typename... Extra>
    ClassBuilder& classmethod(const char* name, F f, const Extra&... extra) {
        put(name, wrap("classmethod", inspectable(native<true>(name, f, extra...), First::cls, name)));
        return *this;
    }
    // A function named after this class (qualified name "Cls.name") where that
    // is possible without clashing with an inherited attribute; like a Python
    // function it binds as a method and inspect.signature reads it.
    template <bool IsMethod, typename F, typename... Extra>
    nb::object function(const char* name, F f, const Extra&... extra) {
        return inspectable(native<IsMethod>(name, f, extra...), IsMethod ? First::self : First::none, name);
    }
    template <typename G>
    ClassBuilder& property(const char* name, G&& getter) {
        put(name,
            make_property(inspectable(nb::cpp_function(std::forward<G>(getter), nb::name(name)), First::self, name),
                          nb::none()));
        return *this;
    }
    // setter(nb::handle self, nb::handle value): like a Python setter it is
    // handed any value, None included.
    template <typename G, typename S>
    ClassBuilder& property(const char* name, G&& getter, S&& setter) {
        put(name,
            make_property(inspectable(nb::cpp_function(std::forward<G>(getter), nb::name(name)), First::self, name),
                          inspectable(nb::cpp_function(std::forward<S>(setter), nb::name(name), nb::arg("self"),
                                                       nb::arg("value").none()),
                                      First::self, name)));
        return *this;
    }
    ClassBuilder& attr(const char* name, nb::handle value) {
        put(name, value);
        return *this;
    }

protected:
    // How the first parameter appears in the signature: as nanobind names it
    // (none), or as `self` / `cls`.
    enum class First { none, self, cls };
    template <bool IsMethod, typename F, typename... Extra>
    nb::object native(const char* name, F f, const Extra&... extra) {
        nb::handle s = scope_for(name);
        if constexpr (IsMethod) {
            if (s) return nb::cpp_function(f, nb::name(name), nb::is_method(), nb::scope(s), extra...);
            return nb::cpp_function(f, nb::name(name), nb::is_method(), extra...);
        } else {
            if (s) return nb::cpp_function(f, nb::name(name), nb::scope(s), extra...);
            return nb::cpp_function(f, nb::name(name), extra...);
        }
    }
    // nanobind's function objects are immutable and show their parameters only
    // as `__nb_signature__`, which inspect does not read: each is handed out in
    // a thin function object that calls straight through and has `__signature__`
    // (and the qualified name "Cls.name" even where nanobind's has none).
    nb::object inspectable(nb::object native_function, First first, const char* name) const;
    explicit ClassBuilder(nb::object existing);  // fill a class made elsewhere
    void put(const char* name, nb::handle value);
    nb::handle scope_for(const char* name) const;
    static nb::object wrap(const char* builtin, nb::handle f);
    static nb::object make_property(nb::handle getter, nb::handle setter);
    nb::object cls_;
};

// ---------------------------------------------------------------------------
// Classes made as a class statement makes them: the namespace first.
// ---------------------------------------------------------------------------

// The `__class__` cell of a class statement: filled by type.__new__ with the
// class it creates, so a function of the class reaches its base as the
// zero-argument super() does, through the class it belongs to, not through a
// module name that may be rebound. Kept in a static, read at call time:
//     static nvx::ClassCell aws_region;        // ClassStatement::cell(aws_region)
//     aws_region.super(self).attr("__init__")("AWS", name, long_name, short_name);
class ClassCell {
public:
    nb::object cls() const;                   // SystemError before the class exists
    nb::object super(nb::handle self) const;  // super(cls, self)
private:
    friend class ClassStatement;
    // A plain reference, never released: cells live in statics, whose
    // destructors would run after the interpreter has gone.
    PyObject* cell_ = nullptr;
};

// How a function is placed in the namespace, as the decorators of a `def` place it.
enum class Kind {
    function,           // as it is: a method when its first parameter is `self`
    static_method,      // staticmethod(f)
    class_method,       // classmethod(f): its first parameter is `cls`
    property,           // property(f), read-only until setter() adds one
    abstract,           // abstractmethod(f)
    abstract_property,  // property(abstractmethod(f))
};

// A class created as Python's class statement creates it: the metaclass is the
// one its bases give (types.prepare_class), the namespace comes from its
// __prepare__ and holds __module__, __qualname__, the docstring, the
// annotations and every member in definition order, and then the metaclass is
// called once with the complete namespace, so Python itself derives
// `__hash__ = None` beside `__eq__`, the abstract set of an ABC, the members of
// an Enum and runs the bases' __init_subclass__. Functions are make_function's
// with the qualified name "Cls.name"; their defaults are computed once, by the
// caller, when the statement runs. `__new__` is placed as a staticmethod and
// `__init_subclass__` / `__class_getitem__` as class methods, as type() does
// for a `def`.
//     ClassStatement c(m, "AWSRegion", {global("CloudRegion")});
//     c.cell(aws_region)
//      .def("__init__", "aws_init"_def)           // NVX_DEF(aws_init, "", (self), (name, "str")) {...}
//      .def("is_aws", Kind::property);            // NVX_DEF(is_aws, "bool", (self)) {...}
//     c.bind();                                   // m.AWSRegion = the class
class ClassStatement {
public:
    ClassStatement(nb::handle module, const char* name, std::initializer_list<nb::handle> bases = {},
                   const char* doc = nullptr);

    nb::handle ns() const { return ns_; }
    nb::handle metaclass() const { return meta_; }
    // "Cls.member", the qualified name of a member.
    nb::str qualname(const char* member) const;
    // A class defined inside another class's body: its qualified name and its
    // members' become "Outer.Cls" and "Outer.Cls.member". Before any member;
    // such a class is made with create() and placed in the outer namespace.
    ClassStatement& nested_in(const char* outer);

    // `name: text` at class level (the annotation kept as written). The
    // namespace's __annotations__ comes before every member, as Python sets it
    // up first: annotate before adding members.
    ClassStatement& annotate(const char* name, const char* text);
    // A class attribute, or an enumeration member (through the namespace's own __setitem__).
    ClassStatement& attr(const char* name, nb::handle value);
    // A function of the module (nvx/params.hpp: NVX_DEF, or a generator, coroutine or asynchronous-generator
    // function), of any of the four kinds, taken by its C++ name: the member's own name, or another one given
    // as "cpp_name"_def. The docstring (what help() shows; dropped under -OO, as the compiler drops a `def`'s)
    // is written as under a `def`, lines joined by "\n", without the indentation.
    //     c.def("__init__", "manager_init"_def).def("run_step", "Run one step.").def("create", Kind::static_method);
    [[gnu::visibility("hidden")]] ClassStatement& def(const char* name, Kind kind = Kind::function) {
        return def(name, named(name), kind);
    }
    [[gnu::visibility("hidden")]] ClassStatement& def(const char* name, const char* doc) {
        return def(name, named(name), Kind::function, doc);
    }
    [[gnu::visibility("hidden")]] ClassStatement& def(const char* name, Kind kind, const char* doc) {
        return def(name, named(name), kind, doc);
    }
    [[gnu::visibility("hidden")]] ClassStatement& def(const char* name, DefName cpp, Kind kind = Kind::function) {
        return def(name, named(cpp.name), kind);
    }
    [[gnu::visibility("hidden")]] ClassStatement& def(const char* name, DefName cpp, const char* doc) {
        return def(name, named(cpp.name), Kind::function, doc);
    }
    [[gnu::visibility("hidden")]] ClassStatement& def(const char* name, DefName cpp, Kind kind, const char* doc) {
        return def(name, named(cpp.name), kind, doc);
    }
    // By reference: a template's instance (NVX_DEF_TEMPLATE), or a Def of the support layer (facade_init).
    ClassStatement& def(const char* name, const Def& def, Kind kind = Kind::function);
    ClassStatement& def(const char* name, const Def& def, const char* doc) {
        return this->def(name, def, Kind::function, doc);
    }
    ClassStatement& def(const char* name, const Def& def, Kind kind, const char* doc);
    // `@name.setter`: the property already defined under `name` gets this setter of the module (params: self
    // and the value), keeping its place in the namespace: c.setter("ready", "ready_set"_def).
    [[gnu::visibility("hidden")]] ClassStatement& setter(const char* name, DefName cpp) {
        return setter(name, named(cpp.name));
    }
    ClassStatement& setter(const char* name, const Def& def);
    // A function named as a member of this class, not placed anywhere.
    [[gnu::visibility("hidden")]] nb::object function(const char* name, DefName cpp, const char* doc = nullptr) const {
        return function(name, named(cpp.name), doc);
    }
    nb::object function(const char* name, const Def& def, const char* doc = nullptr) const;
    // The class's `__class__` cell, for functions that reach the base through super().
    ClassStatement& cell(ClassCell& c);

    // Calls the metaclass with the name, the bases and the namespace (once).
    nb::object create();
    // Creates the class, passes it through `decorator` when given, and binds the
    // result under the class's name in the module; returns what was bound.
    nb::object bind(nb::handle decorator = nb::handle());

private:
    [[gnu::visibility("hidden")]] const Def& named(const char* cpp_name) const {
        return detail::registered_def(detail::registered_defs, module_name_, cpp_name);
    }
    void put(const char* name, nb::handle value);
    ClassStatement& place(const char* name, nb::handle f, Kind kind);
    void place_doc();
    nb::object module_;
    nb::object name_;
    nb::object qualname_;
    nb::object bases_;
    nb::object meta_;
    nb::object kwds_;
    nb::object ns_;
    nb::object module_name_;
    nb::object doc_;
    nb::object cls_;
    bool has_members_ = false;
};

// The constructor of a facade class, one that holds static methods only:
// SystemError "<Cls> class cannot be instantiated. Please call methods directly,
// e.g. <Cls>.some_method()", naming the class of the object being made, so a
// subclass names itself in both places. `facade_init` is that `__init__(self)`
// as a ClassStatement body.
[[noreturn]] void refuse_facade_instance(nb::handle self);
extern const Def facade_init;

enum class EnumBase { plain, str };

// Builds an enumeration through enum.EnumType: members first (in order), then
// its functions, added to the finished class like ClassBuilder's.
// member.value of an enumeration member read in place: its _value_ while the
// member's class reaches Enum's own `value` (what that descriptor returns), a
// null object where the class has another `value`.
nb::object enum_value_in_place(nb::handle member);

class EnumBuilder : public ClassBuilder {
public:
    struct Member {
        const char* name;
        nb::object value;
    };
    EnumBuilder(nb::handle module, const char* name, EnumBase base, const std::vector<Member>& members);
    // Members whose value is their own name.
    EnumBuilder(nb::handle module, const char* name, EnumBase base, std::initializer_list<const char*> names);

    // str(member), format() and f-strings give the member's value upper-cased.
    EnumBuilder& upper_text_form();
    // Cls.from_value(value): the member whose value matches `value` (or `value.value`, for a
    // member of any enumeration) in any letter case; ValueError "<value> is not a valid <enum 'Cls'>".
    EnumBuilder& from_value_any_case();
    static nb::object from_value(nb::handle cls, nb::handle value);

private:
    static nb::object create(nb::handle module, const char* name, EnumBase base, const std::vector<Member>& members);
};

// ---------------------------------------------------------------------------
// Bound C++ types (nb::class_) that hold Python references.
// ---------------------------------------------------------------------------

// Such a type shows its references to the garbage collector, or every cycle
// through it leaks (`result.details = exc` is one: the traceback holds the
// frame that holds the result). The type names its references in one member,
//     template <typename F> void python_refs(F&& f) { f(msg); f(details); }
// and is bound with these slots, which also cover the instance __dict__ of
// nb::dynamic_attr(), and with weak references, so tests can watch it go:
//     nb::class_<R>(m, "R", nb::type_slots(nvx::gc_slots<R>()), nb::is_weak_referenceable())
namespace detail {
int traverse_instance(PyObject* self, visitproc visit, void* arg);  // its type and __dict__
void clear_instance(PyObject* self);                                // its __dict__

template <typename T>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
    if (int r = traverse_instance(self, visit, arg)) return r;
    // Collections may run between allocation and the end of the C++ constructor.
    if (!nb::inst_ready(self)) return 0;
    int r = 0;
    nb::inst_ptr<T>(self)->python_refs([&](nb::object& o) {
        if (r == 0 && o.ptr()) r = visit(o.ptr(), arg);
    });
    return r;
}

template <typename T>
int gc_clear(PyObject* self) {
    clear_instance(self);
    // None, not null: C++ code reading the fields of a cleared object stays safe.
    if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->python_refs([](nb::object& o) { o = nb::none(); });
    return 0;
}
}  // namespace detail

template <typename T>
const PyType_Slot* gc_slots() {
    static const PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&detail::gc_traverse<T>)},
                                        {Py_tp_clear, reinterpret_cast<void*>(&detail::gc_clear<T>)},
                                        {0, nullptr}};
    return slots;
}

// ---------------------------------------------------------------------------
// Logging: the one form, nvx::Logger, over one of three loggers.
// ---------------------------------------------------------------------------

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// The message and where it was written from: a C++ text, or a Python text
// holding the caller's values as they are ((Text() << ...).done()).
struct Msg {
    std::string_view text;
    nb::handle py;  // the Python text, when the message is one
    std::source_location where;
    template <typename S>
        requires std::convertible_to<const S&, std::string_view>
    Msg(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
    Msg(nb::handle s, std::source_location w = std::source_location::current()) : py(s), where(w) {}
    nb::object value() const { return py ? nb::borrow(py) : nb::object(::nvx::text(text)); }
};

// exc_info= of a record, given as the last argument: the exception given (with
// its traceback), or exc_info_handled(): exc_info=True, the exception being handled.
struct ExcInfo {
    nb::object value;
};
inline ExcInfo exc_info(nb::handle exc) { return {nb::borrow(exc)}; }
inline ExcInfo exc_info(const nb::python_error& e) { return {nb::borrow(e.value())}; }
inline ExcInfo exc_info_handled() { return {nb::borrow(Py_True)}; }

// A record's arguments: merged into the message by logging itself, only when a
// handler takes the record.
//     nvx::Logger::of(self).warning("Could not stop %s", name, nvx::exc_info(e));
//         // self.logger.warning("Could not stop %s", name, exc_info=e), self.logger read now
//     static const nvx::Logger log("norvane.core");
//     log.info("Loaded %s rows", nb::int_(rows));
// Logger::of(owner) and Logger::object(logger) call the logger's own method, so
// the record (and a test's mock) sees exactly that call and logging names the
// Python caller; a named Logger makes the record itself (makeRecord + handle,
// after isEnabledFor), naming the C++ file and function, which the detailed file
// layout shows.
class Logger {
public:
    // logging.getLogger(name), looked up at each record.
    explicit Logger(std::string name) : name_(std::move(name)) {}
    // The owner's `logger` attribute (an instance's or a class's), read at each
    // record, so a subclass's, a replaced or a patched logger is the one used.
    static Logger of(nb::handle owner) { return Logger(nb::borrow(owner), true); }
    // That logger object.
    static Logger object(nb::handle logger) { return Logger(nb::borrow(logger), false); }

    const std::string& name() const { return name_; }
    nb::object get() const;  // the logger a record goes to now
    bool enabled(Level level) const;

    template <typename... A>
    void debug(Msg m, const A&... a) const {
        emit(Level::debug, "debug", m, {arg(a)...});
    }
    template <typename... A>
    void info(Msg m, const A&... a) const {
        emit(Level::info, "info", m, {arg(a)...});
    }
    template <typename... A>
    void warning(Msg m, const A&... a) const {
        emit(Level::warning, "warning", m, {arg(a)...});
    }
    template <typename... A>
    void error(Msg m, const A&... a) const {
        emit(Level::error, "error", m, {arg(a)...});
    }
    template <typename... A>
    void critical(Msg m, const A&... a) const {
        emit(Level::critical, "critical", m, {arg(a)...});
    }
    // logger.<method>(...) for a level chosen at run time ("warning", "error").
    template <typename... A>
    void at(const char* method, Msg m, const A&... a) const {
        emit_named_method(method, m, {arg(a)...});
    }
    // logger.log(level, ...), the level a Python value (a LogLevel's number).
    template <typename... A>
    void log(nb::handle level, Msg m, const A&... a) const {
        emit_log(level, m, {arg(a)...});
    }

    struct Arg {
        nb::object value;
        bool exc_info = false;
    };

private:
    Logger(nb::object source, bool owner) : source_(std::move(source)), owner_(owner) {}
    static Arg arg(const ExcInfo& e) { return {e.value, true}; }
    template <typename T>
    static Arg arg(const T& v) {
        if constexpr (std::is_base_of_v<nb::handle, T>) return {nb::borrow(v), false};
        else return {nb::cast(v), false};
    }
    void emit(Level level, const char* method, const Msg& m, std::initializer_list<Arg> args) const;
    void emit_named_method(const char* method, const Msg& m, std::initializer_list<Arg> args) const;
    void emit_log(nb::handle level, const Msg& m, std::initializer_list<Arg> args) const;
    std::string name_;
    nb::object source_;  // the owner or the logger; null for a named Logger
    bool owner_ = false;
};

// ---------------------------------------------------------------------------
// Locks: always taken with a time-out, released on every path.
// ---------------------------------------------------------------------------

constexpr double lock_timeout_sec = 3.0;  // CoreSpec.LOCK_DEFAULT_TIMEOUT_SEC

class TimedMutex {
public:
    std::timed_mutex& native() { return m_; }

private:
    std::timed_mutex m_;
};

// { nvx::LockGuard g(mutex_); ... }
// Waits with the GIL released; raises TimeoutError() (no message) when the
// time-out passes.
class LockGuard {
public:
    explicit LockGuard(TimedMutex& m, double timeout_sec = lock_timeout_sec);
    // A lock that Python code also takes (a threading.Lock held as a class
    // attribute): lock.acquire(timeout=...) and lock.release(), as Python takes it.
    explicit LockGuard(nb::handle python_lock, double timeout_sec = lock_timeout_sec);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    TimedMutex* m_ = nullptr;
    nb::object python_lock_;
};

// ---------------------------------------------------------------------------
// Walking nested user data: depth and cycles checked as Python's own walkers
// (json, repr, copy) check them, never a C stack overflow.
// ---------------------------------------------------------------------------

// One level of a C++ recursion over user data, counted against the interpreter's
// limit like a nested call: RecursionError "maximum recursion depth exceeded"
// followed by `where` (" while encoding a JSON object") when it is passed.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The containers on the path being walked: a container met again inside itself
// is a cycle. A walk is depth-first, so the set is a stack, and a linear look-up
// over it is cheap (its depth is bounded by RecursionGuard).
class CycleSet {
public:
    // { CycleSet::Visit v(markers, list, "Circular reference detected"); ...items... }
    // Raises ValueError(message) when the container is already being walked.
    class Visit {
    public:
        Visit(CycleSet& set, PyObject* container, const char* message) : set_(set) {
            for (PyObject* p : set.path_)
                if (p == container) raise(PyExc_ValueError, message);
            set.path_.push_back(container);
        }
        ~Visit() { set_.path_.pop_back(); }
        Visit(const Visit&) = delete;
        Visit& operator=(const Visit&) = delete;

    private:
        CycleSet& set_;
    };

private:
    std::vector<PyObject*> path_;
};

// ---------------------------------------------------------------------------
// JSON text in the form of Python's json.dumps with default arguments
// (", " and ": " separators, ASCII only, \uXXXX escapes).
// ---------------------------------------------------------------------------

// Subclasses are written as json.dumps writes them (dicts from items(), lists and
// tuples from their iteration, numbers by int's and float's own repr); a cycle is
// ValueError "Circular reference detected", deep nesting RecursionError.
void json_append_string(std::string& out, nb::handle s);  // s: a str (or str subclass)
void json_append(std::string& out, nb::handle value);
std::string json_dumps(nb::handle value);
// What json.loads(text) gives, read in C++ for well-formed text; json.loads
// itself decides everything else (and raises its own errors).
nb::object json_loads(std::string_view text);
nb::object json_loads(nb::handle text);  // str, bytes or bytearray, as json.loads takes them

// ---------------------------------------------------------------------------
// HTTP: every client of the package sends its requests through http_send,
// which calls requests (imported when first needed). Texts (URL, form values,
// headers) are passed as the Python objects they are.
// ---------------------------------------------------------------------------

struct HttpRequest {
    const char* method = "GET";
    nb::object url;
    nb::object form = nb::none();     // (name, value) pairs, in order, sent URL-encoded
    nb::object body = nb::none();     // bytes sent as they are (instead of a form)
    nb::object files = nb::none();    // multipart parts as requests takes them: (field, (filename, data[, type]))
    nb::object headers = nb::none();  // a mapping, or None for requests' defaults only
    nb::object proxies = nb::none();  // scheme -> proxy URL; None leaves proxies to requests (the environment)
    nb::object verify = nb::bool_(true);
    nb::object session = nb::none();  // a requests.Session to send in (its cookies kept), or None
    double connect_timeout = 5.0;     // seconds for the connection
    double read_timeout = 5.0;        // seconds for each wait on the reply
    // true: redirects within the request's origin (scheme, host and port) are
    // followed, with requests' method rules and hop limit; one to another origin
    // (https to http included) is not, and its reply comes back as a refusal.
    // false: the first reply counts, also a redirect.
    bool allow_redirects = true;
    // With allow_redirects, redirects to other origins are followed too: only
    // for a request that carries no credential (no header, form or body of its own).
    bool redirects_to_any_origin = false;
};

// The secrets a sent request carried, for every request of a reply's redirect
// chain (requests' or httpx's response): its credential headers (Authorization,
// Proxy-Authorization and names holding "key", "token", "secret" or "password";
// the value and, after a scheme word, the credential alone) and the values of a
// URL-encoded form's fields whose names hold "token", "secret" or "password"
// (or are "refresh", "access", "temp_code"), also of entries so named inside a
// field holding a JSON object or array (a connection's configuration).
nb::list request_secrets(nb::handle response);
// `text` (a str; anything else is handed back unchanged) with each secret
// replaced by "***" in every form an echo may carry it: raw, URL-encoded (either
// hex case, "+" for a blank), JSON- or repr-escaped ("\/", "\uXXXX" in either
// case, surrogate pairs, "\xHH"), HTML-escaped (named and numeric references),
// and any of these escaped once more; one of fewer than 4 characters only where
// no letter, digit or "_" stands beside it. Linear in the text's length
// (support/src/masking.cpp). Every reply text bound for a result, a log record
// or an error goes through it.
nb::object mask_secrets(nb::handle text, nb::handle secrets);
// The reply's body text (response.text) as a log line or an error may show it:
// masked with the secrets of its own request(s), so an echo shows none.
nb::object shown_reply_text(nb::handle response);

class HttpReply {
public:
    explicit HttpReply(nb::object response, bool redirect_refused = false)
        : response_(std::move(response)), redirect_refused_(redirect_refused) {}
    int status() const;
    // Status 400 to 599, or a redirect to another origin (not followed): the peer refused.
    bool refused() const {
        if (redirect_refused_) return true;
        int s = status();
        return s >= 400 && s <= 599;
    }
    // A status below 400 that is no redirect left unfollowed.
    bool ok() const { return !redirect_refused_ && status() < 400; }
    bool redirect_refused() const { return redirect_refused_; }
    nb::object text() const;                                               // the body as requests decodes it
    nb::object shown_text() const { return shown_reply_text(response_); }  // for logs and errors
    nb::object json() const;                           // the body read as JSON, with json.loads's values and errors
    nb::handle response() const { return response_; }  // the requests.Response
private:
    nb::object response_;
    bool redirect_refused_ = false;
};

// Sends one request and waits for the reply; connection failures, time-outs
// and requests' other errors reach the caller unchanged, except InvalidHeader,
// raised again naming the refused headers without their values (credentials).
// requests itself never follows a redirect: a 307/308 would re-send the form
// (a password, a refresh token) to whatever host the reply names.
HttpReply http_send(const HttpRequest& request);

namespace detail {
// The load rules of a module whose body must run once per process
// (NVX_MODULE_ONCE): one module object, kept; importing again, also after its
// sys.modules entry is removed, gives that object without running the body;
// the body asked to run on another module object while one exists raises
// RuntimeError "Module '<name>' has already been imported. Re-initialisation
// is not supported."; a failed body lets go of its module object, so the next
// import starts anew; a second interpreter of the process gets ImportError.
struct ModuleOnce {
    const char* name;
    PyObject* def = nullptr;     // the module definition, made once
    PyObject* module = nullptr;  // the module being filled or filled (a strong reference)
    bool loaded = false;
    void* state = nullptr;  // nanobind's per-module state of the loaded module
    PyInterpreterState* interpreter = nullptr;
};
// PyInit_<name>: the definition, or ImportError in another interpreter.
PyObject* module_once_init(ModuleOnce& once, PyObject* nanobind_def, PyObject* (*create)(PyObject*, PyModuleDef*));
PyObject* module_once_create(ModuleOnce& once, PyObject* spec);
// 1: run the body on m; 0: nothing to do (m is the loaded module); -1: error set.
int module_once_begin(ModuleOnce& once, PyObject* m);
void module_once_end(ModuleOnce& once, PyObject* m, bool ok);

// The shared library is not an extension module, so nanobind's per-library
// state is handed to it by each module as the module starts. The first start
// also turns off nanobind's leak report at exit (modules and their classes are
// kept for the process on purpose) and registers the exception translator.
void attach(nanobind::detail::nb_internals* internals);
void register_exception_translator();
}  // namespace detail

// ---------------------------------------------------------------------------
// The module's own names, read at call time.
// ---------------------------------------------------------------------------

namespace detail {
// The module object of the extension module (the .so) that this code is
// compiled into, set by NVX_MODULE before the body runs. Hidden: every module
// has its own, and the shared library has none (using it there fails to link).
extern PyObject* this_module __attribute__((visibility("hidden")));
}  // namespace detail

// The module itself: this_module().attr("name") = value sets one of its names.
[[gnu::visibility("hidden")]] inline nb::handle this_module() { return detail::this_module; }
// A name of the module, read at each call as a Python function of the module
// reads its globals (then the built-ins; NameError when neither has it), so a
// name replaced in the module takes effect: global("OSHelper").attr("exists")(path).
[[gnu::visibility("hidden")]] inline nb::object global(const char* name) {
    return module_global(detail::this_module, name);
}
// OPResult(success=True) and OPResult(success=True, msg=msg), made by the
// module's OPResult as it is at the call.
[[gnu::visibility("hidden")]] inline nb::object success() { return global("OPResult")("success"_a = true); }
[[gnu::visibility("hidden")]] inline nb::object success(nb::handle msg) {
    return global("OPResult")("success"_a = true, "msg"_a = msg);
}

}  // namespace NVX_NAMESPACE

// "cpp_name"_def in module bodies too, which stand outside the namespace.
using namespace nvx::literals;

#include "nvx/params.hpp"

// The one definition of the module's handle, in the source file holding NVX_MODULE.
#define NVX_DEFINE_THIS_MODULE() PyObject* nvx::detail::this_module = nullptr

// NVX_MODULE(name, m) { ... }: an extension module norvanecore.<name>. Like
// NB_MODULE, but an error raised by the module body reaches the importer
// unchanged (NB_MODULE re-wraps it as a generic ImportError).
#define NVX_MODULE(name, variable)                                                                                     \
    NVX_DEFINE_THIS_MODULE();                                                                                          \
    static void nvx_##name##_body(::nanobind::module_& variable);                                                      \
    static int nvx_##name##_exec(PyObject* m) {                                                                        \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                                     \
        if (!::nanobind::detail::internals) return -1;                                                                 \
        ::nvx::detail::attach(::nanobind::detail::internals);                                                          \
        /* C++ code reads module names at call time: the module lives as long as the    */                             \
        /* process, as a Python function's globals outlive its leaving sys.modules.      */                            \
        Py_INCREF(m);                                                                                                  \
        ::nvx::detail::this_module = m;                                                                                \
        try {                                                                                                          \
            ::nanobind::module_ mod = ::nanobind::borrow<::nanobind::module_>(m);                                      \
            ::nvx::detail::check_registered(::nvx::detail::registered_defs, mod);                                      \
            nvx_##name##_body(mod);                                                                                    \
            ::nvx::detail::check_placed(::nvx::detail::registered_defs, mod);                                          \
            return 0;                                                                                                  \
        } catch (...) {                                                                                                \
            ::nvx::set_error_from_cpp(PyExc_ImportError);                                                              \
        }                                                                                                              \
        return -1;                                                                                                     \
    }                                                                                                                  \
    static PyObject* nvx_##name##_def = nullptr;                                                                       \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                                               \
    extern "C" PyObject* PyInit_##name(void) {                                                                         \
        ::nanobind::detail::init_singletons();                                                                         \
        if (!::nanobind::detail::nb_backend_init(#name)) return nullptr;                                               \
        if (!nvx_##name##_def)                                                                                         \
            nvx_##name##_def = NB_CALL(module_new)(#name, nullptr, (void*)nvx_##name##_exec, NB_ABI_MINOR_TAG);        \
        return nvx_##name##_def;                                                                                       \
    }                                                                                                                  \
    static void nvx_##name##_body(::nanobind::module_& variable)

// NVX_MODULE_ONCE(name, m) { ... }: as NVX_MODULE, for a module whose body runs
// once per process and which lives in one interpreter (detail::ModuleOnce).
#define NVX_MODULE_ONCE(name, variable)                                                                                \
    NVX_DEFINE_THIS_MODULE();                                                                                          \
    static void nvx_##name##_body(::nanobind::module_& variable);                                                      \
    static ::nvx::detail::ModuleOnce nvx_##name##_once{#name};                                                         \
    static int nvx_##name##_exec(PyObject* m) {                                                                        \
        int begin = ::nvx::detail::module_once_begin(nvx_##name##_once, m);                                            \
        if (begin <= 0) return begin;                                                                                  \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                                     \
        if (!::nanobind::detail::internals) {                                                                          \
            ::nvx::detail::module_once_end(nvx_##name##_once, m, false);                                               \
            return -1;                                                                                                 \
        }                                                                                                              \
        ::nvx::detail::attach(::nanobind::detail::internals);                                                          \
        ::nvx::detail::this_module = m; /* kept by the ModuleOnce, also after a failure */                             \
        try {                                                                                                          \
            ::nanobind::module_ mod = ::nanobind::borrow<::nanobind::module_>(m);                                      \
            ::nvx::detail::check_registered(::nvx::detail::registered_defs, mod);                                      \
            nvx_##name##_body(mod);                                                                                    \
            ::nvx::detail::check_placed(::nvx::detail::registered_defs, mod);                                          \
            ::nvx::detail::module_once_end(nvx_##name##_once, m, true);                                                \
            return 0;                                                                                                  \
        } catch (...) {                                                                                                \
            ::nvx::set_error_from_cpp(PyExc_ImportError);                                                              \
        }                                                                                                              \
        ::nvx::detail::module_once_end(nvx_##name##_once, m, false);                                                   \
        return -1;                                                                                                     \
    }                                                                                                                  \
    static PyObject* nvx_##name##_create(PyObject* spec, PyModuleDef*) {                                               \
        return ::nvx::detail::module_once_create(nvx_##name##_once, spec);                                             \
    }                                                                                                                  \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                                               \
    extern "C" PyObject* PyInit_##name(void) {                                                                         \
        if (nvx_##name##_once.def) return ::nvx::detail::module_once_init(nvx_##name##_once, nullptr, nullptr);        \
        ::nanobind::detail::init_singletons();                                                                         \
        if (!::nanobind::detail::nb_backend_init(#name)) return nullptr;                                               \
        PyObject* def = NB_CALL(module_new)(#name, nullptr, (void*)nvx_##name##_exec, NB_ABI_MINOR_TAG);               \
        if (!def) return nullptr;                                                                                      \
        return ::nvx::detail::module_once_init(nvx_##name##_once, def, nvx_##name##_create);                           \
    }                                                                                                                  \
    static void nvx_##name##_body(::nanobind::module_& variable)
