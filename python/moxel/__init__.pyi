from typing import Callable, Iterator, Literal, NamedTuple, Optional, Sequence, Union, overload

max_payload_size: int
default_client_setting: int
max_domain_id: int
wire_type_name: str
exit_grace: float

BytesLike = Union[bytes, bytearray, memoryview]

class PublishTimeout(RuntimeError): ...
class PermissionDenied(RuntimeError): ...
class CredentialError(RuntimeError): ...
class DdsError(RuntimeError): ...

class Message(NamedTuple):
    topic: str
    source: str
    dest: str
    type: str
    aux1: str
    aux2: str
    data: bytes

class Subscription:
    topic: str
    def get(self, timeout: Optional[float] = ...) -> Optional[Message]: ...
    def __iter__(self) -> Iterator[Message]: ...

class Moxel:
    def __init__(
        self,
        domain_id: int,
        client_setting: int = ...,
        participant_name: str = ...,
        log: Optional[Callable[[str], None]] = ...,
    ) -> None: ...
    def __enter__(self) -> Moxel: ...
    def __exit__(self, *exc: object) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def create_pub(self, topic: str) -> None: ...
    @overload
    def create_sub(
        self,
        topic: str,
        on_message: Callable[[str, str, str, str, str, bytes], None],
        filter_expression: str = ...,
        filter_parameters: Sequence[str] = ...,
        *,
        zero_copy: Literal[False] = ...,
    ) -> None: ...
    @overload
    def create_sub(
        self,
        topic: str,
        on_message: Callable[[str, str, str, str, str, memoryview], None],
        filter_expression: str = ...,
        filter_parameters: Sequence[str] = ...,
        *,
        zero_copy: Literal[True],
    ) -> None: ...
    def subscribe(
        self, topic: str, filter: str = ..., parameters: Sequence[str] = ..., maxsize: int = ...
    ) -> Subscription: ...
    def publish(
        self, topic: str, source: str, dest: str, type: str, data: BytesLike = ..., aux1: str = ..., aux2: str = ...
    ) -> None: ...
    def wait_for_subscribers(self, topic: str, count: int = ..., timeout: float = ...) -> bool: ...
    def wait_for_acknowledgments(self, topic: str, timeout: float = ...) -> bool: ...
    def subscription_counts(self, topic: str) -> dict: ...

def survey(domain_id: int = ..., participant_name: str = ..., duration: float = ...) -> dict: ...
