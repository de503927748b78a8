// ApiFuncMeta and APIFuncAnalyzer: whether an API module's `run` must be
// awaited and which pydantic model its `payload` declares, read from the
// source text through the interpreter's own inspect and ast (never by calling
// `run` or evaluating its annotation); and the body of apps.call_api, which
// calls `run` in process the way the serving side will.
#include "app_assist.hpp"

namespace nvx::app_assist {

namespace {

constexpr const char* no_annotation =
    "Api function has payload, but has no type annotation. Will convert data into dict if content-type is "
    "application/json.";
constexpr const char* binop_form = "Api function has a payload of complex BinOp type, e.g. MyClass | None";
constexpr const char* subscript_form =
    "Api function has a payload of complex Subscript type, e.g. Union, Optional etc. ";
constexpr const char* model_found = "Api function has a payload of pydantic model type: ";
constexpr const char* name_unresolved = "Could not analyze run function payload type.";
constexpr const char* unknown_type =
    "The 'payload' argument in the 'run' function has an unknown type. To correctly handle incoming JSON as a "
    "dict, leave the type annotation empty (e.g., 'def run(payload)'), or explicitly specify 'dict' (e.g., 'def "
    "run(payload: dict)'). Alternatively, you can use a Pydantic model (e.g., 'def run(payload: MyModel)'), where "
    "'MyModel' inherits from BaseModel (e.g., 'class MyModel(BaseModel)'). For more complex cases, consider "
    "removing the 'payload' parameter and accessing the data directly from the 'request' object (e.g., 'def "
    "run(request)'), which will be of type FastAPI/Starlette Request.";

struct Tree {
    nb::object ast;
    bool is(nb::handle node, const char* kind) const { return is_instance(node, ast.attr(kind)); }
    bool is_name(nb::handle node) const { return is(node, "Name"); }
};

// What looking a name up in the API module's namespace gave.
enum class Resolved { missing, model, builtin_dict, other };

// `name` looked up as a bare name is read with globals_dict as the global
// namespace: globals_dict, then the interpreter's built-ins. Nothing is
// evaluated. A name bound nowhere is reported and counts as unresolved; a
// model class becomes the payload model.
Resolved resolve(nb::handle name, nb::handle globals_dict, nb::handle base_model, nb::object& model) {
    nb::object value;
    if (PyObject* found = PyObject_GetItem(globals_dict.ptr(), name.ptr())) {
        value = nb::steal(found);
    } else {
        if (!clear_error_if(PyExc_KeyError)) throw nb::python_error();
        nb::object builtins = import_module("builtins").attr("__dict__");
        PyObject* builtin = PyDict_GetItemWithError(builtins.ptr(), name.ptr());
        if (!builtin) {
            if (PyErr_Occurred()) throw nb::python_error();
            nb::object error =
                nb::handle(PyExc_NameError)((Text() << "name '" << name << "' is not defined").done(), "name"_a = name);
            Handling handling(error);
            Logger::of(global("APIFuncAnalyzer")).warning(name_unresolved, exc_info_handled());
            return Resolved::missing;
        }
        value = nb::borrow(builtin);
    }
    // issubclass(value, BaseModel): a value that is not a class raises here, uncaught.
    int derived = PyObject_IsSubclass(value.ptr(), base_model.ptr());
    if (derived < 0) throw nb::python_error();
    if (derived) {
        Logger::of(global("APIFuncAnalyzer")).debug((Text() << model_found << value.attr("__name__")).done());
        model = value;
        return Resolved::model;
    }
    return value.is(reinterpret_cast<PyObject*>(&PyDict_Type)) ? Resolved::builtin_dict : Resolved::other;
}

// The payload model of a present annotation, classified by its syntax (the
// first form that matches applies); logs as it goes, then warns when no model
// came of it, unless the annotation is the plain `dict` the warning suggests.
nb::object payload_model(const Tree& tree, nb::handle annotation, nb::handle globals_dict, nb::handle base_model) {
    nb::object model = nb::none();
    bool plain_dict = false;
    if (tree.is(annotation, "BinOp") && tree.is_name(annotation.attr("left"))) {
        // MyModel | None: only the left operand is looked at.
        Logger::of(global("APIFuncAnalyzer")).debug(binop_form);
        resolve(annotation.attr("left").attr("id"), globals_dict, base_model, model);
    } else if (tree.is(annotation, "Subscript") && tree.is_name(annotation.attr("value")) &&
               (equals(annotation.attr("value").attr("id"), nb::str("Union")) ||
                equals(annotation.attr("value").attr("id"), nb::str("Optional")))) {
        Logger::of(global("APIFuncAnalyzer")).debug(subscript_form);
        nb::object index = annotation.attr("slice");
        nb::list candidates;
        if (tree.is(index, "Tuple")) {
            for (nb::handle element : index.attr("elts"))
                if (tree.is_name(element)) candidates.append(element.attr("id"));
        } else if (tree.is_name(index)) {
            candidates.append(index.attr("id"));
        }
        // Each model found replaces the one before: the last one remains.
        for (nb::handle name : candidates) {
            if (equals(name, nb::str("NoneType")) || equals(name, nb::str("None"))) continue;
            resolve(name, globals_dict, base_model, model);
        }
    } else if (tree.is_name(annotation)) {
        plain_dict = resolve(annotation.attr("id"), globals_dict, base_model, model) == Resolved::builtin_dict;
    }
    if (model.is_none() && !plain_dict) Logger::of(global("APIFuncAnalyzer")).warning(unknown_type);
    return model;
}

NVX_DEF(analyze_function, "ApiFuncMeta", (func), (globals_dict)) {
    Tree tree{import_module("ast")};
    nb::object inspect = import_module("inspect");
    nb::object base_model = import_attr("pydantic", "BaseModel");

    nb::object module_tree = tree.ast.attr("parse")(inspect.attr("getsource")(func));
    // The first definition named "run" in ast.walk's breadth-first order; the
    // function object's own name plays no part.
    nb::object definition;
    for (nb::handle node : tree.ast.attr("walk")(module_tree)) {
        if ((tree.is(node, "FunctionDef") || tree.is(node, "AsyncFunctionDef")) &&
            equals(node.attr("name"), nb::str("run"))) {
            definition = nb::borrow(node);
            break;
        }
    }
    if (!definition) raise(PyExc_ValueError, "Function 'run()' not found in api module.");
    bool is_async = tree.is(definition, "AsyncFunctionDef");

    nb::object model = nb::none();
    // Only the parameters that may be given by position or by keyword count:
    // a keyword-only or positional-only `payload` is not the payload.
    for (nb::handle parameter : definition.attr("args").attr("args")) {
        if (!equals(parameter.attr("arg"), nb::str("payload"))) continue;
        nb::object annotation = parameter.attr("annotation");
        if (annotation.is_none()) Logger::of(global("APIFuncAnalyzer")).debug(no_annotation);
        else model = payload_model(tree, annotation, globals_dict, base_model);
        break;
    }
    return global("ApiFuncMeta")("is_async"_a = nb::bool_(is_async), "payload_pydantic_type"_a = model);
}

NVX_DEF(analyze_module, "ApiFuncMeta", (module, "ModuleType")) {
    // getattr(module, "run", None): only a missing attribute counts as None.
    nb::object run = getattr_or(module, "run", nb::none());
    if (run.is_none()) raise(PyExc_ValueError, "API module does not contain a function named 'run'");
    return global("APIFuncAnalyzer").attr("analyze_function")(run, module.attr("__dict__"));
}

NVX_DEF(meta_init, "", (self), (is_async, "bool"),
        (payload_pydantic_type, "type['BaseModel'] | None", nvx::none_value)) {
    self.attr("is_async") = is_async;
    self.attr("payload_pydantic_type") = payload_pydantic_type;
    return nb::none();
}

}  // namespace

void define_api_analyzer(nb::module_& m) {
    ClassStatement meta(
        m, "ApiFuncMeta", {},
        "What the analyser found of an API function: ApiFuncMeta(is_async, payload_pydantic_type=None).");
    meta.def("__init__", "meta_init"_def);
    meta.bind();

    ClassStatement analyzer(m, "APIFuncAnalyzer", {}, "Analyses the ``run`` function of an app's API module.");
    analyzer.attr("logger", global("get_logger")(global("Log").attr("APPS")))
        .def("analyze_function", Kind::static_method,
             "Return the ApiFuncMeta of ``func``; names in its payload annotation are looked up in\n"
             "``globals_dict``.")
        .def("analyze_module", Kind::static_method,
             "Return the ApiFuncMeta of the ``run`` function of the API module ``module``.");
    analyzer.bind();
}

NVX_DEF(call_api, "", (api_module, "ModuleType"), (payload), (is_admin, "bool", false)) {
    nb::object meta = global("APIFuncAnalyzer").attr("analyze_module")(api_module);
    Logger logger = Logger::object(global("apps").attr("logger"));

    nb::object model = meta.attr("payload_pydantic_type");
    // The payload is handed over as given: a wrong kind is only pointed out.
    if (!model.is_none() && !is_instance(payload, import_attr("pydantic", "BaseModel")))
        logger.warning((Text() << "Invalid argument: payload of run() function expects a child class of pydantic "
                                  "BaseModel, but got "
                               << nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(payload.ptr()))))
                           .done());

    bool is_async = truthy(meta.attr("is_async"));
    nb::object name = api_module.attr("__name__");
    logger.debug((Text() << "Calling " << (is_async ? "async " : "") << "API " << name << ".run()").done());
    if (!truthy(name.attr("startswith")("apis.")))
        logger.warning("Your API module is not under 'apis', it might not work as expected after deployment.");

    nb::object result =
        api_module.attr("run")("request"_a = nb::none(), "payload"_a = payload, "is_admin"_a = is_admin);
    // A coroutine function's result runs to completion in an event loop of its own.
    if (is_async) return import_attr("asyncio", "run")(result);
    return result;
}

}  // namespace nvx::app_assist
