"""What a subscription gives, blocking or in asyncio."""

from typing import NamedTuple


class Message(NamedTuple):
    """One message of a subscription."""

    topic: str
    source: str
    dest: str
    type: str
    aux1: str
    aux2: str
    data: bytes
