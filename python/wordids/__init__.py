"""wordids: whitespace-separated text to integer word ids, exactly.

The same core as the wordids program, for Python:

convert(input, ids, vocabulary, **options)
    Runs the conversion of the wordids program on files: the same bytes,
    the same messages, every option as a keyword. Returns a Report.

Vocabulary()
    A vocabulary in memory: Vocabulary.load(path) reads a vocabulary file
    with the checks of --vocabulary-in; encode() turns text into a NumPy
    array of uint32 ids, learning new words unless it is frozen;
    encode_batch() encodes many texts, on native threads when frozen;
    decode() turns ids back into text, as --decode does.

Error
    Any failure, carrying the program's message; UsageError, its subclass,
    where the program would exit with status 2 (a wrong option).

Words are exact bytes: a token is a run of bytes that are not space, tab,
line feed, vertical tab, form feed, carriage return or NUL; a word that
begins with a digit is dropped.
"""

import os as _os

from ._core import Error, UsageError, Vocabulary
from . import _core

__all__ = ["convert", "Report", "Vocabulary", "Error", "UsageError"]


class Report:
    """What a conversion did, as --verbose says it.

    words: the words (tokens) converted; distinct_words: the words of the
    vocabulary; id_lines: the ID lines ended; unknown_words: the tokens a
    frozen vocabulary lacked.
    """

    __slots__ = ("words", "distinct_words", "id_lines", "unknown_words")

    def __init__(self, words, distinct_words, id_lines, unknown_words):
        self.words = words
        self.distinct_words = distinct_words
        self.id_lines = id_lines
        self.unknown_words = unknown_words

    def __repr__(self):
        return (f"Report(words={self.words}, distinct_words={self.distinct_words}, "
                f"id_lines={self.id_lines}, unknown_words={self.unknown_words})")


def _path(value, name):
    if isinstance(value, (str, bytes, _os.PathLike)):
        path = _os.fsdecode(_os.fspath(value))
        if "\0" in path:
            raise ValueError(f"{name} holds a NUL character")
        return path
    raise TypeError(f"{name} must be str, bytes or os.PathLike, not {type(value).__name__}")


def _count(value, name):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must not be negative")
    return str(value)


def convert(input=None, ids=None, vocabulary=None, *, threads=1, lines=False, counts=None, ids_format="text",
            offsets=None, vocabulary_in=None, frozen=False, unknown=None, min_count=None, max_words=None,
            order="appearance", document_counts=None, files0_from=None, decompress=False, file_offsets=None,
            json_key=None, skip_bad_records=False):
    """Convert the text file `input` into the ID file `ids` and the
    vocabulary file `vocabulary`, as the wordids program does with the same
    options, byte for byte.

    Paths are str, bytes or os.PathLike; "-" is standard input or output.
    Each keyword is the option of the same name (see man wordids):
    threads (-T), lines, counts, ids_format ("text", "u32", "u16", "npy"),
    offsets, vocabulary_in, frozen, unknown ("error", "drop", a word or an
    id), min_count, max_words, order ("appearance" or "count"),
    document_counts, files0_from (then `input` is None), decompress,
    file_offsets, json_key (JSON Lines: the field, or a JSON Pointer, that
    holds each record's text) and skip_bad_records.

    Returns a Report. Raises Error with the program's message when the run
    fails (nothing half-written is presented as done: the outputs are as
    the program leaves them), UsageError for options the program refuses.
    """
    args = ["--no-progress"]
    args += ["-T", _count(threads, "threads")]
    if lines:
        args.append("--lines")
    for flag, value in (("--counts", counts), ("--offsets", offsets), ("--vocabulary-in", vocabulary_in),
                        ("--document-counts", document_counts), ("--files0-from", files0_from),
                        ("--file-offsets", file_offsets)):
        if value is not None:
            args.append(f"{flag}={_path(value, flag[2:].replace('-', '_'))}")
    if not isinstance(ids_format, str):
        raise TypeError("ids_format must be a str")
    args.append(f"--ids-format={ids_format}")
    if frozen:
        args.append("--frozen")
    if unknown is not None:
        if isinstance(unknown, bool) or not isinstance(unknown, (str, bytes, int)):
            raise TypeError("unknown must be 'error', 'drop', a word or an id")
        args.append(f"--unknown={_os.fsdecode(unknown) if isinstance(unknown, bytes) else unknown}")
    if min_count is not None:
        args.append(f"--min-count={_count(min_count, 'min_count')}")
    if max_words is not None:
        args.append(f"--max-words={_count(max_words, 'max_words')}")
    if not isinstance(order, str):
        raise TypeError("order must be a str")
    args.append(f"--order={order}")
    if decompress:
        args.append("--decompress")
    if json_key is not None:
        if not isinstance(json_key, str):
            raise TypeError("json_key must be a str")
        if "\0" in json_key:
            raise ValueError("json_key holds a NUL character")
        args.append(f"--json-key={json_key}")
    if skip_bad_records:
        args.append("--skip-bad-records")
    args.append("--")
    if files0_from is None:
        args.append(_path(input, "input"))
    elif input is not None:
        raise UsageError("with files0_from, give no input")
    args += [_path(ids, "ids"), _path(vocabulary, "vocabulary")]
    status, messages, words, distinct, id_lines, unknown_words = _core.run_program(
        [_os.fsencode(a) for a in args])
    if status != 0:
        text = _os.fsdecode(messages).rstrip("\n")
        # The message, without the usage lines that follow a usage error.
        message = text.split("\n")[0] if status == 2 else text
        if message.startswith("wordids: "):
            message = message[len("wordids: "):]
        raise (UsageError if status == 2 else Error)(message)
    return Report(words, distinct, id_lines, unknown_words)


def _iterate(self):
    """The words in id order, as bytes."""
    for i in range(len(self)):
        yield self[i]


Vocabulary.__iter__ = _iterate

# Paths as str, bytes or os.PathLike, as convert() takes them.
_load = Vocabulary.load
_save = Vocabulary.save


def _load_path(path):
    return _load(_path(path, "path"))


def _save_path(self, path):
    return _save(self, _path(path, "path"))


_load_path.__doc__ = _load.__doc__
_save_path.__doc__ = _save.__doc__
Vocabulary.load = staticmethod(_load_path)
Vocabulary.save = _save_path
