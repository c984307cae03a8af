# Type hints for the tav module, for editors and type checkers.
import os
from dataclasses import dataclass
from types import TracebackType
from typing import Callable, NamedTuple, Optional, Sequence, Type, Union

import numpy
import numpy.typing

# Argument types (names of the stub only, absent from the module).
_BytesLike = Union[bytes, bytearray, memoryview, numpy.ndarray]
# A path: str is encoded as os.fsencode does; bytes go to the kernel as they are.
_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# A file named by a str or os.PathLike, or the file's bytes themselves.
_PathOrBytes = Union[str, os.PathLike[str], os.PathLike[bytes], _BytesLike]

class PackageError(Exception):
    kind: str  # "capnp", "io", "utf8", "schema_enum", "invalid"
    debug: str
    filename: str  # only when read from a file, whose name starts str()

class DriverError(Exception):
    kind: str  # "io", "invalid", "timeout", "package", "elf", "busy"
    debug: str

class DeviceIoError(DriverError, OSError):
    operation: str
    errno: int
    strerror: str
    filename: str  # the device node

# A card another holds: errno is EBUSY, filename the card's node.
class DeviceBusyError(DriverError, OSError):
    identity: str
    node: str
    pid: Optional[int]  # the holder, None when it cannot be told
    command: Optional[str]
    errno: int
    strerror: str
    filename: str

class InvalidDeviceData(DriverError): ...
class DeviceTimeout(DriverError, TimeoutError): ...

class DriverPackageError(DriverError, PackageError):
    package_error: PackageError

class ElfError(DriverError): ...

class HostSlice(NamedTuple):
    page: int
    page_offset: int
    file_offset: int
    size: int

class LoadProgress(NamedTuple):
    batches_done: int
    batch_count: int
    tiles_done: int
    tile_count: int

@dataclass(frozen=True)
class Holder:
    pid: int
    command: Optional[str]

@dataclass(frozen=True)
class Device:
    index: int
    identity: str
    node: str
    emulated: bool
    holder: Optional[Holder]

# A card: its index among the visible cards (an int, or a str of digits),
# its identity, or its node path (a str starting with '/', bytes, os.PathLike).
_DeviceSelection = Union[int, _Path]

def devices() -> list[Device]: ...

class Header:
    @property
    def schema_version(self) -> int: ...
    @property
    def target(self) -> str: ...
    @property
    def tile_memory_base(self) -> int: ...
    @property
    def tile_memory_size(self) -> int: ...
    @property
    def compiler_version(self) -> str: ...

class Segment:
    @property
    def address(self) -> int: ...
    @property
    def memory_size(self) -> int: ...
    @property
    def flags(self) -> int: ...
    @property
    def data(self) -> bytes: ...

class Tile:
    @property
    def physical_tile(self) -> int: ...
    @property
    def entry_point(self) -> int: ...
    @property
    def command_address(self) -> int: ...
    @property
    def diagnostic_address(self) -> int: ...
    @property
    def segments(self) -> list[Segment]: ...

class Binding:
    @property
    def name(self) -> str: ...
    @property
    def dtype(self) -> Optional[numpy.dtype]: ...
    @property
    def dtype_name(self) -> str: ...
    @property
    def shape(self) -> tuple[int, ...]: ...

class HostCall:
    @property
    def name(self) -> str: ...
    @property
    def command(self) -> int: ...
    @property
    def phases(self) -> int: ...
    @property
    def invocations(self) -> int: ...
    @property
    def input_size(self) -> int: ...
    @property
    def output_size(self) -> int: ...
    @property
    def mode(self) -> str: ...  # "whole" or "streaming"
    @property
    def inputs(self) -> list[HostSlice]: ...
    @property
    def outputs(self) -> list[HostSlice]: ...
    @property
    def input_batch_ends(self) -> list[int]: ...
    @property
    def output_batch_ends(self) -> list[int]: ...

class Application:
    @staticmethod
    def read(source: _PathOrBytes) -> Application: ...
    @property
    def header(self) -> Header: ...
    @property
    def compiler_version(self) -> str: ...
    @property
    def tiles(self) -> list[Tile]: ...
    @property
    def inputs(self) -> list[Binding]: ...
    @property
    def outputs(self) -> list[Binding]: ...
    @property
    def weights(self) -> list[Binding]: ...
    @property
    def bindings(self) -> list[Binding]: ...
    @property
    def host_calls(self) -> list[HostCall]: ...

class HostSession:
    def start(self) -> None: ...
    def attach(self) -> None: ...
    def invoke(
        self,
        name: str,
        data: _BytesLike,
        out: Optional[Union[bytearray, memoryview, numpy.ndarray]] = None,
    ) -> numpy.typing.NDArray[numpy.uint8]: ...
    def close(self) -> None: ...
    def __enter__(self) -> HostSession: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool: ...
    @property
    def closed(self) -> bool: ...
    @property
    def attached(self) -> bool: ...
    @property
    def host_calls(self) -> list[HostCall]: ...

class Runtime:
    @staticmethod
    def open(
        device: Optional[_DeviceSelection] = None,
        *,
        configuration: _PathOrBytes,
        emulator: Optional[str] = None,
        wait: float = 0.0,
    ) -> Runtime: ...
    def load(
        self,
        application: Application,
        bootloader: _PathOrBytes,
        final_mark: int = 23,
        progress: Optional[Callable[[LoadProgress], object]] = None,
    ) -> None: ...
    def host_session(self, application: Application) -> HostSession: ...
    def close(self) -> None: ...
    def __enter__(self) -> Runtime: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> bool: ...
    @property
    def closed(self) -> bool: ...
    @property
    def device(self) -> str: ...
    @property
    def identity(self) -> str: ...
    @property
    def emulator(self) -> Optional[str]: ...
    @property
    def stopped(self) -> bool: ...

def log_to_python(enable: bool = True) -> bool: ...
