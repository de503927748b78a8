"""What a reply may show of the secrets its request carried: every form an echo can give a secret (raw, URL-encoded
either way, JSON- or repr-escaped by any writer, HTML-escaped, and one of these escaped once more) becomes "***"
and nothing else of the text changes; the work stays linear in the reply's length."""

import html
import json
import os
from urllib.parse import quote, quote_plus

import pytest
import requests

SECRET = "pw/Secret+1 é&=<>'\"\\😀"


def shown(text, secret):
    """The reply text as the hosting error converter shows it, for a request whose form carried `secret` (inside
    a JSON configuration field, so that any text, lone surrogates too, can be carried)."""
    from norvanecore.model_host_gateway import ApiErrorConverter

    request = requests.Request(
        "POST", "http://127.0.0.1:9/", data={"conn_conf": json.dumps({"password": secret})}
    ).prepare()
    response = requests.Response()
    response.status_code, response._content, response.encoding, response.request = 400, text.encode(), "utf-8", request
    return ApiErrorConverter.get_response_err_details(response)[1]


def utf16(c, case):
    units = c.encode("utf-16-be", "surrogatepass")
    return "".join(
        "\\u" + format(int.from_bytes(units[k : k + 2], "big"), "04" + case) for k in range(0, len(units), 2)
    )


def lower_percent(text):
    import re

    return re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), text)


WRITERS = {
    "raw": lambda s: s,
    "quote": lambda s: quote(s, safe=""),
    "quote keeping /": lambda s: quote(s),
    "quote lower case": lambda s: lower_percent(quote(s, safe="")),
    "quote_plus": quote_plus,
    "quote_plus lower case": lambda s: lower_percent(quote_plus(s)),
    "json ascii": lambda s: json.dumps(s)[1:-1],
    "json unicode": lambda s: json.dumps(s, ensure_ascii=False)[1:-1],
    "json escaped slashes": lambda s: json.dumps(s)[1:-1].replace("/", "\\/"),
    "json every character, upper": lambda s: "".join(utf16(c, "X") for c in s),
    "json every character, lower": lambda s: "".join(utf16(c, "x") for c in s),
    "html.escape": html.escape,
    "html decimal": lambda s: "".join(f"&#{ord(c)};" for c in s),
    "html hex, either case": lambda s: "".join(
        f"&#x{ord(c):X};" if i % 2 else f"&#X{ord(c):x};" for i, c in enumerate(s)
    ),
    "html named": lambda s: "".join(
        {"/": "&sol;", "&": "&AMP;", "<": "&lt;", "+": "&plus;", "'": "&apos;"}.get(c, c) for c in s
    ),
    "repr": lambda s: repr(s)[1:-1],
    "repr of the UTF-8 bytes": lambda s: repr(s.encode())[2:-1],
    "form in JSON, % escaped": lambda s: json.dumps(quote_plus(s))[1:-1].replace("%", "\\u0025"),
    "JSON in JSON": lambda s: json.dumps(json.dumps(s)[1:-1])[1:-1],
    "JSON in HTML": lambda s: html.escape(json.dumps(s)[1:-1]),
    "form in HTML": lambda s: html.escape(quote_plus(s)),
    "form URL-encoded again": lambda s: quote(quote_plus(s), safe=""),
    "JSON in repr": lambda s: repr(json.dumps(s))[2:-2],
    # A body without a charset that requests reads as Latin-1 (the whole reply misread, outside every escape).
    "UTF-8 read as Latin-1": lambda s: s.encode().decode("latin-1"),
    "JSON, UTF-8 read as Latin-1": lambda s: json.dumps(s, ensure_ascii=False)[1:-1].encode().decode("latin-1"),
    # A server that read the request's UTF-8 as Latin-1 (as servers read headers), then escaped that.
    "UTF-8 read as Latin-1, in JSON": lambda s: json.dumps(s.encode().decode("latin-1"))[1:-1],
    "UTF-8 read as Latin-1, as repr of bytes": lambda s: repr(s.encode().decode("latin-1").encode())[2:-1],
}


@pytest.mark.parametrize("writer", WRITERS, ids=str)
def test_every_form_of_an_echoed_secret_is_masked_and_the_rest_kept(writer):
    written = WRITERS[writer](SECRET)
    assert shown(f"got [{written}] and [{written}]!", SECRET) == "got [***] and [***]!"


@pytest.mark.parametrize(
    "secret, text, expected",
    [
        # Fewer than 4 characters: masked only where no letter, digit or "_" stands beside it, in any form.
        (
            "app",
            "password=app&type=application/x-www-form-urlencoded",
            "password=***&type=application/x-www-form-urlencoded",
        ),
        ("a&", 'password=a%26 in json "a\\u0026" inside wa&b', 'password=*** in json "***" inside wa&b'),
        ("é", "x=%C3%A9, caf\\u00e9, &eacute;", "x=***, caf\\u00e9, ***"),
        # A secret whose own text looks like an escape is found raw and in its escaped forms.
        (
            "%41\\u0042&amp;",
            "raw %41\\u0042&amp; json %41\\\\u0042&amp; html %41\\u0042&amp;amp;",
            "raw *** json *** html ***",
        ),
        # Overlapping and adjacent occurrences make one mask each run.
        ("abab", "ababab abababab", "*** ***"),
        # A lone surrogate (a JSON configuration can carry one), escaped in either case.
        ("x\ud800yz", "json x\\ud800yz, upper x\\uD800yz", "json ***, upper ***"),
        # Escapes that name nothing stay as written.
        ("secret-1", "bad \\q %zz &nosuch; &#xZZ; secret-1", "bad \\q %zz &nosuch; &#xZZ; ***"),
    ],
    ids=[
        "short",
        "short escaped",
        "short in a word",
        "escape-like secret",
        "overlapping",
        "lone surrogate",
        "no escapes",
    ],
)
def test_masking_cases(secret, text, expected):
    assert shown(text, secret) == expected


def test_a_reply_without_the_secret_comes_back_unchanged():
    text = "%2F\\u002f&#47; nothing secret here " * 10
    assert shown(text, SECRET) == text


MASKING_PEAK = """
    import requests
    from norvanecore.model_host_gateway import ApiErrorConverter

    size = {size}
    secret = "a" * 2000 + "b"
    unit = "a" * 1999 + "%41\\\\u0061&#97;"
    text = (unit * (size // len(unit) + 1))[:size] + secret
    request = requests.Request("POST", "http://127.0.0.1:9/", data={{"password": secret}}).prepare()
    response = requests.Response()
    response.status_code, response._content, response.encoding = 400, text.encode(), "utf-8"
    response.request = request
    response.text

    def status(name):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(name + ":"))

    with open("/proc/self/clear_refs", "w") as f:     # the peak starts again from here
        f.write("5")
    before = status("VmRSS")
    details = ApiErrorConverter.get_response_err_details(response)[1]
    peak = status("VmHWM")
    assert details.endswith("***") and secret not in details and len(details) > size // 2
    print(peak - before)
"""


def test_masking_memory_grows_linearly_with_the_reply(run_python):
    # A hostile reply: every character an escape or a near miss of the secret (what makes a naive search
    # quadratic). The masker's peak memory (the growth of a child's peak resident size while it masks) grows
    # with the reply's length and not faster.
    def peak(size):
        run = run_python(MASKING_PEAK.format(size=size), timeout=300).check()
        return int(run.stdout.split()[-1])

    small, large = peak(500_000), peak(2_000_000)
    assert large <= 100 * 2_000_000 + QUARANTINE  # some tens of bytes per character at most
    assert large <= 4 * small + 16 * 2**20  # four times the reply costs about four times


# The sanitizer keeps freed memory out of use (its quarantine, 256 MiB by default) to catch reads after a free:
# a child's peak then also holds up to that much of what the masker freed while it ran.
QUARANTINE = 256 * 2**20 if "libasan" in os.environ.get("LD_PRELOAD", "") else 0
