"""The module under the uses that broke it: threads sharing one vocabulary,
texts that are not bytes, signals, files replaced through links."""

import os
import signal
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest

import wordids


def words_of(text):
    """The words the program keeps from a text of plain words."""
    return [w for w in text.split() if not w[:1].isdigit()]


def test_a_batch_holds_each_text_while_reading_it():
    # A NumPy array makes its items as they are asked for: each must live
    # while its bytes are copied.
    for texts in (np.array(["the cat", "sat"]), np.array([b"the cat", b"sat"]), ["the cat", "sat"],
                  (t for t in ["the cat", "sat"])):
        vocabulary = wordids.Vocabulary()
        ids = vocabulary.encode_batch(texts)
        assert [list(a) for a in ids] == [[0, 1], [2]]
        assert list(vocabulary) == [b"the", b"cat", b"sat"]
    frozen = wordids.Vocabulary()
    frozen.encode("the cat sat")
    frozen.frozen = True
    assert [list(a) for a in frozen.encode_batch(np.array(["sat the", "cat"]))] == [[2, 0], [1]]
    with pytest.raises(TypeError, match="one str"):
        wordids.Vocabulary().encode_batch("the cat")


@pytest.mark.parametrize("text", [np.array(["the cat"]), np.array([1, 2, 3], dtype=np.uint32),
                                  np.array([1.5]), np.array([b"the", b"cat"])],
                         ids=["str array", "uint32", "float", "bytes array"])
def test_a_buffer_of_other_items_than_bytes_is_refused(text):
    vocabulary = wordids.Vocabulary()
    with pytest.raises(TypeError, match="numpy.ndarray"):
        vocabulary.encode(text)
    with pytest.raises(TypeError):
        vocabulary.encode_batch([text])
    assert len(vocabulary) == 0


def test_buffers_of_bytes_are_text():
    for text in (bytearray(b"a b a"), memoryview(b"a b a"), np.frombuffer(b"a b a", dtype=np.uint8),
                 np.frombuffer(b"a b a", dtype=np.int8)):
        assert list(wordids.Vocabulary().encode(text)) == [0, 1, 0]


def test_threads_sharing_a_growing_vocabulary():
    """Encoders, batch encoders and readers on one vocabulary: every call
    gives the ids of its own text in the vocabulary as it ends up, and no
    word is lost or doubled."""
    vocabulary = wordids.Vocabulary()
    errors = []
    results = {}

    def encoder(n):
        texts = [" ".join(f"t{n}w{i}" for i in range(k, k + 20)) + " shared" for k in range(0, 2000, 20)]
        got = [vocabulary.encode(t) for t in texts[:20]] + vocabulary.encode_batch(texts[20:], threads=3)
        results[n] = (texts, got)

    def reader():
        for _ in range(300):
            size = len(vocabulary)
            if size:
                word = vocabulary[size - 1]
                assert vocabulary.id_of(word) == size - 1
                assert vocabulary.decode([size - 1]) == word
            list(vocabulary)

    def guarded(f, *args):
        try:
            f(*args)
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(encoder, n)) for n in range(4)]
    threads += [threading.Thread(target=guarded, args=(reader,)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(vocabulary) == 4 * 2000 + 1
    assert len(set(vocabulary)) == len(vocabulary)
    for texts, got in results.values():
        for text, ids in zip(texts, got):
            assert vocabulary.decode(ids) == text.encode()


def test_saving_beside_a_growing_encode(tmp_path):
    vocabulary = wordids.Vocabulary()
    stop = threading.Event()

    def grow():
        for i in range(2000):
            if stop.is_set():
                break
            vocabulary.encode(" ".join(f"word{i}of{j}" + "x" * (j % 50) for j in range(2000)))

    grower = threading.Thread(target=grow)
    grower.start()
    saved = []
    try:
        for k in range(20):
            vocabulary.save(tmp_path / "vocab")
            saved.append((tmp_path / "vocab").read_bytes().split(b"\n")[:-1])
    finally:
        stop.set()
        grower.join()
    # Each a whole vocabulary of some moment: the first words in order.
    words = list(vocabulary)
    for one in saved:
        assert len(one) % 2000 == 0 and one == words[:len(one)]


def test_first_encodes_on_many_threads_do_not_hang():
    # The first use of NumPy's C API from several threads at once.
    script = ("import threading, wordids\n"
              "v = wordids.Vocabulary()\n"
              "ts = [threading.Thread(target=v.encode, args=('a b c %d' % i,)) for i in range(8)]\n"
              "[t.start() for t in ts]\n[t.join() for t in ts]\nprint(len(v))\n")
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert done.returncode == 0, done.stderr
        assert done.stdout == b"3\n"


def test_unknown_is_no_bool():
    vocabulary = wordids.Vocabulary()
    vocabulary.encode("a b")
    vocabulary.frozen = True
    for flag in (False, True):
        with pytest.raises(TypeError, match="bool"):
            vocabulary.encode("zz", unknown=flag)
    assert list(vocabulary.encode("a zz", unknown=1)) == [0, 1]


def test_an_interrupt_ends_convert_and_its_run(tmp_path):
    # The run waits for a writer of its FIFO input; SIGINT to the thread
    # that waits for the run raises KeyboardInterrupt there.
    fifo = tmp_path / "input"
    os.mkfifo(fifo)
    main = threading.get_ident()
    timer = threading.Timer(0.5, signal.pthread_kill, (main, signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            wordids.convert(fifo, tmp_path / "ids", tmp_path / "vocab")
    finally:
        timer.cancel()
    # The run was ended: its FIFO has no reader any more, so opening it to
    # write fails at once.
    with pytest.raises(OSError):
        os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)


def test_save_replaces_through_links_and_keeps_the_mode(tmp_path):
    vocabulary = wordids.Vocabulary()
    vocabulary.encode("a b")
    target = tmp_path / "real"
    target.write_bytes(b"old\n")
    os.chmod(target, 0o640)
    link = tmp_path / "link"
    link.symlink_to("real")
    vocabulary.save(link)
    assert link.is_symlink() and target.read_bytes() == b"a\nb\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    # A new file has the mode the umask allows, and the umask stays.
    mask = os.umask(0o027)
    try:
        vocabulary.save(tmp_path / "new")
        assert os.umask(0o027) == 0o027
    finally:
        os.umask(mask)
    assert stat.S_IMODE((tmp_path / "new").stat().st_mode) == 0o640
    # A dangling link gets the file it names.
    (tmp_path / "dangling").symlink_to("made")
    vocabulary.save(tmp_path / "dangling")
    assert (tmp_path / "dangling").is_symlink() and (tmp_path / "made").read_bytes() == b"a\nb\n"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("call", ["load", "save", "core load", "core save", "convert"])
def test_a_path_with_a_nul_is_refused(tmp_path, call):
    vocabulary = wordids.Vocabulary()
    bad = str(tmp_path / "a\0b")
    with pytest.raises(ValueError, match="NUL"):
        if call == "load":
            wordids.Vocabulary.load(bad)
        elif call == "save":
            vocabulary.save(bad)
        elif call == "core load":
            wordids._core.Vocabulary.load(bad)
        elif call == "core save":
            wordids._core.Vocabulary.save(vocabulary, bad)
        else:
            wordids.convert(bad, tmp_path / "ids", tmp_path / "vocab")
    assert list(tmp_path.iterdir()) == []
