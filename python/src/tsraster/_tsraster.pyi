# SPDX-License-Identifier: MIT
# The extension's interface (python/src/binding.cpp); the package's public
# functions are in tsraster/__init__.py.
from typing import Callable, Union, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

OK: int
FAILURE: int
NO_MEMORY: int
WRITE: int
READ: int
FORMAT: int
OPEN: int
CREATE: int
BITS_PER_PIXEL: int
MODULE: int
ARGUMENT: int
HANDLER: int
SYSTEM: int
CHANGED: int

MAGIC: bytes
HEADER_SIZE: int
MAX_COLORS: int
RT_BYTE_ENCODED: int
RMT_EQUAL_RGB: int
RMT_RAW: int
EXTENSIONS: List[str]
VERSION: str

def probe(path: str) -> dict: ...
def measure(path: str) -> dict: ...
def check(path: str) -> List[str]: ...
def wide_fields(header: bytes) -> List[str]: ...
def pad_holds_alpha(path: bytes) -> bool: ...
def read(source: Union[bytes, int, memoryview], format: Optional[str], alpha: Optional[bool], allow_truncated: bool,
         max_output: int, name: bytes = ...) -> Tuple[npt.NDArray[np.uint8], Optional[npt.NDArray[np.uint8]], dict]: ...
def read_chunks(path: Union[str, bytes], format: str, alpha: Optional[bool], allow_truncated: bool, max_output: int,
                sink: Callable[[npt.NDArray[np.uint8]], None], chunk_bytes: int) -> Tuple[Optional[npt.NDArray[np.uint8]], dict]: ...
def write(target: Union[bytes, int], kind: str, width: int, height: int, bits: int, data: object,
          palette: Optional[npt.ArrayLike], indices_bounded: bool, depth: Optional[int], byte_run: bool,
          name: bytes = ...) -> None: ...
def to_png(source: bytes, target: bytes, alpha: Optional[bool], allow_truncated: bool, max_output: int, level: int,
           threads: int) -> dict: ...
def module_path() -> str: ...
def tool(args: Sequence[bytes], as_program: bool) -> int: ...
