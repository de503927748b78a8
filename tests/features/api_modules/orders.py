"""An API module whose payload is declared as a pydantic model."""

from pydantic import BaseModel


class Order(BaseModel):
    item: str
    count: int = 1


def run(request, payload: Order, is_admin=False):
    return payload
