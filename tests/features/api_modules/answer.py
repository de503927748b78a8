"""An asynchronous API module whose answer comes after a pause on the event loop."""

import asyncio


async def run(request=None, payload=None, is_admin=False):
    await asyncio.sleep(0)
    return {"answer": 42, "loop": asyncio.get_running_loop(), "payload": payload, "is_admin": is_admin}
