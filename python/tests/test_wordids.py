"""The wordids module against the wordids program: the same inputs and
options give the same files, arrays and messages."""

import os
import pathlib
import random
import subprocess

import numpy as np
import pytest

import wordids

WORDIDS = os.environ.get("WORDIDS_BINARY", "wordids")


def program(*args, stdin=None):
    return subprocess.run([WORDIDS, "--no-progress", *map(str, args)], input=stdin, capture_output=True)


def random_text(seed, size):
    """Bytes rich in separators, CR LF, NUL, digit-initial and repeated words."""
    rng = random.Random(seed)
    alphabet = [b"a", b"b", b"c", b"\xc3", b"7", b" ", b" ", b"\t", b"\n", b"\r\n", b"\0", b"the", b"cat"]
    return b"".join(rng.choice(alphabet) for _ in range(size))


TEXTS = [b"", b"a", b"\n\nthe cat \nsat\r\n\non the mat", b"7up 8 x\n", random_text(1, 3000), random_text(2, 20000)]
# Texts of a mebibyte or more take the program's own conversion in memory.
LARGE = b" ".join(b"w%d" % (i * 7919 % 100_003) + (b"\n" if i % 11 == 0 else b"") for i in range(300_000))


@pytest.fixture
def folder(tmp_path):
    return tmp_path


OPTION_SETS = [
    {},
    {"lines": True, "counts": "COUNTS"},
    {"ids_format": "u32", "offsets": "OFFSETS", "threads": 2},
    {"ids_format": "npy", "offsets": "OFFSETS", "lines": True},
    {"vocabulary_in": "BASE", "frozen": True, "unknown": "<unk>", "counts": "COUNTS"},
    {"vocabulary_in": "BASE", "frozen": True, "unknown": "drop", "lines": True},
    {"min_count": 2, "order": "count", "document_counts": "DOCUMENTS", "lines": True},
    {"max_words": 4, "vocabulary_in": "BASE", "unknown": 0, "counts": "COUNTS"},
]


def cli_args(options, folder, suffix):
    args = []
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if key == "threads":
            args += ["-T", str(value)]
        elif value is True:
            args.append(flag)
        else:
            if isinstance(value, str) and value.isupper():
                value = folder / (value.lower() + suffix) if value != "BASE" else folder / "base"
            args.append(f"{flag}={value}")
    return args


@pytest.mark.parametrize("options", OPTION_SETS, ids=[str(o) for o in OPTION_SETS])
def test_convert_writes_what_the_program_writes(folder, options):
    (folder / "base").write_bytes(b"<unk>\na\r\nzz\n")
    for i, text in enumerate(TEXTS):
        (folder / "input").write_bytes(text)
        expected = program(*cli_args(options, folder, "1"), folder / "input", folder / "ids1", folder / "vocab1")
        keywords = {}
        for key, value in options.items():
            if isinstance(value, str) and value.isupper():
                value = folder / "base" if value == "BASE" else folder / (value.lower() + "2")
            keywords[key] = value
        # Paths as str, bytes and os.PathLike in turn.
        kinds = [str, os.fsencode, pathlib.Path]
        kind = kinds[i % 3]
        if expected.returncode != 0:
            with pytest.raises(wordids.Error) as raised:
                wordids.convert(kind(folder / "input"), kind(folder / "ids2"), kind(folder / "vocab2"), **keywords)
            assert str(raised.value).splitlines()[-1] in expected.stderr.decode()
            continue
        report = wordids.convert(kind(folder / "input"), kind(folder / "ids2"), kind(folder / "vocab2"), **keywords)
        for name in ("ids", "vocab", "counts", "offsets", "documents"):
            if (folder / (name + "1")).exists():
                assert (folder / (name + "2")).read_bytes() == (folder / (name + "1")).read_bytes(), (i, name)
        vocabulary = (folder / "vocab2").read_bytes().split(b"\n")[:-1]
        assert report.distinct_words == len(vocabulary)
        # The words and distinct words the verbose summary counts.
        verbose = program("--verbose", *cli_args(options, folder, "3"), folder / "input", folder / "ids3",
                          folder / "vocab3")
        summary = verbose.stderr.decode().splitlines()[0]
        numbers = [int("".join(c for c in part if c.isdigit())) for part in summary.split(", ")[1:3]]
        # (Pruned, the summary's distinct words are those counted, the
        # report's those kept: the vocabulary file's, checked above.)
        pruning = "min_count" in options or "max_words" in options
        assert numbers[0] == report.words and (pruning or numbers[1] == report.distinct_words), summary


def test_errors_carry_the_programs_messages(folder):
    (folder / "input").write_bytes(b"a b\n")
    missing = folder / "none" / "ids"
    expected = program(folder / "input", missing, folder / "vocab").stderr.decode()
    with pytest.raises(wordids.Error) as raised:
        wordids.convert(folder / "input", missing, folder / "vocab")
    assert not isinstance(raised.value, wordids.UsageError)
    assert str(raised.value).replace("\n", "\nwordids: ", 0) in expected
    for keywords in ({"ids_format": "u8"}, {"order": "size"}, {"frozen": True}, {"min_count": 2, "frozen": True,
                                                                                  "vocabulary_in": "x"}):
        with pytest.raises(wordids.UsageError):
            wordids.convert(folder / "input", folder / "ids", folder / "vocab", **keywords)
    for keywords in ({"threads": "2"}, {"min_count": 1.5}, {"counts": 3}, {"unknown": 2.0}):
        with pytest.raises(TypeError):
            wordids.convert(folder / "input", folder / "ids", folder / "vocab", **keywords)
    with pytest.raises(TypeError):
        wordids.convert(3, folder / "ids", folder / "vocab")


@pytest.mark.parametrize("defect", [b"a\n\nb\n", b"a b\n", b"a\nb\na\n", b"a\rb\n", b"a\x00\n"],
                         ids=["empty line", "space", "a word twice", "lone CR", "NUL"])
def test_load_refuses_what_vocabulary_in_refuses(folder, defect):
    (folder / "bad").write_bytes(defect)
    (folder / "input").write_bytes(b"a\n")
    expected = program(f"--vocabulary-in={folder / 'bad'}", folder / "input", folder / "ids", folder / "vocab")
    assert expected.returncode == 1
    with pytest.raises(wordids.Error) as raised:
        wordids.Vocabulary.load(str(folder / "bad"))
    # The same description of the fault, after the file's role and name.
    assert str(raised.value).split("': ", 1)[1] in expected.stderr.decode()


@pytest.mark.parametrize("lines", [False, True])
def test_encode_gives_the_programs_ids(folder, lines):
    vocabulary = wordids.Vocabulary()
    for i, text in enumerate(TEXTS):
        (folder / "input").write_bytes(text)
        flags = ["--lines"] if lines else []
        assert program(*flags, "--ids-format=u32", f"--offsets={folder / 'offsets'}", folder / "input",
                       folder / "ids", folder / "vocab").returncode == 0
        fresh = wordids.Vocabulary()
        ids, ends = fresh.encode(text if i % 2 else text.decode("latin-1").encode("latin-1"), lines=lines,
                                 offsets=True)
        assert ids.dtype == np.uint32 and ends.dtype == np.uint64
        assert ids.tobytes() == (folder / "ids").read_bytes()
        assert ends.tobytes() == (folder / "offsets").read_bytes()
        assert b"".join(w + b"\n" for w in fresh) == (folder / "vocab").read_bytes()
        # A growing vocabulary learns as --vocabulary-in does.
        vocabulary.encode(bytearray(text), lines=lines)
    # A large text, growing and then frozen with each unknown action.
    (folder / "input").write_bytes(LARGE + b" new words")
    flags = ["--lines"] if lines else []
    assert program(*flags, "--ids-format=u32", f"--offsets={folder / 'offsets'}", folder / "input",
                   folder / "ids", folder / "vocab").returncode == 0
    large = wordids.Vocabulary()
    ids, ends = large.encode(LARGE + b" new words", lines=lines, offsets=True)
    assert ids.tobytes() == (folder / "ids").read_bytes()
    assert ends.tobytes() == (folder / "offsets").read_bytes()
    assert b"".join(w + b"\n" for w in large) == (folder / "vocab").read_bytes()
    ids[0] = 7  # the array is the caller's
    frozen = wordids.Vocabulary()
    frozen.encode(LARGE)
    frozen.frozen = True
    with pytest.raises(wordids.Error, match="word 'new' at byte"):
        frozen.encode(LARGE + b" new words")
    dropped = frozen.encode(LARGE + b" new words", unknown="drop", lines=lines)
    assert np.array_equal(dropped, frozen.encode(LARGE, lines=lines))
    replaced = frozen.encode(LARGE + b" new words", unknown=0, lines=lines)
    assert list(replaced[-2:]) == [0, 0] and len(frozen) == len(set(LARGE.split()))
    frozen.frozen = False
    assert frozen.encode(b"new")[0] == len(frozen) - 1
    # str is its UTF-8 bytes.
    assert list(wordids.Vocabulary().encode("héllo wörld héllo")) == [0, 1, 0]


def test_a_frozen_vocabulary_takes_no_word(folder):
    (folder / "base").write_bytes(b"<unk>\nthe\ncat\n")
    (folder / "input").write_bytes(b"the dog and the cat\n")
    vocabulary = wordids.Vocabulary.load(str(folder / "base"))
    vocabulary.frozen = True
    for unknown, cli in ((None, "error"), ("drop", "drop"), ("<unk>", "<unk>"), (0, "0"), (b"cat", "cat")):
        result = program(f"--vocabulary-in={folder / 'base'}", "--frozen", f"--unknown={cli}", "--ids-format=u32",
                         folder / "input", folder / "ids", folder / "vocab")
        if result.returncode != 0:
            with pytest.raises(wordids.Error, match="word 'dog' at byte 4"):
                vocabulary.encode(b"the dog and the cat\n", unknown=unknown)
            continue
        assert vocabulary.encode(b"the dog and the cat\n", unknown=unknown).tobytes() == (folder / "ids").read_bytes()
    assert len(vocabulary) == 3
    with pytest.raises(wordids.Error):
        vocabulary.encode(b"x", unknown="missing")
    with pytest.raises(wordids.Error):
        vocabulary.encode(b"x", unknown=3)


def test_encode_batch_equals_encoding_one_after_another():
    rng = random.Random(9)
    texts = [" ".join(f"w{rng.randrange(300)}" for _ in range(rng.randrange(40))) for _ in range(500)]
    one_by_one = wordids.Vocabulary()
    expected = [one_by_one.encode(t) for t in texts]
    growing = wordids.Vocabulary()
    batch = growing.encode_batch(texts, threads=4)
    assert all(np.array_equal(a, b) for a, b in zip(batch, expected))
    assert list(growing) == list(one_by_one)
    # Growing on threads from a vocabulary that holds some words already,
    # with lines: the threads' new words take their ids in text order.
    lined = [t.replace(" ", "\n", 3) for t in texts]
    for threads in (2, 3):
        start = wordids.Vocabulary()
        start.encode(" ".join(texts[7].split()[:5]))
        sequential = wordids.Vocabulary()
        sequential.encode(" ".join(texts[7].split()[:5]))
        expected_lined = [sequential.encode(t, lines=True, offsets=True) for t in lined]
        got = start.encode_batch(lined, threads=threads, lines=True)
        assert all(np.array_equal(a, b[0]) for a, b in zip(got, expected_lined))
        assert list(start) == list(sequential)
    growing.frozen = True
    for threads in (1, 2, 4):
        again = growing.encode_batch(texts, threads=threads)
        assert all(np.array_equal(a, b) for a, b in zip(again, expected))
    with pytest.raises(wordids.Error):
        growing.encode_batch(texts + ["never seen"], threads=2)
    # With offsets: one array, and the ids before each text's end.
    ids, ends = growing.encode_batch(["w1 w2\nw3", "", "w4"], lines=True, offsets=True)
    assert list(ids) == [int(growing.id_of(w)) for w in ("w1", "w2", "w3", "w4")]
    assert list(ends) == [3, 3, 4] and ends.dtype == np.uint64


def test_decode_is_the_programs_decode(folder):
    for i, text in enumerate(TEXTS):
        (folder / "input").write_bytes(text)
        assert program("--lines", "--ids-format=u32", f"--offsets={folder / 'offsets'}", folder / "input",
                       folder / "ids", folder / "vocab").returncode == 0
        expected = program("--decode", "--ids-format=u32", f"--offsets={folder / 'offsets'}", folder / "ids",
                           folder / "vocab", folder / "text")
        assert expected.returncode == 0
        vocabulary = wordids.Vocabulary.load(str(folder / "vocab"))
        ids = np.frombuffer((folder / "ids").read_bytes(), dtype=np.uint32)
        offsets = np.frombuffer((folder / "offsets").read_bytes(), dtype=np.uint64)
        assert vocabulary.decode(ids, offsets) == (folder / "text").read_bytes(), i
        assert vocabulary.decode(list(map(int, ids)), list(map(int, offsets))) == (folder / "text").read_bytes()
    vocabulary = wordids.Vocabulary()
    vocabulary.encode(b"a b c")
    with pytest.raises(wordids.Error, match="position 2"):
        vocabulary.decode([0, 1, 3])
    with pytest.raises(wordids.Error, match="negative"):
        vocabulary.decode([0, -1])
    with pytest.raises(wordids.Error):
        vocabulary.decode([0, 1], offsets=[2, 1])
    with pytest.raises(TypeError):
        vocabulary.decode(["a"])
    assert vocabulary.decode([2, 0]) == b"c a"


def test_the_vocabulary_as_a_container_and_a_file(folder):
    vocabulary = wordids.Vocabulary()
    vocabulary.encode(b"b a b c\n")
    assert len(vocabulary) == 3 and vocabulary[0] == b"b" and vocabulary[-1] == b"c"
    assert vocabulary.id_of("a") == 1 and vocabulary.id_of(b"zz") is None and vocabulary.id_of("") is None
    assert "c" in vocabulary and b"d" not in vocabulary
    with pytest.raises(IndexError):
        vocabulary[3]
    with pytest.raises(TypeError):
        vocabulary.encode(3)
    vocabulary.save(str(folder / "vocab"))
    assert (folder / "vocab").read_bytes() == b"b\na\nc\n"
    assert list(wordids.Vocabulary.load(str(folder / "vocab"))) == [b"b", b"a", b"c"]
    # Paths as os.PathLike and bytes too.
    vocabulary.save(folder / "vocab2")
    assert list(wordids.Vocabulary.load(os.fsencode(folder / "vocab2"))) == [b"b", b"a", b"c"]
    with pytest.raises(TypeError):
        wordids.Vocabulary.load(3)
    # A save that cannot be made leaves the file as it was.
    (folder / "folder").mkdir()
    with pytest.raises(wordids.Error):
        vocabulary.save(str(folder / "folder"))
    with pytest.raises(wordids.Error):
        vocabulary.save(str(folder / "missing" / "vocab"))
    assert (folder / "folder").is_dir()
    assert [p.name for p in folder.iterdir() if p.name.startswith(".")] == []
    # The arrays own their memory, past the vocabulary's life.
    ids = wordids.Vocabulary().encode(b"x y x")
    assert list(ids) == [0, 1, 0]


def test_help_reads_like_the_manual():
    assert "convert" in wordids.__doc__ and "Vocabulary" in wordids.__doc__
    for name in ("convert", "Vocabulary", "Error", "UsageError", "Report"):
        assert getattr(wordids, name).__doc__


def test_convert_inflates_with_decompress(folder):
    import gzip
    (folder / "input.gz").write_bytes(gzip.compress(b"the cat sat\non the mat\n"))
    report = wordids.convert(folder / "input.gz", folder / "ids", folder / "vocab", decompress=True)
    assert (folder / "vocab").read_bytes() == b"the\ncat\nsat\non\nmat\n"
    assert report.words == 6
    # Without it, the compressed bytes are words.
    wordids.convert(folder / "input.gz", folder / "ids", folder / "vocab")
    assert b"the\n" not in (folder / "vocab").read_bytes()


def test_convert_reads_json_lines_as_the_program_does(folder):
    import json
    records = [{"text": "the cat\nsat", "id": 1}, {"id": 2}, {"text": None}, {"text": "caf\u00e9 \U0001F600 7up"},
               {"meta": {"body": "deep"}, "text": "top"}]
    data = "\n".join(json.dumps(r) for r in records).encode() + b"\n[1]\n"
    (folder / "input.jsonl").write_bytes(data)
    expected = program("--json-key=text", "--skip-bad-records", "--ids-format=u32", f"--offsets={folder / 'off1'}",
                       folder / "input.jsonl", folder / "ids1", folder / "vocab1")
    assert expected.returncode == 0, expected.stderr
    wordids.convert(folder / "input.jsonl", folder / "ids2", folder / "vocab2", json_key="text",
                    skip_bad_records=True, ids_format="u32", offsets=folder / "off2")
    for name in ("ids", "vocab", "off"):
        assert (folder / (name + "2")).read_bytes() == (folder / (name + "1")).read_bytes()
    # What Python's json makes of the records, a line each.
    text = "".join((r.get("text") or "").replace("\n", " ") + "\n" for r in records)
    assert (folder / "vocab2").read_bytes().decode().split("\n")[:-1] == list(dict.fromkeys(
        w for w in text.split() if not w[:1].isdigit()))
    assert len(np.frombuffer((folder / "off2").read_bytes(), dtype=np.uint64)) == len(records)
    with pytest.raises(wordids.Error, match="line 6 .byte [0-9]+.: a record must be a JSON object"):
        wordids.convert(folder / "input.jsonl", folder / "ids3", folder / "vocab3", json_key="text")
    with pytest.raises(wordids.UsageError):
        wordids.convert(folder / "input.jsonl", folder / "ids3", folder / "vocab3", skip_bad_records=True)
