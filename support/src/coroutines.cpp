// The objects that run C++ coroutine bodies as Python generators, coroutines
// and asynchronous generators (nvx/coroutines.hpp).
//
// One C struct serves the three kinds; one routine (advance) resumes a body:
// it first drives the iterator the body awaits, as `yield from` does
// (values it yields go out to our caller, its return value or error goes back
// into the body), then the body itself until its next co_yield, co_await or end.
#include "nvx/coroutines.hpp"

#include <cstring>

#include <frameobject.h>

namespace nvx {

using detail::FlowKind;
using detail::PromiseBase;

// Runs C++ coroutine bodies behind Python objects. start_flow calls the body, which waits at its
// start, and keeps its handle, promise and arguments in a FrameObject; next, send, throw, close
// and the asynchronous steps all enter it through advance. Data crosses by way of the promise:
// advance stores a value in `sent` or an exception in `thrown`, resumes, and reads back `out`,
// `yielded`, `delegate` or `failure`. A null handle means that the body is over. Asynchronous
// generators add StepObject, an awaitable that turns the outcomes of advance into the results of
// an await.
nb::object PromiseBase::resumed() {
    if (thrown) {
        // release() gives up the reference that PyErr_SetRaisedException steals and leaves
        // `thrown` null, so the exception is not raised again at the next resume.
        PyErr_SetRaisedException(thrown.release().ptr());
        throw nb::python_error();
    }
    // Without a value sent, the body sees None, as `x = yield` does when next() resumes a Python
    // generator.
    nb::object v = sent ? std::move(sent) : nb::none();
    sent = nb::object();
    return v;
}

// Reached when the awaited __anext__ has ended. A null object stands for the end of the loop;
// errors other than StopAsyncIteration go on into the body.
nb::object PromiseBase::ResumeNext::await_resume() const {
    // __anext__ raised StopAsyncIteration before there was anything to await, so the promise holds
    // no result for this step.
    if (exhausted) return nb::object();
    try {
        return p->resumed();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_StopAsyncIteration)) return nb::object();
        throw;
    }
}

nb::object detail::await_iterator(nb::handle awaitable) {
    PyTypeObject* t = Py_TYPE(awaitable.ptr());
    // tp_as_async is null for a type that has no asynchronous slots at all. Python classes that
    // define __await__ have am_await filled in by the interpreter.
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        throw nb::python_error();
    }
    nb::object it = checked(getter(awaitable.ptr()));
    // An object with am_send is accepted even if it is no iterator, since PyIter_Send, which
    // advance uses, can drive either.
    if (!PyIter_Check(it.ptr()) && !(Py_TYPE(it.ptr())->tp_as_async && Py_TYPE(it.ptr())->tp_as_async->am_send)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.ptr())->tp_name);
        throw nb::python_error();
    }
    return it;
}

// Runs when the body asks for the next item of an asynchronous loop. The iterator of the __anext__
// awaitable becomes the promise's delegate, which advance drives to its end before the body goes
// on in ResumeNext::await_resume.
PromiseBase::ResumeNext AsyncGenerator::promise_type::await_transform(const AsyncNext& step) {
    // Special methods are looked up on the type, as the interpreter does, so an attribute of that
    // name on the instance has no effect.
    nb::handle t(reinterpret_cast<PyObject*>(Py_TYPE(step.iterator.ptr())));
    nb::object awaitable;
    try {
        awaitable = t.attr("__anext__")(step.iterator);
    } catch (nb::python_error& e) {
        // An __anext__ that raises StopAsyncIteration itself ends the loop, as `async for` ends.
        if (e.matches(PyExc_StopAsyncIteration)) return ResumeNext{this, true};
        throw;
    }
    delegate = detail::await_iterator(awaitable);
    return ResumeNext{this};
}

// Calls __aiter__ once, at construction, so making an AsyncFor runs Python code and can throw
// whatever that raises.
AsyncFor::AsyncFor(nb::handle iterable) {
    nb::handle t(reinterpret_cast<PyObject*>(Py_TYPE(iterable.ptr())));
    if (!PyObject_HasAttrString(t.ptr(), "__aiter__")) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
                     Py_TYPE(iterable.ptr())->tp_name);
        throw nb::python_error();
    }
    iterator_ = t.attr("__aiter__")(iterable);
}

AsyncWith::AsyncWith(nb::handle manager) : manager_(nb::borrow(manager)) {
    nb::handle t(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
    // Python looks both up on the type before entering.
    if (!PyObject_HasAttrString(t.ptr(), "__aenter__") || !PyObject_HasAttrString(t.ptr(), "__aexit__")) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nb::python_error();
    }
    // Taken unbound from the type, which is why exit() passes manager_ along with it. Replacing
    // __aexit__ on the class during the block no longer changes what is called.
    exit_ = t.attr("__aexit__");
}

// Gives the awaitable that __aenter__ returns, not the entered value: the body still has to await
// it to get what `as` would bind.
nb::object AsyncWith::enter() const {
    nb::handle t(reinterpret_cast<PyObject*>(Py_TYPE(manager_.ptr())));
    return t.attr("__aenter__")(manager_);
}

nb::object AsyncWith::exit(std::exception_ptr failure) const { return detail::call_exit(exit_, manager_, failure); }

// What an exit result means for a pending failure is decided by the same code as for the
// synchronous With.
void AsyncWith::finish(nb::handle exit_result, std::exception_ptr failure) { With::finish(exit_result, failure); }

namespace {

// One body and all it needs between steps. The object owns a reference through each PyObject
// pointer except weaklist, and owns the C++ coroutine through `handle`. `promise` points into that
// coroutine's own memory, so the two are set together and cleared together.
struct FrameObject {
    PyObject_HEAD FlowKind kind;
    std::coroutine_handle<> handle;  // null once finished
    PromiseBase* promise;
    // The body's Call is built on values, rest and keywords, so these must outlive the body:
    // frame_dealloc releases them only after finish.
    PyObject* values;    // the bound arguments (a tuple)
    PyObject* rest;      // `*args` (a tuple)
    PyObject* keywords;  // `**kwargs` (a dict)
    PyObject* name;
    PyObject* qualname;
    PyObject* code;       // the function's code object (a traceback entry for a failure), or null
    PyObject* module;     // the module's name, the entry's frame's __name__
    PyObject* finalizer;  // an asynchronous generator's finaliser hook, or null
    PyObject* weaklist;
    // Set by the first step that enters the body. Until then, closing the object or throwing into
    // it ends it without running any of its code.
    bool started;
    // True while advance is at work on this frame. It refuses a nested step and keeps frame_clear
    // from destroying a coroutine that is executing.
    bool running;
    bool running_async;  // an asend/athrow/aclose step is in progress
    bool hooks_done;
};

FrameObject* as_frame(PyObject* o) { return reinterpret_cast<FrameObject*>(o); }

const char* kind_word(FlowKind k) {
    switch (k) {
    case FlowKind::generator: return "generator";
    case FlowKind::coroutine: return "coroutine";
    case FlowKind::async_generator: return "async generator";
    }
    return "generator";
}

// Ends the body for good; a second call does nothing. Both fields are cleared before destroy(),
// because destructors of the body's locals can run Python code that comes back to this object,
// which must then look finished and not be destroyed twice.
void finish(FrameObject* f) {
    if (f->handle) {
        std::coroutine_handle<> h = f->handle;
        f->handle = nullptr;
        f->promise = nullptr;
        h.destroy();  // the body's locals go here
    }
}

// `yielded` is a value from the body's own co_yield, `passed` one that came out of the iterator it
// awaits. The difference matters to asynchronous generators: the first completes an asend(), the
// second goes up to the event loop while the asend() stays open.
enum class Outcome { yielded, passed, returned, failed };

// The exception being raised passes through the body as through a Python frame of its code: its traceback
// gets an entry naming the module and C++ file (co_filename), the body's line and the function. Nothing
// reads that file: linecache finds no such path and the frame's globals hold no loader.
void add_traceback_entry(FrameObject* f) {
    // The code object is optional; without it the exception keeps the traceback it has.
    if (!f->code || !PyCode_Check(f->code)) return;
    // The error is set aside while the globals and the frame are made, since those calls must not
    // run with an exception pending, and is put back before the traceback entry is added to it.
    PyObject* raised = PyErr_GetRaisedException();
    PyFrameObject* frame = nullptr;
    if (PyObject* globals = PyDict_New()) {
        if (PyDict_SetItem(globals, interned<"__name__">().ptr(), f->module ? f->module : Py_None) == 0)
            frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(f->code), globals, nullptr);
        Py_DECREF(globals);
    }
    // No entry rather than another failure in place of the body's.
    Py_XDECREF(PyErr_GetRaisedException());
    PyErr_SetRaisedException(raised);
    if (frame) {
        (void)PyTraceBack_Here(frame);  // failing, it raises its own error with the body's as its context
        Py_DECREF(frame);
    }
}

// The exception that leaves a body, as the kind's own objects change it.
void raise_failure(FrameObject* f, std::exception_ptr failure) {
    // Rethrowing sorts the failure by type: a python_error puts its own Python exception back, and
    // other C++ exceptions are translated by set_error_from_cpp.
    try {
        std::rethrow_exception(failure);
    } catch (nb::python_error& e) {
        e.restore();
    } catch (...) {
        set_error_from_cpp(PyExc_SystemError);
    }
    add_traceback_entry(f);
    const bool async_gen = f->kind == FlowKind::async_generator;
    // A StopIteration that escaped the body would look like a normal end to whoever drives it, so
    // it becomes a RuntimeError with the original as its cause, for example "generator raised
    // StopIteration". For asynchronous generators the same holds of StopAsyncIteration.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        (async_gen && PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
        PyObject* cause = PyErr_GetRaisedException();
        const char* what =
            PyErr_GivenExceptionMatches(cause, PyExc_StopIteration) ? "StopIteration" : "StopAsyncIteration";
        PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s",
                                              (std::string(kind_word(f->kind)) + " raised " + what).c_str());
        // If the RuntimeError cannot be made, the error that prevented it stays set and leaves in
        // its place.
        if (!err) {
            Py_DECREF(cause);
            return;
        }
        // Both setters steal a reference: the new one goes to the cause, the one already held to
        // the context.
        PyException_SetCause(err, Py_NewRef(cause));
        PyException_SetContext(err, cause);
        PyErr_SetRaisedException(err);
    }
}

// The StopIteration being raised, taken: its value (new reference), or null
// with the error still set when it is another error.
PyObject* take_stop_value() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    PyObject* exc = PyErr_GetRaisedException();
    // An end without a value reads as None here, so null is left to mean that an error is set.
    PyObject* value = PyObject_GetAttrString(exc, "value");
    Py_DECREF(exc);
    return value;
}

// An attribute that may be missing: 1 found (*out a new reference), 0 missing, -1 error.
int optional_attr(PyObject* o, const char* name, PyObject** out) {
    *out = PyObject_GetAttrString(o, name);
    if (*out) return 1;
    // Only AttributeError counts as missing. Another error, raised by a property for instance,
    // stays set for the caller.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// Resets the flag on each way out of advance, including the returns in the middle of its loop. The
// destructor writes to the frame, so the frame object must stay alive until advance has returned.
struct Running {
    FrameObject* f;
    explicit Running(FrameObject* frame) : f(frame) { f->running = true; }
    ~Running() { f->running = false; }
};

// Sends value (or throws exc, a new reference taken) into the frame: its
// awaited iterator first, then its body. *out: a new reference (yielded,
// passed, returned); failed: the error is set.
Outcome advance(FrameObject* f, PyObject* value, PyObject* exc_in, PyObject** out) {
    // The exception is owned from here on, so the early returns drop it unless it was released
    // into the error indicator. Callers must not release it themselves.
    nb::object exc = exc_in ? nb::steal(exc_in) : nb::object();
    *out = nullptr;
    // A body that steps its own object, directly or through something it calls, arrives here with
    // resume() still on the stack. A C++ coroutine may be resumed only while it is suspended.
    if (f->running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", kind_word(f->kind));
        return Outcome::failed;
    }
    if (!f->handle) {
        // Finished: a coroutine refuses every step (a thrown exception too), as Python's do.
        if (f->kind == FlowKind::coroutine) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return Outcome::failed;
        }
        // A finished generator hands a thrown exception straight back and otherwise ends again
        // with StopIteration, however often it is asked.
        if (exc) PyErr_SetRaisedException(exc.release().ptr());
        else PyErr_SetNone(PyExc_StopIteration);
        return Outcome::failed;
    }
    if (!f->started) {
        if (exc) {
            // Thrown in before the body started: it never runs.
            finish(f);
            PyErr_SetRaisedException(exc.release().ptr());
            return Outcome::failed;
        }
        // A new body waits at its start, where no co_yield is there to receive a value. `started`
        // is still false after this error, so a later next() can begin the body normally.
        if (value && value != Py_None) {
            PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind_word(f->kind));
            return Outcome::failed;
        }
        f->started = true;
    }
    Running running(f);
    nb::object sending = value ? nb::borrow(value) : nb::none();
    // Each turn feeds one value or exception to the awaited iterator, if there is one, and then to
    // the body. Turns repeat while awaits finish without yielding. For a body that awaits A,
    // awaits B and then yields 1, with neither yielding, a single next() takes three turns: the
    // first runs up to A, the second finishes A and runs up to B, the third finishes B and returns
    // 1.
    for (;;) {
        PromiseBase* p = f->promise;
        if (p->delegate) {
            // A reference of its own, because the promise's delegate is cleared below while the
            // iterator is still in use.
            nb::object it = p->delegate;
            if (exc) {
                if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
                    // close() closes the awaited iterator too, then the body gets GeneratorExit.
                    p->delegate = nb::object();
                    PyObject* close = nullptr;
                    // An iterator without close() is simply dropped. An error from close(), or
                    // from looking it up, replaces GeneratorExit as what the body receives.
                    if (optional_attr(it.ptr(), "close", &close) < 0) {
                        exc = nb::steal(PyErr_GetRaisedException());
                    } else if (close) {
                        PyObject* r = PyObject_CallNoArgs(close);
                        Py_DECREF(close);
                        if (r) Py_DECREF(r);
                        else exc = nb::steal(PyErr_GetRaisedException());
                    }
                } else {
                    PyObject* thrower = nullptr;
                    // An iterator without throw() is dropped and the exception goes on to the body
                    // unchanged; an error while looking throw() up takes the exception's place.
                    if (optional_attr(it.ptr(), "throw", &thrower) < 0) {
                        p->delegate = nb::object();
                        exc = nb::steal(PyErr_GetRaisedException());
                    } else if (thrower) {
                        PyObject* r = PyObject_CallOneArg(thrower, exc.ptr());
                        Py_DECREF(thrower);
                        // The iterator caught the exception and yielded again, so it stays the
                        // delegate and the body is not resumed.
                        if (r) {
                            *out = r;
                            return Outcome::passed;
                        }
                        p->delegate = nb::object();
                        // StopIteration means that the iterator caught the exception and returned:
                        // its value becomes the result of the await and the body sees no error.
                        // Otherwise the body gets what the iterator raised, which may be a
                        // different exception from the one thrown in.
                        if (PyObject* v = take_stop_value()) {
                            exc = nb::object();
                            sending = nb::steal(v);
                        } else {
                            exc = nb::steal(PyErr_GetRaisedException());
                        }
                    } else {
                        p->delegate = nb::object();
                    }
                }
            } else {
                PyObject* r = nullptr;
                // PyIter_Send gives the iterator's return value directly, without a StopIteration
                // to unpack. An iterator that ends with `return 7` gives PYGEN_RETURN and 7, which
                // the body then receives as the result of its co_await.
                PySendResult s = PyIter_Send(it.ptr(), sending.ptr(), &r);
                if (s == PYGEN_NEXT) {
                    *out = r;
                    return Outcome::passed;
                }
                p->delegate = nb::object();
                if (s == PYGEN_RETURN) sending = nb::steal(r);
                else exc = nb::steal(PyErr_GetRaisedException());
            }
        }
        // Into the body.
        if (exc) p->thrown = std::move(exc);
        else p->sent = sending;
        // Cleared for the next turn, which would otherwise throw the same exception into the
        // iterator the body awaits next.
        exc = nb::object();
        // Runs the body on this stack until it suspends or ends. An exception that it lets out is
        // found in the promise's `failure` afterwards.
        f->handle.resume();
        if (f->handle.done()) {
            // The failure and the result are taken out before finish, which destroys the promise
            // that holds them. A body that ended without a value gives None.
            std::exception_ptr failure = p->failure;
            nb::object result = p->out ? std::move(p->out) : nb::none();
            finish(f);
            if (failure) {
                // Raised only after finish, so the destructors of the body's locals do not run
                // with this error already set.
                raise_failure(f, failure);
                return Outcome::failed;
            }
            *out = result.release().ptr();
            return Outcome::returned;
        }
        // The flag is reset at once; otherwise the next suspension would be taken for a yield even
        // if it were a co_await.
        if (p->yielded) {
            p->yielded = false;
            *out = p->out.release().ptr();
            return Outcome::yielded;
        }
        // A co_await: its iterator is driven next, starting with None.
        sending = nb::none();
        // Suspended with neither a value nor an iterator, the body waits for something this loop
        // cannot drive, so it is ended here.
        if (!p->delegate) {
            PyErr_SetString(PyExc_SystemError, "coroutine body suspended without a value or an awaitable");
            finish(f);
            return Outcome::failed;
        }
    }
}

PyObject* new_exception(PyObject* type) { return PyObject_CallNoArgs(type); }

// throw(value), throw(type[, value[, traceback]]): the exception instance (new reference), or null.
// method: "throw" or "athrow", as the interpreter's messages name it.
PyObject* thrown_exception(const char* method, PyObject* const* args, Py_ssize_t n) {
    if (n < 1) {
        PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", method, n);
        return nullptr;
    }
    if (n > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected at most 3 arguments, got %zd", method, n);
        return nullptr;
    }
    // When warnings are turned into errors, this returns a negative number with the exception set,
    // and the call ends with it.
    if (n > 1 && PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                  "the (type, exc, tb) signature of %s() is deprecated, "
                                  "use the single-arg signature instead.",
                                  method) < 0)
        return nullptr;
    PyObject* typ = args[0];
    PyObject* val = n > 1 ? args[1] : Py_None;
    PyObject* tb = n > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    // Builds the instance as `raise` does: no value means no arguments, an instance of the class
    // is used as it is, a tuple is spread, and another value is the single argument.
    // throw(ValueError, (1, 2)) gives ValueError(1, 2).
    if (PyExceptionClass_Check(typ)) {
        if (val == Py_None) exc = PyObject_CallNoArgs(typ);
        else if (PyObject_IsInstance(val, typ) == 1) exc = Py_NewRef(val);
        else if (PyTuple_Check(val)) exc = PyObject_Call(typ, val, nullptr);
        else exc = PyObject_CallOneArg(typ, val);
        // An exception class can have a __new__ that returns something else, so the result is
        // checked before it is used as an exception.
        if (exc && !PyExceptionInstance_Check(exc)) {
            Py_DECREF(exc);
            PyErr_SetString(PyExc_TypeError, "calling the exception class did not give an exception");
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    // A traceback given explicitly replaces the one on the instance; without it, an instance
    // raised before keeps its own.
    if (exc && tb != Py_None) PyException_SetTraceback(exc, tb);
    return exc;
}

// --- generator and coroutine -----------------------------------------------

PySendResult frame_am_send(PyObject* self, PyObject* value, PyObject** result) {
    FrameObject* f = as_frame(self);
    // A finished generator simply reports its end again. A finished coroutine goes on to advance,
    // which refuses it with RuntimeError.
    if (!f->handle && f->kind != FlowKind::coroutine) {
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    Outcome o = advance(f, value, nullptr, result);
    if (o == Outcome::failed) return PYGEN_ERROR;
    return o == Outcome::returned ? PYGEN_RETURN : PYGEN_NEXT;
}

// The return value as StopIteration(value) (None: no value, as a generator's end).
PyObject* stop_with(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // The instance is made by a call so that a tuple stays one value. Set directly as the error's
    // value, (1, 2) would be spread into two arguments and StopIteration.value would be 1.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (exc) {
        PyErr_SetRaisedException(exc);
    }
    return nullptr;
}

// Turns the three-way result of a send into what a Python method returns: the value itself, or
// null with StopIteration or the failure set. The reference in r is passed on or consumed.
PyObject* frame_result(PySendResult s, PyObject* r) {
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) return stop_with(r);
    return nullptr;
}

PyObject* frame_iternext(PyObject* self) {
    PyObject* r = nullptr;
    PySendResult s = frame_am_send(self, Py_None, &r);
    // tp_iternext may report the end as null with no error set, which spares a loop the exception.
    // A return value other than None still needs a StopIteration to carry it.
    if (s == PYGEN_RETURN && r == Py_None) {
        Py_DECREF(r);
        return nullptr;  // the end, without an exception object
    }
    return frame_result(s, r);
}

PyObject* frame_send(PyObject* self, PyObject* value) {
    PyObject* r = nullptr;
    PySendResult st = frame_am_send(self, value, &r);
    return frame_result(st, r);
}

PyObject* frame_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    PyObject* exc = thrown_exception("throw", args, n);
    if (!exc) return nullptr;
    PyObject* r = nullptr;
    // advance takes over the reference to exc on all its paths, so it is not released here.
    Outcome o = advance(as_frame(self), nullptr, exc, &r);
    if (o == Outcome::failed) return nullptr;
    if (o == Outcome::returned) return stop_with(r);
    return r;
}

// close(): GeneratorExit at the suspension point; a body that yields again is an error.
int close_frame(FrameObject* f) {
    // Closing a body that is over succeeds and does nothing, so close() can be repeated.
    if (!f->handle) return 0;
    // No code of the body has run, so there is nothing for GeneratorExit to unwind; the waiting
    // coroutine is destroyed as it stands.
    if (!f->started) {
        finish(f);
        return 0;
    }
    PyObject* exc = new_exception(PyExc_GeneratorExit);
    if (!exc) return -1;
    PyObject* r = nullptr;
    Outcome o = advance(f, nullptr, exc, &r);
    // The body caught GeneratorExit and then yielded or awaited again. It stays suspended at that
    // new point; only the value it gave is dropped.
    if (o == Outcome::yielded || o == Outcome::passed) {
        Py_DECREF(r);
        PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind_word(f->kind));
        return -1;
    }
    if (o == Outcome::returned) {
        Py_DECREF(r);
        return 0;
    }
    // These two are the expected ends of a closed body. Another exception, such as one from its
    // clean-up, goes to the caller of close().
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

PyObject* frame_close(PyObject* self, PyObject*) {
    if (close_frame(as_frame(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* frame_self(PyObject* self) { return Py_NewRef(self); }

// `await coro`: a coroutine suspended in an await of its own already has an awaiter.
PyObject* coroutine_await(PyObject* self) {
    FrameObject* f = as_frame(self);
    if (f->promise && f->promise->delegate) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// --- asynchronous generator ----------------------------------------------------

enum class StepMode { send, throw_, close };

// The awaitable that __anext__, asend, athrow and aclose return. Making one runs none of the body;
// the first send does, and later sends go to whatever the body awaits. It serves a single await,
// and its reference to the generator keeps that alive while the step is pending.
struct StepObject {
    PyObject_HEAD PyObject* gen;
    // Null for aclose, whose GeneratorExit is made when the step is first driven.
    PyObject* value;  // what asend sends, or the exception athrow throws
    StepMode mode;
    int state;  // 0: not started, 1: running, 2: done
};

StepObject* as_step(PyObject* o) { return reinterpret_cast<StepObject*>(o); }
PyTypeObject* step_type();

// sys.get_asyncgen_hooks(), once per generator, before its first step.
int init_hooks(FrameObject* f) {
    if (f->hooks_done) return 0;
    // Marked before the hooks are called, so a hook that fails is not called again: the first step
    // reports its error and later ones go ahead.
    f->hooks_done = true;
    try {
        auto [firstiter, finalizer] = unpack<2>(import_attr("sys", "get_asyncgen_hooks")());
        if (!finalizer.is_none()) f->finalizer = finalizer.release().ptr();
        // An event loop such as asyncio's learns of the generator here and can then close it when
        // the loop shuts down.
        if (!firstiter.is_none()) firstiter(nb::handle(reinterpret_cast<PyObject*>(f)));
    } catch (...) {
        set_error_from_cpp(PyExc_SystemError);
        return -1;
    }
    return 0;
}

PyObject* new_step(PyObject* gen, StepMode mode, PyObject* value) {
    // The hooks run when the step is made, not when it is awaited, so a loop knows of the
    // generator before any of its body runs.
    if (init_hooks(as_frame(gen)) < 0) return nullptr;
    StepObject* s = PyObject_GC_New(StepObject, step_type());
    if (!s) return nullptr;
    s->gen = Py_NewRef(gen);
    s->value = Py_XNewRef(value);
    s->mode = mode;
    s->state = 0;
    // Tracked only when all the fields are set, because the collector may visit the object from
    // this moment on.
    PyObject_GC_Track(s);
    return reinterpret_cast<PyObject*>(s);
}

PyObject* agen_anext(PyObject* self) { return new_step(self, StepMode::send, Py_None); }
PyObject* agen_asend(PyObject* self, PyObject* value) { return new_step(self, StepMode::send, value); }
PyObject* agen_aclose(PyObject* self, PyObject*) { return new_step(self, StepMode::close, nullptr); }
PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    PyObject* exc = thrown_exception("athrow", args, n);
    if (!exc) return nullptr;
    PyObject* s = new_step(self, StepMode::throw_, exc);
    // The step holds its own reference to the exception, so this one is dropped whether or not the
    // step could be made.
    Py_DECREF(exc);
    return s;
}

// Turns an outcome of advance into the await protocol. A value passed out of an inner await goes
// to the event loop and leaves the step open; each other outcome completes the step and frees the
// generator for the next one.
PySendResult step_outcome(StepObject* s, Outcome o, PyObject* r, PyObject** result) {
    FrameObject* f = as_frame(s->gen);
    if (o == Outcome::passed) {
        // Stays set between the sends of one step, so another asend() begun while this one waits
        // in the event loop is refused.
        f->running_async = true;
        *result = r;
        return PYGEN_NEXT;
    }
    s->state = 2;
    f->running_async = false;
    if (o == Outcome::yielded) {
        // Yielding in answer to aclose() means that the body swallowed GeneratorExit.
        if (s->mode == StepMode::close) {
            Py_DECREF(r);
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
            return PYGEN_ERROR;
        }
        *result = r;  // the awaitable's own result: StopIteration(value)
        return PYGEN_RETURN;
    }
    if (o == Outcome::returned) {
        Py_DECREF(r);
        if (s->mode == StepMode::close) {
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        // The end of the body is the end of the `async for` that drives it, so an awaited asend()
        // or athrow() raises StopAsyncIteration.
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    }
    // For aclose() these exceptions are the normal end and the await gives None; the same
    // exceptions leave an athrow() as errors.
    if (s->mode == StepMode::close &&
        (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
        PyErr_Clear();
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

PySendResult step_am_send(PyObject* self, PyObject* value, PyObject** result) {
    StepObject* s = as_step(self);
    FrameObject* f = as_frame(s->gen);
    if (s->state == 2) {
        PyErr_SetString(PyExc_RuntimeError, s->mode == StepMode::send
                                                ? "cannot reuse already awaited __anext__()/asend()"
                                                : "cannot reuse already awaited aclose()/athrow()");
        return PYGEN_ERROR;
    }
    PyObject* r = nullptr;
    if (s->state == 0) {
        // A different step of this generator is suspended in an await. Two tasks iterating over
        // one generator meet here, and the second gets the error while its step stays at state 0.
        if (f->running_async) {
            PyErr_SetString(PyExc_RuntimeError,
                            s->mode == StepMode::send
                                ? "anext(): asynchronous generator is already running"
                                : (s->mode == StepMode::close ? "aclose(): asynchronous generator is already running"
                                                              : "athrow(): asynchronous generator is already running"));
            return PYGEN_ERROR;
        }
        if (!f->handle) {
            s->state = 2;
            // athrow() on a finished generator ends as aclose() does, with None.
            if (s->mode != StepMode::send) {
                *result = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        s->state = 1;
        Outcome o;
        // An event loop starts an await by sending None, which here stands for the value given to
        // asend(). A first value other than None is used in its place.
        if (s->mode == StepMode::send) {
            o = advance(f, value == Py_None ? s->value : value, nullptr, &r);
        } else {
            // advance takes over the reference, so athrow passes an additional one and the step
            // keeps its own until it is released.
            PyObject* exc = s->mode == StepMode::close ? new_exception(PyExc_GeneratorExit) : Py_NewRef(s->value);
            if (!exc) return PYGEN_ERROR;
            // aclose() before the first step destroys the body without running it, as close_frame
            // does for the other kinds.
            if (s->mode == StepMode::close && !f->started) {
                Py_DECREF(exc);
                finish(f);
                s->state = 2;
                *result = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            o = advance(f, nullptr, exc, &r);
        }
        return step_outcome(s, o, r, result);
    }
    // The step is already under way, so the value is the event loop's answer and goes to the
    // iterator the body awaits, not to its co_yield.
    Outcome o = advance(f, value, nullptr, &r);
    return step_outcome(s, o, r, result);
}

PyObject* step_iternext(PyObject* self) {
    PyObject* r = nullptr;
    PySendResult st = step_am_send(self, Py_None, &r);
    return frame_result(st, r);
}

PyObject* step_send(PyObject* self, PyObject* value) {
    PyObject* r = nullptr;
    PySendResult st = step_am_send(self, value, &r);
    return frame_result(st, r);
}

PyObject* step_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    StepObject* s = as_step(self);
    if (s->state == 2) {
        PyErr_SetString(PyExc_RuntimeError, s->mode == StepMode::send
                                                ? "cannot reuse already awaited __anext__()/asend()"
                                                : "cannot reuse already awaited aclose()/athrow()");
        return nullptr;
    }
    PyObject* exc = thrown_exception("throw", args, n);
    if (!exc) return nullptr;
    FrameObject* f = as_frame(s->gen);
    s->state = 1;
    PyObject* r = nullptr;
    // The exception goes in wherever the generator is suspended, whatever the step was made for.
    // This is how the cancellation of an asyncio task gets from the awaiting code to the iterator
    // that the body awaits.
    Outcome o = advance(f, nullptr, exc, &r);
    PyObject* result = nullptr;
    PySendResult st = step_outcome(s, o, r, &result);
    return frame_result(st, result);
}

PyObject* step_close(PyObject* self, PyObject*) {
    StepObject* s = as_step(self);
    // Only a step that had begun may clear the flag: one still at state 0 can exist beside another
    // that is running, and closing it must not release that one's hold.
    if (s->state == 1) as_frame(s->gen)->running_async = false;
    s->state = 2;
    Py_RETURN_NONE;
}

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_step(self)->gen);
    Py_VISIT(as_step(self)->value);
    // Instances of a type made from a spec hold a reference to it, which the collector has to see
    // to find cycles through the type.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int step_clear(PyObject* self) {
    Py_CLEAR(as_step(self)->gen);
    Py_CLEAR(as_step(self)->value);
    return 0;
}

void step_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before the fields are released, since releasing them can start a collection that
    // would visit a half-cleared object.
    PyObject_GC_UnTrack(self);
    step_clear(self);
    type->tp_free(self);
    // tp_free does not drop the reference that the instance held to its type, so it is dropped
    // here, last, when the type is no longer needed.
    Py_DECREF(type);
}

PyObject* step_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t n) { return step_throw(self, args, n); }

PyMethodDef step_methods[] = {
    {"send", step_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_throw_method)), METH_FASTCALL, nullptr},
    {"close", step_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* step_type() {
    // Made at first use, with a reference that is never given up, so the pointer stays valid for
    // all later steps.
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(step_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(step_clear)},
            {Py_tp_iter, reinterpret_cast<void*>(frame_self)},
            {Py_tp_iternext, reinterpret_cast<void*>(step_iternext)},
            {Py_am_await, reinterpret_cast<void*>(frame_self)},
            {Py_am_send, reinterpret_cast<void*>(step_am_send)},
            {Py_tp_methods, step_methods},
            {0, nullptr},
        };
        // Python code cannot instantiate the type, so each step comes from new_step with its
        // generator set; the functions above use `gen` without a null check.
        static PyType_Spec spec = {"norvanecore.async_generator_step", sizeof(StepObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                       Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                   slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw nb::python_error();
        return reinterpret_cast<PyTypeObject*>(t);
    }();
    return type;
}

// --- the frame object's life ---------------------------------------------------

int frame_traverse(PyObject* self, visitproc visit, void* arg) {
    FrameObject* f = as_frame(self);
    Py_VISIT(f->values);
    Py_VISIT(f->rest);
    Py_VISIT(f->keywords);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->code);
    Py_VISIT(f->finalizer);
    // The promise goes with the coroutine, so it is looked into only while the body is unfinished.
    // `delegate` is the iterator being awaited and `out` a value on its way to the caller; either
    // may be null, which Py_VISIT skips.
    if (f->promise) {
        Py_VISIT(f->promise->delegate.ptr());
        Py_VISIT(f->promise->out.ptr());
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int frame_clear(PyObject* self) {
    FrameObject* f = as_frame(self);
    // A coroutine may be destroyed only while it is suspended, so a body that is executing is left
    // alone.
    if (!f->running) finish(f);
    Py_CLEAR(f->finalizer);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_CLEAR(f->module);
    // The body may still read its arguments while it runs: those stay until dealloc.
    return 0;
}

// An unfinished generator or coroutine is closed when it goes, so its body's
// clean-up runs; an asynchronous generator is handed to the event loop's
// finaliser hook (asyncio schedules its aclose()), else closed at once.
void frame_finalize(PyObject* self) {
    FrameObject* f = as_frame(self);
    if (f->kind == FlowKind::coroutine && f->handle && !f->started) {
        // As Python warns of a coroutine made and dropped without running.
        PyObject* saved = PyErr_GetRaisedException();
        // A warning turned into an exception cannot leave a finaliser, so it is reported as
        // unraisable instead.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             f->qualname ? f->qualname : Py_None) < 0)
            PyErr_WriteUnraisable(self);
        PyErr_SetRaisedException(saved);
        return;
    }
    // A body that is over or never began has no clean-up of its own to run, and one that is
    // executing cannot be closed from here.
    if (!f->handle || !f->started || f->running) return;
    // An object can be released while another exception is on its way, so the current error is put
    // aside and restored after the clean-up.
    PyObject* saved = PyErr_GetRaisedException();
    if (f->kind == FlowKind::async_generator && f->finalizer) {
        PyObject* hook = f->finalizer;
        f->finalizer = nullptr;
        // The hook receives this object itself. If it keeps a reference, as a scheduled aclose()
        // does, the generator lives on and frame_dealloc stops at its first check.
        PyObject* r = PyObject_CallOneArg(hook, self);
        Py_DECREF(hook);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(self);
    } else if (close_frame(f) < 0) {
        PyErr_WriteUnraisable(self);
    }
    // The hook's aclose() still has to run the body's clean-up: dealloc (or that
    // aclose) ends the body, not this.
    PyErr_SetRaisedException(saved);
}

void frame_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Runs frame_finalize while the object is still whole. A negative result means that something
    // took a new reference, so nothing may be freed.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    FrameObject* f = as_frame(self);
    // Comes before any field is released, so that a weak reference's callback cannot reach a
    // half-freed object.
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    // Must come before the arguments are dropped below: destructors of the body's locals may still
    // use them. frame_clear then finds the body already gone.
    finish(f);
    frame_clear(self);
    Py_CLEAR(f->values);
    Py_CLEAR(f->rest);
    Py_CLEAR(f->keywords);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* frame_repr(PyObject* self) {
    FrameObject* f = as_frame(self);
    return PyUnicode_FromFormat("<%s object %S at %p>", kind_word(f->kind), f->qualname ? f->qualname : Py_None, self);
}

PyObject* get_name(PyObject* self, void*) {
    PyObject* n = as_frame(self)->name;
    return Py_NewRef(n ? n : Py_None);
}
PyObject* get_qualname(PyObject* self, void*) {
    PyObject* n = as_frame(self)->qualname;
    return Py_NewRef(n ? n : Py_None);
}
PyObject* get_running(PyObject* self, void*) {
    FrameObject* f = as_frame(self);
    // An asynchronous generator counts as running for the whole of a step, even while that step
    // waits in the event loop; the other kinds only while advance is at work.
    return PyBool_FromLong(f->kind == FlowKind::async_generator ? f->running_async : f->running);
}
PyObject* get_suspended(PyObject* self, void*) {
    FrameObject* f = as_frame(self);
    // False before the first step, since a new body waits at its start and has not suspended
    // itself, and false again once it is over.
    return PyBool_FromLong(f->handle && f->started && !f->running);
}
// The iterator of the co_await in progress, or None while the body stands at a co_yield, has not
// begun or is over.
PyObject* get_awaited(PyObject* self, void*) {
    FrameObject* f = as_frame(self);
    if (f->promise && f->promise->delegate) return Py_NewRef(f->promise->delegate.ptr());
    Py_RETURN_NONE;
}

PyObject* frame_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t n) { return frame_throw(self, args, n); }
PyObject* agen_athrow_method(PyObject* self, PyObject* const* args, Py_ssize_t n) { return agen_athrow(self, args, n); }

// The detour through void (*)() keeps compilers from warning about the mismatched function type.
// METH_FASTCALL in the method table tells the interpreter the real signature, so the two must be
// used together.
PyCFunction fastcall(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// PyType_FromSpec takes the position of the weak reference list from a member of this name.
// asyncio keeps its asynchronous generators in a WeakSet, which needs it.
PyMemberDef frame_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(FrameObject, weaklist)), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Builds one Python type for each kind over the same struct. The slots common to all come first,
// and the switch adds the protocol and the attribute names of the kind.
PyTypeObject* make_type(FlowKind kind) {
    // These tables are static because the finished type goes on pointing at them.
    static PyMethodDef generator_methods[] = {
        {"send", frame_send, METH_O, nullptr},
        {"throw", fastcall(frame_throw_method), METH_FASTCALL, nullptr},
        {"close", frame_close, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyMethodDef agen_methods[] = {
        {"asend", agen_asend, METH_O, nullptr},
        {"athrow", fastcall(agen_athrow_method), METH_FASTCALL, nullptr},
        {"aclose", agen_aclose, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef generator_getset[] = {
        {"__name__", get_name, nullptr, nullptr, nullptr},
        {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
        {"gi_running", get_running, nullptr, nullptr, nullptr},
        {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
        {"gi_yieldfrom", get_awaited, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyGetSetDef coroutine_getset[] = {
        {"__name__", get_name, nullptr, nullptr, nullptr},
        {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
        {"cr_running", get_running, nullptr, nullptr, nullptr},
        {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
        {"cr_await", get_awaited, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyGetSetDef agen_getset[] = {
        {"__name__", get_name, nullptr, nullptr, nullptr},
        {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
        {"ag_running", get_running, nullptr, nullptr, nullptr},
        {"ag_await", get_awaited, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
        {Py_tp_finalize, reinterpret_cast<void*>(frame_finalize)},
        {Py_tp_repr, reinterpret_cast<void*>(frame_repr)},
        {Py_tp_members, frame_members},
    };
    const char* name = "norvanecore.generator";
    const char* abc = "Generator";
    switch (kind) {
    case FlowKind::generator:
        slots.push_back({Py_tp_iter, reinterpret_cast<void*>(frame_self)});
        slots.push_back({Py_tp_iternext, reinterpret_cast<void*>(frame_iternext)});
        slots.push_back({Py_am_send, reinterpret_cast<void*>(frame_am_send)});
        slots.push_back({Py_tp_methods, generator_methods});
        slots.push_back({Py_tp_getset, generator_getset});
        break;
    case FlowKind::coroutine:
        name = "norvanecore.coroutine";
        abc = "Coroutine";
        // __await__ gives the coroutine itself, which is its own iterator.
        slots.push_back({Py_am_await, reinterpret_cast<void*>(coroutine_await)});
        // tp_iternext is given without tp_iter: `await` can drive the coroutine, while a `for`
        // loop over it is refused, as with Python's own coroutines.
        slots.push_back({Py_tp_iternext, reinterpret_cast<void*>(frame_iternext)});
        slots.push_back({Py_am_send, reinterpret_cast<void*>(frame_am_send)});
        slots.push_back({Py_tp_methods, generator_methods});
        slots.push_back({Py_tp_getset, coroutine_getset});
        break;
    case FlowKind::async_generator:
        name = "norvanecore.async_generator";
        abc = "AsyncGenerator";
        slots.push_back({Py_am_aiter, reinterpret_cast<void*>(frame_self)});
        slots.push_back({Py_am_anext, reinterpret_cast<void*>(agen_anext)});
        // There is no send or throw here: an asynchronous generator is advanced only by awaiting
        // the steps that these methods make.
        slots.push_back({Py_tp_methods, agen_methods});
        slots.push_back({Py_tp_getset, agen_getset});
        break;
    }
    slots.push_back({0, nullptr});
    static std::vector<std::vector<PyType_Slot>> kept;  // PyType_FromSpec copies, but keep it simple and alive
    kept.push_back(slots);
    // Indexed by the value of the kind, as is the array in frame_type, so the enumerators must
    // stay within 0 to 2.
    static PyType_Spec specs[3];
    PyType_Spec& spec = specs[static_cast<int>(kind)];
    spec = {name, sizeof(FrameObject), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            kept.back().data()};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    // isinstance(obj, collections.abc.Generator) and its kin hold, and asyncio takes the coroutines.
    import_attr("collections.abc", abc).attr("register")(nb::handle(t));
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

PyTypeObject* frame_type(FlowKind kind) {
    static PyTypeObject* types[3] = {};
    PyTypeObject*& t = types[static_cast<int>(kind)];
    if (!t) t = make_type(kind);
    return t;
}

// A code object for `__code__` whose flags carry the kind, with the parameter
// names of the function, made once per function. Its co_filename names the
// module and the C++ file, "norvanecore/<module>: <file>.cpp", its
// co_firstlineno the body's line there: no file of that name exists, so
// traceback, inspect and pytest show the place and read no source.
nb::object kind_code(const FunctionName& id, std::span<const Param> params, FlowKind kind, const Def& def) {
    // A small function is compiled for the flags and argument names of its code object; the work
    // itself is done by the C++ body. A generator with parameters a and *b gives "def f(a, *b):
    // yield".
    std::string source = kind == FlowKind::generator ? "def f(" : "async def f(";
    bool first = true;
    for (const Param& p : params) {
        if (!first) source += ", ";
        first = false;
        if (p.collects) source += "*";
        if (p.collects_keywords) source += "**";
        source += p.name;
    }
    // the body on the def's line: every instruction on co_firstlineno, which is where a frame of it stands
    // whatever instruction an interpreter takes its line from (3.13 reads the first one's)
    source += "): ";
    // `yield` makes the other two kinds generators. Inside the coroutine's `async def` it would
    // give the flags of an asynchronous generator, hence `pass`.
    source += kind == FlowKind::coroutine ? "pass\n" : "yield\n";
    nb::dict ns;
    nb::object module = id.module ? nb::borrow(id.module) : nb::str("norvanecore");
    nb::object where = (Text() << module.attr("replace")(".", "/") << ": " << (def.file ? def.file : "?")).done();
    nb::object code = import_attr("builtins", "compile")(text(source), where, "exec");
    import_attr("builtins", "exec")(code, ns);
    nb::object made = ns["f"].attr("__code__");
    // The compiled function is called f, so the copy gets the real names. The line is at least 1
    // even when the definition gives 0.
    return made.attr("replace")("co_name"_a = nb::str(id.name), "co_qualname"_a = id.qualname,
                                "co_firstlineno"_a = std::max(def.line, 1));
}

nb::object flow_function(const FunctionName& id, const Def& def, std::span<const Param> params,
                         std::span<const Declared> declared, void (*body)(), FlowKind kind) {
    frame_type(kind);  // the type and its registration exist before the first call
    nb::object f = detail::make_flow_function(id, params, declared, body, kind);
    f.attr("__code__") = kind_code(id, params, kind, def);
    return f;
}

}  // namespace

nb::object detail::start_flow(FlowKind kind, void (*body)(), const Args& args, nb::handle name, nb::handle qualname,
                              nb::handle code, nb::handle module) {
    // The arguments are copied into a tuple of the frame's own, because the body runs long after
    // the call that passed them has returned.
    PyObject* values = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
    if (!values) throw nb::python_error();
    nb::object kept_values = nb::steal(values);
    for (size_t i = 0; i < args.size(); ++i)
        PyTuple_SET_ITEM(values, static_cast<Py_ssize_t>(i), Py_NewRef(args.raw(i)));
    // Fetched before the frame is allocated, so an exception here leaves no frame with unset
    // fields behind.
    nb::object rest = args.rest_tuple();
    nb::object keywords = args.keywords();

    FrameObject* f = PyObject_GC_New(FrameObject, frame_type(kind));
    if (!f) throw nb::python_error();
    f->kind = kind;
    f->handle = nullptr;
    f->promise = nullptr;
    f->values = kept_values.release().ptr();
    f->rest = rest.release().ptr();
    f->keywords = keywords.release().ptr();
    f->name = Py_XNewRef(name.ptr());
    f->qualname = Py_XNewRef(qualname.ptr());
    f->code = Py_XNewRef(code.ptr());
    f->module = Py_XNewRef(module.ptr());
    f->finalizer = nullptr;
    f->weaklist = nullptr;
    f->started = f->running = f->running_async = f->hooks_done = false;
    // PyObject_GC_New does not clear the struct, so each field is set before this line. From here
    // an exception releases the object through frame_dealloc, which reads them.
    nb::object result = nb::steal(reinterpret_cast<PyObject*>(f));
    // Built on the frame's containers and not on `args`, so what the body reads lives as long as
    // the frame does.
    Call call(f->values, f->rest, f->keywords);
    // Only creates the body's coroutine: it waits at its start.
    switch (kind) {
    case FlowKind::generator: {
        // The body was stored as a plain void (*)() and is cast back to the type its kind stands
        // for. A kind that does not match the body would call it through the wrong type.
        Generator g = reinterpret_cast<GeneratorBody>(body)(call);
        f->handle = g.handle;
        f->promise = g.promise;
        break;
    }
    case FlowKind::coroutine: {
        Coroutine c = reinterpret_cast<CoroutineBody>(body)(call);
        f->handle = c.handle;
        f->promise = c.promise;
        break;
    }
    case FlowKind::async_generator: {
        AsyncGenerator a = reinterpret_cast<AsyncGeneratorBody>(body)(call);
        f->handle = a.handle;
        f->promise = a.promise;
        break;
    }
    }
    // Tracked last, when handle and promise are in place for frame_traverse.
    PyObject_GC_Track(f);
    return result;
}

nb::object make_function(const FunctionName& id, const Def& def) {
    def.placed = true;
    std::vector<Param> params;
    def.params(params);
    // The declared types in the order of the parameters, then the return type, as a `def` lists them.
    std::vector<Declared> declared;
    for (const Param& p : params)
        if (p.type) declared.push_back({p.name, p.type});
    if (def.returns && *def.returns) declared.push_back({"return", def.returns});
    // The first of body, generator and coroutine that is set decides the kind, and an asynchronous
    // generator is assumed when none is. by_position is passed on only if it belongs to this very
    // body.
    if (def.body)
        return detail::make_body_function(id, params, declared, def.body,
                                          def.by_position_body == def.body ? def.by_position : nullptr);
    if (def.generator)
        return flow_function(id, def, params, declared, reinterpret_cast<void (*)()>(def.generator),
                             FlowKind::generator);
    if (def.coroutine)
        return flow_function(id, def, params, declared, reinterpret_cast<void (*)()>(def.coroutine),
                             FlowKind::coroutine);
    return flow_function(id, def, params, declared, reinterpret_cast<void (*)()>(def.async_generator),
                         FlowKind::async_generator);
}

}  // namespace nvx
