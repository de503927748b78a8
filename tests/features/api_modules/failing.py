"""An API module whose run fails."""


class Refused(Exception):
    pass


async def run(request, payload, is_admin=False):
    raise Refused(payload)
