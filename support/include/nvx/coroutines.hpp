// Generator, coroutine and asynchronous-generator functions written in C++.
//
// A body is a C++20 coroutine whose return type names its kind:
//     nvx::Generator      `def f(...): ... yield ...`        co_yield value; co_return;
//     nvx::Coroutine      `async def f(...): ... await ...`  co_await awaitable; co_return value;
//     nvx::AsyncGenerator `async def f(...): yield/await`    co_yield value; co_await awaitable; co_return;
// It receives the call's bound arguments (nvx::Call, held for the body's whole
// life). Calling the function only creates the Python object (a generator,
// coroutine or asynchronous generator of the support layer); the body starts at
// its first send, as a Python body does.
//
//     NVX_GENERATOR(numbers, "", (limit)) {
//         for (int i = 0; i < 3; ++i) {
//             nb::object sent = co_yield nb::int_(i);   // what send() passed (None for next())
//         }
//         co_return;
//     }
//     c.def("numbers", nvx::Kind::static_method);
//
// An exception thrown in (throw(), athrow(), a task's cancellation, close()'s
// GeneratorExit) is raised at the suspension point (the co_yield or co_await)
// as nb::python_error, so the body's own try/catch decides: a line guard that
// catches ordinary failures only (nvx::rethrow_unless_ordinary) lets
// GeneratorExit and asyncio.CancelledError pass. C++ forbids co_await inside a
// catch handler: keep the exception (std::current_exception()) and await after
// the handler, as AsyncWith below shows.
//
// Python references the frame object holds (the arguments, the awaited
// iterator) are shown to the garbage collector; a body's own locals are not:
// a body keeps no Python object that may refer back to its generator.
#pragma once

#include "nvx/nvx.hpp"

#include <coroutine>
#include <exception>

namespace NVX_NAMESPACE {

// The bound arguments of the call that made the body, in parameter order
// (defaults filled in), held by the frame object.
class Call {
public:
    explicit Call(PyObject* values, PyObject* rest, PyObject* keywords)
        : values_(values), rest_(rest), keywords_(keywords) {}
    nb::handle value(size_t i) const { return PyTuple_GET_ITEM(values_, static_cast<Py_ssize_t>(i)); }
    size_t size() const { return static_cast<size_t>(PyTuple_GET_SIZE(values_)); }
    nb::handle rest() const { return rest_; }          // what `*args` holds (a tuple)
    nb::handle keywords() const { return keywords_; }  // what `**kwargs` holds (a dict)
    // The same values as the Args a plain body gets, for helpers both kinds of body share.
    Args args() const {
        return Args(PySequence_Fast_ITEMS(values_), size(), PySequence_Fast_ITEMS(rest_),
                    static_cast<size_t>(PyTuple_GET_SIZE(rest_)), PyDict_GET_SIZE(keywords_) ? keywords_ : nullptr);
    }

private:
    PyObject* values_;
    PyObject* rest_;
    PyObject* keywords_;
};

namespace detail {

enum class FlowKind { generator, coroutine, async_generator };

// What the bodies of every kind share: the value handed out at a suspension,
// the value or exception handed back at resumption, the awaited iterator.
struct PromiseBase {
    nb::object out;       // the value of the last co_yield, or of co_return
    nb::object sent;      // what the body's suspension point gives when resumed
    nb::object thrown;    // the exception it raises instead, or null
    nb::object delegate;  // the iterator of the awaitable being awaited, or null
    std::exception_ptr failure;
    bool yielded = false;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { failure = std::current_exception(); }

    // The value (or the thrown exception) a suspension point resumes with.
    nb::object resumed();

    struct Resume {
        PromiseBase* p;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        nb::object await_resume() const { return p->resumed(); }
    };
    // co_await of an asynchronous iterator's next item: null when it is exhausted
    // (`exhausted`: __anext__ itself raised StopAsyncIteration, nothing to await).
    struct ResumeNext {
        PromiseBase* p;
        bool exhausted = false;
        bool await_ready() const noexcept { return exhausted; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        nb::object await_resume() const;
    };
};

// `await x`: the iterator x.__await__() gives (TypeError "object int can't be
// used in 'await' expression" when it has none).
nb::object await_iterator(nb::handle awaitable);

struct YieldingPromise : PromiseBase {
    Resume yield_value(nb::handle value) {
        out = nb::borrow(value);
        yielded = true;
        return Resume{this};
    }
};

}  // namespace detail

class AsyncFor;

// One step of `async for`: what AsyncFor::next() gives to co_await.
struct AsyncNext {
    nb::object iterator;
};

// `async for item in iterable:` in a body, ending at StopAsyncIteration:
//     nvx::AsyncFor lines(response.attr("aiter_lines")());
//     while (nb::object line = co_await lines.next()) { ... }
class AsyncFor {
public:
    explicit AsyncFor(nb::handle iterable);  // aiter(iterable)
    AsyncNext next() const { return AsyncNext{iterator_}; }

private:
    nb::object iterator_;
};

// `async with manager as value:` in a body. The exit is awaited on every way out:
//     nvx::AsyncWith client(httpx.attr("AsyncClient")("timeout"_a = t));
//     nb::object c = co_await client.enter();
//     std::exception_ptr failure;
//     try { ... } catch (...) { failure = std::current_exception(); }
//     client.finish(co_await client.exit(failure), failure);  // rethrows unless __aexit__ suppressed it
class AsyncWith {
public:
    explicit AsyncWith(nb::handle manager);
    nb::object enter() const;                           // the awaitable of type(m).__aenter__(m)
    nb::object exit(std::exception_ptr failure) const;  // the awaitable of __aexit__(type, value, traceback)
    // Rethrows failure unless the exit's result is true.
    static void finish(nb::handle exit_result, std::exception_ptr failure);

private:
    nb::object manager_;
    nb::object exit_;
};

// The body types. Each is the return type of a body of its kind.
class Generator {
public:
    struct promise_type : detail::YieldingPromise {
        Generator get_return_object() { return Generator(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_void() {}
    };
    std::coroutine_handle<> handle;
    detail::PromiseBase* promise;

private:
    explicit Generator(std::coroutine_handle<promise_type> h) : handle(h), promise(&h.promise()) {}
};

class Coroutine {
public:
    struct promise_type : detail::PromiseBase {
        Coroutine get_return_object() { return Coroutine(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_value(nb::handle value) { out = nb::borrow(value); }
        Resume await_transform(nb::handle awaitable) {
            delegate = detail::await_iterator(awaitable);
            return Resume{this};
        }
    };
    std::coroutine_handle<> handle;
    detail::PromiseBase* promise;

private:
    explicit Coroutine(std::coroutine_handle<promise_type> h) : handle(h), promise(&h.promise()) {}
};

class AsyncGenerator {
public:
    struct promise_type : detail::YieldingPromise {
        AsyncGenerator get_return_object() {
            return AsyncGenerator(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        void return_void() {}
        Resume await_transform(nb::handle awaitable) {
            delegate = detail::await_iterator(awaitable);
            return Resume{this};
        }
        ResumeNext await_transform(const AsyncNext& step);
    };
    std::coroutine_handle<> handle;
    detail::PromiseBase* promise;

private:
    explicit AsyncGenerator(std::coroutine_handle<promise_type> h) : handle(h), promise(&h.promise()) {}
};

using GeneratorBody = Generator (*)(Call);
using CoroutineBody = Coroutine (*)(Call);
using AsyncGeneratorBody = AsyncGenerator (*)(Call);

// A function of the package's function type (make_function's binding, names
// and signature) whose call creates a generator / coroutine / asynchronous
// generator running the body. Its `__code__` carries the kind's flag
// (CO_GENERATOR, CO_COROUTINE, CO_ASYNC_GENERATOR), so inspect's and
// asyncio's kind tests hold; the objects are registered with
// collections.abc's Generator, Coroutine and AsyncGenerator.

// In a class statement: c.def("_chat_stream", "stream"_def, Kind::static_method), stream an NVX_GENERATOR.

}  // namespace NVX_NAMESPACE
