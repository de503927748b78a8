"""Requests to the fake worker and its replies written and read with the message layout alone, for the peers'
own tests (never the package's gateway)."""

import json

from peers import framing


def request(name, **fields):
    return json.dumps({"meta": {"meta_type": "Request", "meta_name": name}, **fields})


def exchange_raw(ws, name, **fields):
    """(footer, body) of one request's reply, as framed."""
    ws.send(request(name, **fields))
    return framing.split(ws.recv(timeout=10))


def exchange_typed(ws, name, **fields):
    """(footer, body) of one request's reply; a typed body is decoded, its "meta" left out."""
    footer, body = exchange_raw(ws, name, **fields)
    if isinstance(body, str) and body.startswith('{"meta"'):
        body = {k: v for k, v in json.loads(body).items() if k != "meta"}
    return footer, body
