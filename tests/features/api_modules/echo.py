"""An API module that hands back what it was called with."""


def run(request, payload, is_admin=False):
    return {"request": request, "payload": payload, "is_admin": is_admin}
