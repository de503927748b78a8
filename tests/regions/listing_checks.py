"""Shared by the listing-record tests: the records a class logger writes while a block runs, and the
representation's fall-back warning."""
import contextlib
import logging


def fallback_warning(word: str) -> str:
    return f"Header items do not match string items for {word}. Will return a simpler representation."


@contextlib.contextmanager
def logged(logger):
    """Collects (level name, message) of every record the logger writes inside the block."""
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda record: records.append((record.levelname, record.getMessage()))
    logger.addHandler(handler)
    try:
        yield records
    finally:
        logger.removeHandler(handler)
