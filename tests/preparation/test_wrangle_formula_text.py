"""The formula text's rewriting on generated formulas: literals, column references and catalogue calls nested in
one another, with names and texts of any characters (quotes, backslashes, control characters, lone surrogates,
"col[" and call tokens inside literals and names). Each rewritten form must parse as the formula's own structure
(a literal the same text, a reference the same name, a call the catalogue's member), pass the compile gate, and the
twin check must answer for the functions called, not for call tokens inside literals or names."""

import ast

from hypothesis import HealthCheck, given, settings, strategies as st

from norvanecore.core_spec import NVXEng
from norvanecore.wrangle import WrangleC
from norvanecore.wrangle2 import WrangleC2

CATALOGUE = sorted({row[1] for row in WrangleC2.arr_fn})
ROWS = 1000

# What a lexer must tell apart, weighted so that generated texts meet it often.
tricky = st.sampled_from(list("'\"\\\n\r\t\x00\x7f[]()+,. _") + ["col[", "ABS(", "'''", '"""', "\udce9", "\U0001f600"])
characters = st.one_of(st.characters(), st.integers(0xD800, 0xDFFF).map(chr), tricky)
texts = st.lists(characters, max_size=8).map("".join)
written_as_is = st.one_of(
    st.characters(exclude_characters="\\\x00\r", exclude_categories=("Cs",)),
    st.sampled_from(list("'\"\n\t[]()+,. _") + ["col[", "ABS(", "'''", '"""']),
)


def member(name):
    return "nvx_" + name.replace(".", "_").lower()


@st.composite
def literals(draw):
    """A Python literal of a text, as written in a formula, and the text it stands for."""
    if draw(st.booleans()):
        value = draw(texts)
        return repr(value), value
    # Triple-quoted, written as is: no backslash, NUL, carriage return or lone surrogate (the source's tokenizer
    # refuses or rewrites them), and neither three quotes inside nor one at the end, which would close it early.
    quote = draw(st.sampled_from(["'", '"']))
    value = draw(st.lists(written_as_is, max_size=8).map("".join))
    while quote * 3 in value:
        value = value.replace(quote * 3, quote + " " + quote)
    value = value.rstrip(quote)
    return quote * 3 + value + quote * 3, value


@st.composite
def references(draw):
    name = draw(texts.filter(lambda t: "]" not in t))
    return f"col[{name}]", ("col", name)


def calls(arguments):
    @st.composite
    def call(draw):
        name = draw(st.sampled_from(CATALOGUE))
        args = draw(st.lists(arguments, max_size=2))
        return f"{name}({', '.join(a[0] for a in args)})", ("call", name, [a[1] for a in args])

    return call()


def sums(terms):
    return st.tuples(terms, st.sampled_from(["+", "-", "*", "=="]), terms).map(
        lambda t: (f"({t[0][0]}) {t[1]} ({t[2][0]})", ("op", t[1], t[0][1], t[2][1]))
    )


formulas = st.recursive(
    st.one_of(literals().map(lambda lit: (lit[0], ("const", lit[1]))), references()),
    lambda inner: st.one_of(calls(inner), sums(inner)),
    max_leaves=6,
)

OPS = {ast.Add: "+", ast.Sub: "-", ast.Mult: "*"}


def shape(node):
    """The parsed text as the generator describes a formula."""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return ("const", node.value)
    if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and isinstance(node.slice, ast.Constant):
        return ("col", node.value.id, node.slice.value)
    if isinstance(node, ast.Name):
        return ("name", node.id)
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and isinstance(node.func.value, ast.Name):
        args = [
            a.value if isinstance(a, ast.Constant) and not isinstance(a.value, str) else shape(a) for a in node.args
        ]
        return ("call", node.func.value.id + "." + node.func.attr, args)
    if isinstance(node, ast.BinOp):
        return ("op", OPS[type(node.op)], shape(node.left), shape(node.right))
    if isinstance(node, ast.Compare) and len(node.ops) == 1 and isinstance(node.ops[0], ast.Eq):
        return ("op", "==", shape(node.left), shape(node.comparators[0]))
    raise AssertionError(f"unexpected node {ast.dump(node)}")


def expected(described, form):
    kind = described[0]
    if kind == "const":
        return described
    if kind == "col":
        return {"row": ("col", "_nvx_row", described[1]), "column": ("col", "df", described[1])}.get(
            form, ("name", "_col_name_")
        )
    if kind == "call":
        args = [expected(a, form) for a in described[2]]
        if form == "column":
            return ("call", "WrangleC2." + member(described[1]) + "_fast", [("const", "PANDAS"), ROWS] + args)
        return ("call", "WrangleC2." + member(described[1]), args)
    return ("op", described[1], expected(described[2], form), expected(described[3], form))


def called(described):
    if described[0] == "call":
        return [described[1]] + [n for a in described[2] for n in called(a)]
    if described[0] == "op":
        return called(described[2]) + called(described[3])
    return []


@settings(max_examples=400, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(formulas)
def test_rewritten_forms_keep_the_formulas_structure(formula):
    text, described = formula
    forms = {
        "row": WrangleC._replace_function_names(
            NVXEng.PANDAS, -1, WrangleC._replace_column_names_for_pandas(text), False
        ),
        "column": WrangleC._replace_function_names(
            NVXEng.PANDAS, ROWS, WrangleC._replace_column_names_for_pandas(text, True), True
        ),
        "validation": WrangleC._replace_function_names(
            NVXEng.PANDAS, -1, WrangleC._replace_column_names_for_pandas(text, remove_col_names=True), False
        ),
    }
    for form, rewritten in forms.items():
        assert shape(ast.parse(rewritten, mode="eval").body) == expected(described, form), form
    for form in ("row", "column"):
        assert WrangleC._get_lambda_compiled(forms[form]).co_filename == "<formula>"
    # The twin check asks for the functions called, in the formula's order, literals and names aside.
    assert WrangleC._all_f_has_fast(text) is all(WrangleC._has_fast_f(name) for name in called(described))
