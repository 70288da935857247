import os
from typing import Iterable, Iterator, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

_Path = Union[str, bytes, os.PathLike]
_Text = Union[bytes, str, bytearray, memoryview]
_Unknown = Union[str, bytes, int, None]

class Error(Exception): ...
class UsageError(Error): ...

class Report:
    words: int
    distinct_words: int
    id_lines: int
    unknown_words: int

def convert(
    input: Optional[_Path] = ...,
    ids: Optional[_Path] = ...,
    vocabulary: Optional[_Path] = ...,
    *,
    threads: int = ...,
    lines: bool = ...,
    counts: Optional[_Path] = ...,
    ids_format: str = ...,
    offsets: Optional[_Path] = ...,
    vocabulary_in: Optional[_Path] = ...,
    frozen: bool = ...,
    unknown: _Unknown = ...,
    min_count: Optional[int] = ...,
    max_words: Optional[int] = ...,
    order: str = ...,
    document_counts: Optional[_Path] = ...,
    files0_from: Optional[_Path] = ...,
    decompress: bool = ...,
    file_offsets: Optional[_Path] = ...,
    json_key: Optional[str] = ...,
    skip_bad_records: bool = ...,
) -> Report: ...

class Vocabulary:
    frozen: bool
    def __init__(self) -> None: ...
    @staticmethod
    def load(path: _Path) -> "Vocabulary": ...
    def save(self, path: _Path) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, id: int) -> bytes: ...
    def __iter__(self) -> Iterator[bytes]: ...
    def __contains__(self, word: _Text) -> bool: ...
    def id_of(self, word: _Text) -> Optional[int]: ...
    @overload
    def encode(self, text: _Text, *, lines: bool = ..., unknown: _Unknown = ...) -> npt.NDArray[np.uint32]: ...
    @overload
    def encode(
        self, text: _Text, *, lines: bool = ..., unknown: _Unknown = ..., offsets: bool
    ) -> Union[npt.NDArray[np.uint32], Tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint64]]]: ...
    def encode_batch(
        self, texts: Iterable[_Text], *, threads: int = ..., lines: bool = ..., unknown: _Unknown = ...,
        offsets: bool = ...
    ) -> list: ...
    def decode(self, ids: Union[Sequence[int], npt.ArrayLike], offsets: Optional[npt.ArrayLike] = ...) -> bytes: ...
