"""An API module whose run takes the payload only, not the keywords the caller hands over."""


def run(payload):
    return payload
