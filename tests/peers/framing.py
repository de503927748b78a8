"""The worker websocket message layout, written plainly in Python.

A message is a body, then "<)(>", a JSON footer and "<)(>" again. Text
messages carry text; byte messages carry bytes, the footer as UTF-8. The
fake worker speaks this, and it is the reference the compiled framing is
checked against.
"""

import json

SEPARATOR = "<)(>"
WINDOW = 50000


def frame(body, footer: dict):
    """The message of a body (str, bytes or bytearray) and a footer dictionary."""
    footer_text = SEPARATOR + json.dumps(footer) + SEPARATOR
    if isinstance(body, str):
        return body + footer_text
    return type(body)(bytes(body) + footer_text.encode("utf-8"))


def split(message, window: int = WINDOW):
    """(footer, body) of a message; (None, message) when it carries no footer."""
    sep = SEPARATOR if isinstance(message, str) else SEPARATOR.encode()
    if not message.endswith(sep):
        return None, message
    closing = len(message) - len(sep)
    opening = message.rfind(sep, max(0, closing - len(sep) - (window - 1)), closing)
    if opening < 0:
        raise SystemError("no opening separator")
    footer_text = message[opening + len(sep) : closing]
    if not isinstance(footer_text, str):
        footer_text = bytes(footer_text).decode("utf-8")
    return json.loads(footer_text), message[:opening]
