import base64
import inspect
import struct
import sys
from pathlib import Path

import pytest

from norvanecore.profiler import Profiler

STAND_IN = Path(__file__).parent / "profiling_stand_in"
PATCHED = ".footer-text{\n    font-size: 2px;"
NOT_INSTALLED = "Profiler is not installed. Please consider using a fresh Worker"


@pytest.fixture
def library(monkeypatch):
    """The recording ydata_profiling stand-in, fresh for each test."""
    monkeypatch.syspath_prepend(str(STAND_IN))
    monkeypatch.delitem(sys.modules, "ydata_profiling", raising=False)
    import ydata_profiling

    ydata_profiling.ProfileReport.calls = []
    ydata_profiling.ProfileReport.fail_on = None
    return ydata_profiling.ProfileReport


@pytest.fixture
def no_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "ydata_profiling", None)


@pytest.fixture
def links(monkeypatch):
    """Records what would be shown in the notebook."""
    import IPython.display

    shown = []
    monkeypatch.setattr(IPython.display, "display", lambda obj: shown.append(obj))
    return shown


def settings(title):
    return {
        "title": title,
        "dark_mode": True,
        "progress_bar": True,
        "html": {"style": {"logo": Profiler.PROFILE_REPORT_LOGO_B64}},
    }


def test_class_shape():
    assert [n for n in Profiler.__dict__ if not n.startswith("__")] == [
        "PROFILE_REPORT_LOGO_B64",
        "_format_report",
        "profile",
    ]
    assert str(inspect.signature(Profiler.profile)) == (
        "(df, df_to_compare=None, title: 'str' = 'Profile', file: 'str' = 'profile', "
        "display_file_link_in_jupyter: 'bool' = True)"
    )
    assert str(inspect.signature(Profiler._format_report)) == "(profile_file_path: 'str')"
    prefix, data = Profiler.PROFILE_REPORT_LOGO_B64.split(",", 1)
    png = base64.b64decode(data, validate=True)
    assert prefix == "data:image/png;base64" and png[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">IIBB", png[16:26]) == (20, 20, 8, 6)  # 20 x 20, 8-bit RGBA


def test_loading_needs_neither_library_nor_core_definitions(run_python):
    run_python(
        "import sys\nsys.modules['ydata_profiling'] = None\nimport norvanecore.profiler\n"
        "assert 'norvanecore.core_spec' not in sys.modules and 'IPython' not in sys.modules\n"
    ).check()


@pytest.mark.parametrize("link", [True, False])
def test_profile_with_defaults(link, library, links, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    Profiler.profile("frame", **({} if link else {"display_file_link_in_jupyter": False}))
    [(new, data, kwargs), (to_file, report, path)] = library.calls
    assert (new, data, kwargs, to_file, path) == ("new", "frame", settings("Profile"), "to_file", "profile.html")
    assert (tmp_path / "profile.html").read_text() == (
        f"<style>{PATCHED}color: grey;}}</style><p>Profile</p><style>{PATCHED}margin: 0}}</style>"
    )
    assert (
        capsys.readouterr().out
        == "\n > Completed profile and saved to: profile.html. Click the below link to open.\n\n"
    )
    # The completion text is the same whether or not a link follows.
    assert [str(shown.path) for shown in links] == (["profile.html"] if link else [])


@pytest.mark.parametrize(
    "given, written",
    [
        ("report.html", "report.html"),
        ("report", "report.html"),
        ("report.HTML", "report.HTML.html"),
        ("sales.csv", "sales.csv.html"),
    ],
)
def test_file_name(given, written, library, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Profiler.profile("df", file=given, display_file_link_in_jupyter=False)
    assert sorted(p.name for p in tmp_path.iterdir()) == [written]


def test_missing_folders_are_created(library, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    Profiler.profile("df", file="out/sub/report", display_file_link_in_jupyter=False)
    assert (tmp_path / "out" / "sub" / "report.html").exists()
    assert capsys.readouterr().out.startswith(" > out/sub doesn't exist, creating\n")


@pytest.mark.parametrize(
    "title, used",
    [
        ("a" * 19, "a" * 19),
        ("abcdefghijklmnopqrstuvwxyz", "abcdefghijkl..vwxyz"),
        ("", ""),
    ],
)
def test_title(title, used, library, tmp_path):
    Profiler.profile("df", title=title, file=str(tmp_path / "r"), display_file_link_in_jupyter=False)
    assert library.calls[0][2]["title"] == used and len(used) <= 19


def test_comparison(library, tmp_path):
    Profiler.profile(
        "new", df_to_compare="old", title="T", file=str(tmp_path / "r"), display_file_link_in_jupyter=False
    )
    assert [c[0] for c in library.calls] == ["new", "new", "compare", "to_file"]
    assert library.calls[1][1:] == ("old", settings("Original"))
    written = library.calls[3][1]
    assert written.title == "T vs Original" and "<p>T vs Original</p>" in (tmp_path / "r.html").read_text()


@pytest.mark.parametrize(
    "text, patched",
    [
        ("a.footer-text{b.footer-text{c", f"a{PATCHED}b{PATCHED}c"),
        ("no rule here", "no rule here"),
        ("", ""),
    ],
)
def test_format_report(text, patched, tmp_path):
    path = tmp_path / "r.html"
    path.write_text(text)
    Profiler._format_report(profile_file_path=str(path))
    assert path.read_text() == patched


def test_format_report_fails_on_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        Profiler._format_report(str(tmp_path / "missing.html"))


def test_link_failures_are_printed_and_the_call_succeeds(library, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "IPython.display", None)
    path = str(tmp_path / "r.html")
    Profiler.profile("df", file=path)
    out = capsys.readouterr().out
    assert out.endswith(
        f"Could not display link to: {path}. Please open file directly.\n"
        "import of IPython.display halted; None in sys.modules\n"
    )


def test_missing_library_writes_the_error_page_beside_the_callers_file(no_library, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sales.csv").write_text("a,b\n1,2\n")
    with pytest.raises(OSError, match=f"^{NOT_INSTALLED}$") as caught:
        Profiler.profile("df", file="sales.csv")
    assert isinstance(caught.value.__cause__, ImportError)
    assert (tmp_path / "sales.csv").read_text() == "a,b\n1,2\n"
    page = (tmp_path / "sales.csv.html").read_text()
    assert f"<p>OSError: {NOT_INSTALLED}.</p>" in page and "retry without comparing" not in page
    assert capsys.readouterr().out == " > Saved profile error to: sales.csv.html\n"


def test_missing_library_with_defaults(no_library, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError):
        Profiler.profile("df")
    assert [p.name for p in tmp_path.iterdir()] == ["profile.html"]


def page_parts(page):
    head, rest = page.split("\n\n<h4>Error Details</h4>\n\n<p>", 1)
    details, rest = rest.split(".</p>\n\n<hr />\n\n<p><small>", 1)
    traceback, tail = rest.split("</small></p>\n\n</body></html>", 1)
    return head, details, traceback, tail


@pytest.mark.parametrize(
    "fail_on, compare, retry",
    [
        ("new", None, False),
        ("new", "old", False),
        ("compare", "old", True),
        ("to_file", "old", True),
        ("to_file", None, False),
    ],
)
def test_error_page(fail_on, compare, retry, library, tmp_path, capsys):
    library.fail_on = fail_on
    path = tmp_path / "r.html"
    with pytest.raises(RuntimeError, match="^boom <b>&$"):
        Profiler.profile("df", df_to_compare=compare, file=str(path))
    head, details, traceback, tail = page_parts(path.read_text())
    assert head.startswith(
        '\n<!DOCTYPE html>\n<html>\n<body style="font-family: Arial, Helvetica, sans-serif;">\n\n'
        "<h3>A profiling error occurred.</h3>\n\n"
    )
    assert (
        head.endswith(
            "<p>Please <b>retry without comparing</b> to original dataset since comparing while "
            "profiling is an <b>error-prone</b> operation.</p>"
        )
        is retry
    )
    # The error's own words are shown, never read as markup.
    assert details == "RuntimeError: boom &lt;b&gt;&amp;" and tail == ""
    assert "Traceback (most recent call last):" in traceback and traceback.endswith(
        "RuntimeError: boom &lt;b&gt;&amp;\n"
    )
    assert "<b>" not in traceback
    assert capsys.readouterr().out == f" > Saved profile error to: {path}\n"


def test_error_with_empty_text(library, tmp_path):
    library.fail_on, library.fail_text = "new", ""
    with pytest.raises(RuntimeError):
        Profiler.profile("df", file=str(tmp_path / "r"))
    assert page_parts((tmp_path / "r.html").read_text())[1] == "RuntimeError: "


def test_a_page_that_cannot_be_written_raises_its_own_error(library, tmp_path, capsys):
    (tmp_path / "taken").write_text("")
    with pytest.raises(OSError) as caught:
        Profiler.profile("df", file=str(tmp_path / "taken" / "r"))
    assert isinstance(caught.value.__context__, OSError)
    assert "Saved profile error" not in capsys.readouterr().out


def test_interrupts_pass_without_a_page(library, tmp_path, monkeypatch):
    def interrupt(self, path):
        raise KeyboardInterrupt

    monkeypatch.setattr(library, "to_file", interrupt)
    with pytest.raises(KeyboardInterrupt):
        Profiler.profile("df", file=str(tmp_path / "r"))
    assert list(tmp_path.iterdir()) == []
