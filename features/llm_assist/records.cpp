// The language-model records: pydantic models made as their class statements
// make them, with the annotations as texts that pydantic resolves in this
// module's namespace (so `list[NvxLangMessage]` finds the record made just
// before). The dict defaults are pydantic's: it gives every record its own
// copy, so no two records share one dictionary.
#include "llm_assist.hpp"

namespace nvx::llm_assist {

namespace {
// pydantic keeps the locals of the frame that created a model as the first
// place to look names up when it is rebuilt; made from C++, that frame is the
// import machinery's. A model made by the module body looks its names up in
// this module alone, as pydantic's own create_model arranges.
void bind_record(ClassStatement& c) { c.bind().attr("__pydantic_parent_namespace__") = nb::none(); }

// pydantic's (name, value) pairs of the record's text forms, with secrets as
// "***": the package's one rule, read when a record is shown, so loading the
// module loads nothing more.
NVX_DEF(masked_repr_args, "", (self)) {
    return import_attr("norvanecore.util", "SecretText").attr("record_repr_args")(self);
}
}  // namespace

void define_records(nb::module_& m) {
    nb::object base = global("BaseModel");
    // The two records holding keyword dictionaries (which may carry an API key)
    // show "***" for secrets in their text forms and keep refused values out of
    // validation errors, as the package's configuration records do.
    auto hiding_inputs = [] { return import_attr("pydantic", "ConfigDict")("hide_input_in_errors"_a = true); };
    {
        ClassStatement c(
            m, "NvxLangMessage", {base},
            "One message of a conversation: its ``content`` and the ``role`` of who speaks (None when not given).");
        c.annotate("content", "str").annotate("role", "str | None").attr("role", nb::none());
        bind_record(c);
    }
    {
        ClassStatement c(m, "NvxLangRequest", {base},
                         "A chat request to a language model: the ``messages``, ``lang_model``, ``streaming``,\n"
                         "``temperature``, ``max_tokens`` and further ``lang_model_kwargs``.");
        c.annotate("messages", "list[NvxLangMessage]")
            .annotate("lang_model", "str | None")
            .annotate("streaming", "bool")
            .annotate("temperature", "float")
            .annotate("max_tokens", "int")
            .annotate("lang_model_kwargs", "dict")
            .attr("lang_model", nb::none())
            .attr("streaming", nb::bool_(false))
            .attr("temperature", nb::float_(0.5))
            .attr("max_tokens", nb::int_(4094))
            .attr("lang_model_kwargs", nb::dict())
            .attr("model_config", hiding_inputs())
            .def("__repr_args__", "masked_repr_args"_def);
        bind_record(c);
    }
    {
        ClassStatement c(
            m, "NvxLangResponse", {base},
            "The answer to a chat request: its ``content``, the ``lang_model`` that answered, the token counts\n"
            "and ``additional_kwargs``.");
        c.annotate("content", "str")
            .annotate("lang_model", "str | None")
            .annotate("input_tokens", "int")
            .annotate("output_tokens", "int")
            .annotate("total_tokens", "int")
            .annotate("additional_kwargs", "dict")
            .attr("lang_model", nb::none())
            .attr("input_tokens", nb::int_(0))
            .attr("output_tokens", nb::int_(0))
            .attr("total_tokens", nb::int_(0))
            .attr("additional_kwargs", nb::dict())
            .attr("model_config", hiding_inputs())
            .def("__repr_args__", "masked_repr_args"_def);
        bind_record(c);
    }
}

}  // namespace nvx::llm_assist
