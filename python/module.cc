// The wordids Python module's native part, wordids._core: the run of the
// wordids program in a child process of its own (the same code, its files
// byte for byte, its messages and status), and a vocabulary that encodes
// and decodes in memory, returning NumPy arrays that own their ids.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "encoding.h"
#include "text/output_file.h"
#include "run/file_set.h"
#include "run/wordids_run.h"
#include "text/token_reader.h"
#include "vocabulary/vocabulary.h"
#include "vocabulary/vocabulary_file.h"
#include "vocabulary/word_hash.h"

namespace py = pybind11;

namespace wordids::python {
namespace {

// A borrowed pointer to the module's Error class, set while the module is initialised. The static
// exception object there holds the reference that keeps it alive.
PyObject* error_type = nullptr;

// Sets the Python error first, because error_already_set takes over whichever error is pending
// when it is constructed. The caller must hold the GIL, so the functions below keep failures found
// without it in plain structs and raise once it is held again.
[[noreturn]] void raise(const std::string& message) {
  PyErr_SetString(error_type, message.c_str());
  throw py::error_already_set();
}

// Reads all of `fd` into `to`, without the GIL. A signal that interrupts a
// read is handed to Python's handlers; false when one of them raised (a
// KeyboardInterrupt), with the GIL held again.
bool read_all(int fd, std::string& to) {
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) {
      const py::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) return false;
      continue;
    }
    if (got <= 0) return true;
    to.append(block, static_cast<std::size_t>(got));
  }
}

// The wordids program on `args` (without the program's name), in a child
// process: its exit status, what it wrote to standard error, and what it
// did. A child, so that the run's process-wide settings (its handler of
// memory running out, which ends the process; its signals; its standard
// error) never touch the interpreter's.
py::tuple run_program(const std::vector<std::string>& args) {
  int messages[2];
  int report[2];
  if (::pipe2(messages, O_CLOEXEC) != 0) raise(std::string("cannot make a pipe: ") + std::strerror(errno));
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(messages[0]);
    ::close(messages[1]);
    raise(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  std::vector<std::string> all = {"wordids"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(messages[1], STDERR_FILENO);
    RunResult result;
    const int status = run(static_cast<int>(all.size()), argv.data(), Vocabulary::kMaxWords, &result);
    [[maybe_unused]] const ssize_t ignored = ::write(report[1], &result, sizeof result);
    ::_exit(status);
  }
  const int fork_error = errno;
  ::close(messages[1]);
  ::close(report[1]);
  std::string text;
  std::string result_bytes;
  int status = 0;
  bool interrupted = false;
  if (child > 0) {
    const py::gil_scoped_release unlocked;
    interrupted = !read_all(messages[0], text) || !read_all(report[0], result_bytes);
    // Interrupted, the run is ended as a stopped run is: its outputs are
    // removed or left as a failed run leaves them.
    if (interrupted) ::kill(child, SIGTERM);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(messages[0]);
  ::close(report[0]);
  if (interrupted) throw py::error_already_set();
  if (child < 0) raise(std::string("cannot start the run: ") + std::strerror(fork_error));
  RunResult result;
  if (result_bytes.size() == sizeof result) std::memcpy(&result, result_bytes.data(), sizeof result);
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return py::make_tuple(exit_status, py::bytes(text), result.words, result.distinct_words, result.id_lines,
                        result.unknown_words);
}

// The bytes of a text where they are, for a reader that copies them a
// block at a time: bytes, a str's UTF-8, or a buffer held while viewed.
struct TextView {
  const char* data = nullptr;
  std::size_t size = 0;
  std::unique_ptr<py::buffer_info> held;
};

TextView view_of(const py::handle& object) {
  TextView view;
  if (PyBytes_Check(object.ptr())) {
    view.data = PyBytes_AS_STRING(object.ptr());
    view.size = static_cast<std::size_t>(PyBytes_GET_SIZE(object.ptr()));
    return view;
  }
  if (PyUnicode_Check(object.ptr())) {
    Py_ssize_t size = 0;
    view.data = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    if (view.data == nullptr) throw py::error_already_set();
    view.size = static_cast<std::size_t>(size);
    return view;
  }
  if (!PyObject_CheckBuffer(object.ptr())) {
    throw py::type_error("text must be bytes, str or a buffer, not " + std::string(Py_TYPE(object.ptr())->tp_name));
  }
  view.held = std::make_unique<py::buffer_info>(py::reinterpret_borrow<py::buffer>(object).request());
  // Only a buffer of single bytes is text: a NumPy array of str (UTF-32),
  // of integers or of floats read as bytes would give words of their
  // binary encoding.
  const std::string& format = view.held->format;
  const bool bytes = view.held->itemsize == 1 && (format == "B" || format == "b" || format == "c");
  if (!bytes) {
    throw py::type_error("text must be bytes, str or a buffer of bytes, not " +
                         std::string(Py_TYPE(object.ptr())->tp_name) + " of items '" + format + "' (" +
                         std::to_string(view.held->itemsize) + " bytes each)");
  }
  if (view.held->ndim > 1 || (view.held->ndim == 1 && view.held->strides[0] != view.held->itemsize)) {
    throw py::type_error("text must be a contiguous buffer of bytes");
  }
  view.data = static_cast<const char*>(view.held->ptr);
  view.size = static_cast<std::size_t>(view.held->size * view.held->itemsize);
  return view;
}

// The bytes of a text copied, with the NUL bytes the reader needs after
// them.
struct Text {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

Text text_of(const py::handle& object) {
  const TextView view = view_of(object);
  Text text;
  // A plain new leaves the array uninitialised, where make_unique would zero it all. The two calls
  // below fill each byte exactly once.
  text.bytes.reset(new char[view.size + TokenReader::kPadding]);
  std::memcpy(text.bytes.get(), view.data, view.size);
  std::memset(text.bytes.get() + view.size, 0, TokenReader::kPadding);
  text.size = view.size;
  return text;
}

// A NumPy array that owns `values` without a copy.
template <class T>
py::array_t<T> array_of(std::vector<T>&& values) {
  // The vector moves to the heap so that its storage outlives this call. The capsule becomes the
  // array's base object and deletes the vector when the last array using it is gone.
  auto* owned = new std::vector<T>(std::move(values));
  const py::capsule free(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                        owned->data(), free);
}

// A NumPy array over mapped memory, which it unmaps when freed.
template <class T>
py::array_t<T> array_of(Mapped&& mapped) {
  auto* owned = new Mapped(std::move(mapped));
  const py::capsule free(owned, [](void* p) { delete static_cast<Mapped*>(p); });
  // An empty result may have no mapping at all. NumPy allocates its own memory when given a null
  // pointer, so a zero-length array points at this placeholder instead.
  static T none[1];
  return py::array_t<T>({static_cast<py::ssize_t>(owned->bytes / sizeof(T))}, {static_cast<py::ssize_t>(sizeof(T))},
                        owned->data != nullptr ? static_cast<T*>(owned->data) : none, free);
}

// The integers of `values`: any one-dimensional integer array or sequence.
std::vector<std::uint64_t> integers_of(const py::handle& values, const char* what) {
  const std::string wrong = std::string(what) + "s must be a one-dimensional array or sequence of integers";
  py::array array;
  try {
    // On failure, ensure clears the Python error and gives a null array, while other conversion
    // errors may be thrown. Both ways end in the same type error.
    array = py::array::ensure(values);
  } catch (const py::error_already_set&) {
    throw py::type_error(wrong);
  }
  if (!array || array.ndim() != 1) throw py::type_error(wrong);
  const char kind = array.dtype().kind();
  // The kind is checked before any cast, because forcecast would silently turn 1.5 into 1. An
  // empty list becomes a float array in NumPy, so the kind does not matter when there are no
  // elements.
  if (array.size() > 0 && kind != 'i' && kind != 'u') throw py::type_error(wrong);
  std::vector<std::uint64_t> out(static_cast<std::size_t>(array.size()));
  // Unsigned values are copied without passing through int64, which could not hold those of 2^63
  // and above.
  if (kind == 'u') {
    const auto unsigned_values = py::array_t<std::uint64_t, py::array::forcecast>::ensure(array);
    std::copy(unsigned_values.data(), unsigned_values.data() + array.size(), out.begin());
    return out;
  }
  const auto signed_values = py::array_t<std::int64_t, py::array::forcecast>::ensure(array);
  // Signed values are checked one by one, so that -1 is reported with its position instead of
  // wrapping round to a huge unsigned id.
  for (py::ssize_t i = 0; i < array.size(); ++i) {
    const std::int64_t value = signed_values.data()[i];
    if (value < 0) {
      raise(std::string(what) + " " + std::to_string(value) + " at position " + std::to_string(i) + " is negative");
    }
    out[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(value);
  }
  return out;
}

// A path for the file system: one with a NUL byte would name another file.
const std::string& checked_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error("path holds a NUL character");
  return path;
}

// A lock that many may share for reading and one may hold for writing,
// granted in the order asked for: a thread that encodes again and again
// cannot starve another that waits to read, nor readers a writer. Taken
// with one atomic operation while nobody waits (a call from one thread
// costs no more than that), through a queue of tickets once anyone does.
class FairLock {
 public:
  bool try_lock(bool shared) {
    std::uint64_t state = state_.load(std::memory_order_relaxed);
    // Never past a waiter: those who wait come first.
    if ((state & kWaiters) != 0 || !free_for(state, shared)) return false;
    return state_.compare_exchange_strong(state, state + (shared ? kReader : kWriter), std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void lock(bool shared) {
    std::unique_lock<std::mutex> guard(mutex_);
    state_.fetch_add(kWaiter, std::memory_order_relaxed);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket && free_for(state_.load(std::memory_order_acquire), shared); });
    // Holds it, and waits no more, in one step: no one else takes it while
    // anyone waits, so it is still free.
    state_.fetch_add((shared ? kReader : kWriter) - kWaiter, std::memory_order_acquire);
    ++serving_;
    turn_.notify_all();
  }
  void unlock(bool shared) {
    const std::uint64_t before = state_.fetch_sub(shared ? kReader : kWriter, std::memory_order_release);
    if ((before & kWaiters) == 0) return;
    // A waiter counted itself before it looked, so it sees this unlock or
    // is woken by it.
    const std::lock_guard<std::mutex> guard(mutex_);
    turn_.notify_all();
  }

 private:
  static constexpr std::uint64_t kReader = 1;                        // bits 0-31: readers
  static constexpr std::uint64_t kWriter = std::uint64_t{1} << 32;   // bit 32: a writer
  static constexpr std::uint64_t kWaiter = std::uint64_t{1} << 33;   // bits 33-63: waiters
  static constexpr std::uint64_t kReaders = kWriter - 1;
  static constexpr std::uint64_t kWaiters = ~(kWaiter - 1);
  static bool free_for(std::uint64_t state, bool shared) {
    return (state & kWriter) == 0 && (shared || (state & kReaders) == 0);
  }
  std::atomic<std::uint64_t> state_{0};
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // the next ticket handed out
  std::uint64_t serving_ = 0;  // the ticket whose turn it is
};

// One hold of a vocabulary's lock, taken by a thread that holds the GIL
// and returning with it held. It never waits for the lock with the GIL
// held: a thread that holds the lock may need the GIL to finish, and one
// waiting for the GIL must not hold back the lock's holder.
class VocabularyLock {
 public:
  enum class Kind { kRead, kWrite };
  VocabularyLock(FairLock& lock, Kind kind) : lock_(lock), shared_(kind == Kind::kRead) {
    if (lock_.try_lock(shared_)) return;
    const py::gil_scoped_release unlocked;
    lock_.lock(shared_);
  }
  ~VocabularyLock() { lock_.unlock(shared_); }
  VocabularyLock(const VocabularyLock&) = delete;
  VocabularyLock& operator=(const VocabularyLock&) = delete;

 private:
  FairLock& lock_;
  bool shared_;
};

// The vocabulary of the Python module. Any thread may call any method at
// any time: a call that adds words (encoding with a growing vocabulary)
// holds the vocabulary alone, every other call shares it, so a call sees
// the words as they were before or after another's, never in between.
class PyVocabulary {
 public:
  PyVocabulary() : words_(std::make_unique<Vocabulary>(Vocabulary::kMaxWords, WordHash::random_seed())) {}

  static std::unique_ptr<PyVocabulary> load(const std::string& path) {
    checked_path(path);
    auto vocabulary = std::make_unique<PyVocabulary>();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise("cannot open vocabulary file '" + path + "': " + std::strerror(errno));
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      raise("cannot open vocabulary file '" + path + "': " + std::strerror(EISDIR));
    }
    const VocabularyFileError error =
        load_vocabulary(fd, *vocabulary->words_, regular ? static_cast<std::uint64_t>(st.st_size) : 0);
    ::close(fd);
    if (error) raise("vocabulary file '" + path + "': " + error.describe());
    return vocabulary;
  }

  // Written beside `path` and renamed over it once whole and synced, by the
  // program's rule for a vocabulary file it replaces: through symbolic
  // links to the file they lead to, which keeps its permissions; a new
  // file gets those the process's umask allows.
  void save(const std::string& path) const {
    checked_path(path);
    const VocabularyLock lock(mutex_, VocabularyLock::Kind::kRead);
    ReplacementFile file;
    if (!file.open(path.c_str())) raise("cannot write vocabulary file '" + path + "': " + std::strerror(errno));
    StopReason stop;
    {
      const py::gil_scoped_release unlocked;
      OutputFile out(file.release_fd(), &stop, 0);
      words_->write_to(out);
      out.close();
    }
    const int error = stop.stopped() ? stop.state().error : file.commit() ? 0 : errno;
    if (error != 0) raise("error writing vocabulary file '" + path + "': " + std::strerror(error));
  }

  std::size_t size() const {
    const VocabularyLock lock(mutex_, VocabularyLock::Kind::kRead);
    return words_->size();
  }
  py::bytes word(py::ssize_t i) const {
    const VocabularyLock lock(mutex_, VocabularyLock::Kind::kRead);
    const auto n = static_cast<py::ssize_t>(words_->size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw py::index_error("vocabulary index out of range");
    const std::string_view word = words_->word(static_cast<WordId>(i));
    return py::bytes(word.data(), word.size());
  }
  py::object id_of(const py::handle& word) const {
    const VocabularyLock lock(mutex_, VocabularyLock::Kind::kRead);
    const TextView text = view_of(word);
    const std::string_view w(text.data, text.size);
    if (w.empty()) return py::none();
    const WordId id = words_->find(w, words_->hash(w));
    return id == Vocabulary::kNoWordId ? py::object(py::none()) : py::object(py::int_(id));
  }
  bool contains(const py::handle& word) const { return !id_of(word).is_none(); }

  bool frozen() const { return frozen_.load(std::memory_order_relaxed); }
  // Not while another thread encodes: an encoding keeps the state it began
  // with.
  void set_frozen(bool frozen) {
    const VocabularyLock lock(mutex_, VocabularyLock::Kind::kWrite);
    frozen_.store(frozen, std::memory_order_relaxed);
  }

  py::object encode(const py::handle& text, bool lines, const py::object& unknown, bool offsets) {
    // A mebibyte or more goes through the program's own conversion.
    constexpr std::size_t kLarge = std::size_t{1} << 20;
    const EncodingLock lock(*this);
    const Unknown action = unknown_of(unknown);
    const TextView view = view_of(text);
    if (view.size >= kLarge) {
      MappedEncoded mapped;
      {
        const py::gil_scoped_release unlocked;
        python::encode_mapped(view.data, view.size, *words_, lock.frozen, lines, action, offsets, mapped);
      }
      Encoded status;
      status.stop = mapped.stop;
      status.word = mapped.word;
      status.at = mapped.at;
      check(status, nullptr);
      if (!mapped.error.empty()) raise(mapped.error);
      py::array_t<std::uint32_t> ids = array_of<std::uint32_t>(std::move(mapped.ids));
      if (!offsets) return ids;
      return py::make_tuple(ids, array_of<std::uint64_t>(std::move(mapped.line_ends)));
    }
    const Text bytes = text_of(text);
    Encoded encoded;
    {
      const py::gil_scoped_release unlocked;
      IdCache cache(words_->seed(), IdCache::bits_for(bytes.size));
      python::encode(bytes.bytes.get(), bytes.size, *words_, lock.frozen, lines, action, cache, encoded);
    }
    check(encoded, nullptr);
    return result_of(std::move(encoded), offsets);
  }

  // With a frozen vocabulary the texts are spread over threads, each only
  // reading it; a growing one is read by the threads too, and learns their
  // new words in text order once all are done: the ids of encode() one
  // text after another. Batches of fewer than kInline texts are encoded
  // here: threads would cost more than they save.
  py::object encode_batch(const py::iterable& texts, unsigned threads, bool lines, const py::object& unknown,
                          bool offsets) {
    constexpr std::size_t kInline = 64;
    // The texts one after another in one buffer, each followed by the NUL
    // bytes the reader needs. Each item is held while its bytes are read:
    // a sequence may make its items as they are asked for (a NumPy
    // array's), and free them as soon as they are let go.
    std::string all;
    std::vector<std::pair<std::size_t, std::size_t>> places;  // where each begins, and its size
    if (PyBytes_Check(texts.ptr()) || PyUnicode_Check(texts.ptr())) {
      throw py::type_error("texts must be an iterable of texts, not one " +
                           std::string(Py_TYPE(texts.ptr())->tp_name) + ": encode() takes one text");
    }
    for (const py::handle item : texts) {
      const py::object text = py::reinterpret_borrow<py::object>(item);
      const TextView view = view_of(text);
      places.emplace_back(all.size(), view.size);
      all.append(view.data, view.size);
      all.append(TokenReader::kPadding, '\0');
    }
    const EncodingLock lock(*this);
    const Unknown action = unknown_of(unknown);
    const bool frozen = lock.frozen;
    std::vector<Encoded> encoded(places.size());
    {
      const py::gil_scoped_release unlocked;
      const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
      // No more threads than texts to share, nor than the machine runs.
      std::size_t count = std::min<std::size_t>(threads == 0 ? hardware : threads, std::min(hardware, places.size()));
      if (places.size() < kInline) count = 1;
      const auto share_begin = [&](std::size_t t) { return places.size() * t / count; };
      std::vector<FreshWords> fresh(frozen || count == 1 ? 0 : count);
      if (!frozen) words_->set_max_words(Vocabulary::kMaxWords);
      const auto share = [&](std::size_t t) {
        IdCache cache(words_->seed(), IdCache::bits_for(places.empty() ? 0 : places.back().first));
        for (std::size_t i = share_begin(t); i < share_begin(t + 1); ++i) {
          if (frozen || count == 1) {
            // One thread adds a growing vocabulary's words as it goes.
            python::encode(all.data() + places[i].first, places[i].second, *words_, frozen, lines, action, cache,
                           encoded[i]);
            if (count == 1 && encoded[i].stop != Encoded::Stop::kNone) break;
          } else {
            fresh[t].text = i;
            python::encode_fresh(all.data() + places[i].first, places[i].second, *words_, lines, cache, fresh[t],
                                 encoded[i]);
          }
        }
      };
      run_shares(count, share);
      add_fresh_words(fresh, share_begin, encoded);
    }
    for (std::size_t i = 0; i < encoded.size(); ++i) check(encoded[i], encoded.size() > 1 ? &i : nullptr);
    if (offsets) {
      // One array of all the ids, and the ids before each text's end.
      std::vector<std::uint32_t> joined;
      std::vector<std::uint64_t> ends;
      std::size_t total = 0;
      for (const Encoded& one : encoded) total += one.ids.size();
      joined.reserve(total);
      ends.reserve(encoded.size());
      for (const Encoded& one : encoded) {
        joined.insert(joined.end(), one.ids.begin(), one.ids.end());
        ends.push_back(joined.size());
      }
      return py::make_tuple(array_of(std::move(joined)), array_of(std::move(ends)));
    }
    py::list results;
    for (Encoded& one : encoded) results.append(result_of(std::move(one), false));
    return results;
  }

  py::bytes decode(const py::handle& ids, const py::object& offsets) const {
    const std::vector<std::uint64_t> values = integers_of(ids, "id");
    std::vector<std::uint64_t> ends;
    if (!offsets.is_none()) ends = integers_of(offsets, "offset");
    std::string text;
    std::string error;
    bool decoded = false;
    {
      const VocabularyLock lock(mutex_, VocabularyLock::Kind::kRead);
      const py::gil_scoped_release unlocked;
      decoded = python::decode(*words_, values, offsets.is_none() ? nullptr : &ends, text, error);
    }
    if (!decoded) raise(error);
    return py::bytes(text);
  }

 private:
  // The lock an encoding takes: shared when the vocabulary is frozen, its
  // own when it grows; `frozen` is the state it encodes with.
  struct EncodingLock {
    explicit EncodingLock(PyVocabulary& vocabulary)
        : frozen(vocabulary.frozen()),
          lock(vocabulary.mutex_, frozen ? VocabularyLock::Kind::kRead : VocabularyLock::Kind::kWrite) {}
    bool frozen;  // set_frozen() waits for this lock: unchanged while held
    VocabularyLock lock;
  };

  Unknown unknown_of(const py::object& unknown) const {
    Unknown result;
    if (unknown.is_none()) return result;
    // True and False are ints to Python, and would be the ids 1 and 0.
    if (PyBool_Check(unknown.ptr())) throw py::type_error("unknown must be 'error', 'drop', a word or an id, not bool");
    if (py::isinstance<py::int_>(unknown)) {
      const auto id = unknown.cast<long long>();
      if (id < 0 || static_cast<std::size_t>(id) >= words_->size()) {
        raise("unknown=" + std::to_string(id) + ": the vocabulary has " + std::to_string(words_->size()) +
              " words");
      }
      result.action = Unknown::Action::kReplace;
      result.replacement = static_cast<WordId>(id);
      return result;
    }
    const TextView text = view_of(unknown);
    const std::string_view value(text.data, text.size);
    if (value == "error") return result;
    if (value == "drop") {
      result.action = Unknown::Action::kDrop;
      return result;
    }
    const WordId id = value.empty() ? Vocabulary::kNoWordId : words_->find(value, words_->hash(value));
    if (id == Vocabulary::kNoWordId) raise("unknown='" + std::string(value) + "': the word is not in the vocabulary");
    result.action = Unknown::Action::kReplace;
    result.replacement = id;
    return result;
  }

  // Raises the error of a text that stopped; `text`, the text's place in
  // a batch.
  static void check(const Encoded& encoded, const std::size_t* text) {
    if (encoded.stop == Encoded::Stop::kNone) return;
    const std::string where =
        "word '" + encoded.word + "' at byte " + std::to_string(encoded.at) +
        (text != nullptr ? " of text " + std::to_string(*text) : std::string());
    if (encoded.stop == Encoded::Stop::kUnknownWord) raise(where + " is not in the vocabulary");
    raise(where + ": more distinct words than ids (" + std::to_string(Vocabulary::kMaxWords) + ")");
  }

  // Takes the vectors out of `encoded` without copying the ids. Without offsets, the line ends are
  // simply dropped.
  static py::object result_of(Encoded&& encoded, bool offsets) {
    py::array_t<std::uint32_t> ids = array_of(std::move(encoded.ids));
    if (!offsets) return ids;
    return py::make_tuple(ids, array_of(std::move(encoded.line_ends)));
  }

  // Runs share(0) … share(count - 1), on this thread and count - 1 others.
  // A thread that cannot be started leaves its share to this one; the first
  // exception of any share is raised here once all are done.
  template <class Share>
  static void run_shares(std::size_t count, const Share& share) {
    std::vector<std::exception_ptr> failures(count);
    const auto guarded = [&](std::size_t t) {
      try {
        share(t);
      } catch (...) {
        failures[t] = std::current_exception();
      }
    };
    std::vector<std::thread> workers;
    std::vector<std::size_t> left;
    for (std::size_t t = 1; t < count; ++t) {
      try {
        workers.emplace_back(guarded, t);
      } catch (const std::system_error&) {
        left.push_back(t);
      }
    }
    guarded(0);
    for (const std::size_t t : left) guarded(t);
    for (std::thread& worker : workers) worker.join();
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

  // Adds each thread's new words, thread by thread, and gives their texts
  // the final ids. Once the vocabulary is full, the text that first met
  // the word that found no id is the one that stopped, as it would have
  // been, one text after another.
  template <class ShareBegin>
  void add_fresh_words(std::vector<FreshWords>& fresh, const ShareBegin& share_begin, std::vector<Encoded>& encoded) {
    bool full = false;
    for (std::size_t t = 0; t < fresh.size() && !full; ++t) {
      std::vector<std::uint32_t> final_ids(fresh[t].words.size());
      for (std::size_t w = 0; w < final_ids.size(); ++w) {
        const WordId id = words_->id_of(fresh[t].words[w]);
        if (id == Vocabulary::kNoWordId) {
          Encoded& stopped = encoded[fresh[t].first_seen[w].first];
          stopped.stop = Encoded::Stop::kFull;
          stopped.word = fresh[t].words[w];
          stopped.at = fresh[t].first_seen[w].second;
          full = true;
          break;
        }
        final_ids[w] = static_cast<std::uint32_t>(id);
      }
      if (full) break;
      for (std::size_t i = share_begin(t); i < share_begin(t + 1); ++i) {
        for (std::uint32_t& id : encoded[i].ids) {
          if (id >= FreshWords::kFresh) id = final_ids[id - FreshWords::kFresh];
        }
      }
    }
  }

  std::unique_ptr<Vocabulary> words_;
  std::atomic<bool> frozen_{false};
  mutable FairLock mutex_;
};

}  // namespace
}  // namespace wordids::python

PYBIND11_MODULE(_core, m) {
  using wordids::python::PyVocabulary;
  m.doc() = "The native part of the wordids module.";
  // NumPy's C API is looked up once, here, while the import holds the
  // GIL: looked up on first use, by a thread that gives the GIL up while
  // NumPy imports, a second thread would wait for the lookup with the GIL
  // held, and neither would go on.
  py::detail::npy_api::get();
  static py::exception<std::runtime_error> error(m, "Error");
  static py::exception<std::invalid_argument> usage_error(m, "UsageError", error.ptr());
  wordids::python::error_type = error.ptr();
  m.def("run_program", &wordids::python::run_program, py::arg("args"),
        "Runs the wordids program on args in a child process: (status, messages, words, distinct words, ID lines, "
        "unknown words).");
  error.doc() = "A failure of wordids, carrying the message the wordids program gives.";
  usage_error.doc() = "Options the wordids program refuses (its exit status 2).";
  py::class_<PyVocabulary>(m, "Vocabulary",
                           "Words and their ids, in memory: id n is word n, words are exact bytes.\n\n"
                           "Vocabulary() is empty; Vocabulary.load(path) reads a vocabulary file.\n"
                           "A growing vocabulary learns the new words of what it encodes, as the\n"
                           "wordids program does; a frozen one (frozen = True) takes none.")
      .def(py::init<>(), "An empty vocabulary.")
      .def_static("load", &PyVocabulary::load, py::arg("path"),
                  "Reads a vocabulary file, a word a line, with the checks of --vocabulary-in: an empty\n"
                  "line, a separator in a word, a word twice raise Error naming the line.")
      .def("save", &PyVocabulary::save, py::arg("path"),
           "Writes the vocabulary file: beside path, synced, then renamed over it, so that path is\n"
           "replaced only by a whole file.")
      .def("__len__", &PyVocabulary::size, "The number of words.")
      .def("__getitem__", &PyVocabulary::word, py::arg("id"), "The word of id (negative: from the end), as bytes.")
      .def("id_of", &PyVocabulary::id_of, py::arg("word"), "The id of word (bytes or str), or None.")
      .def("__contains__", &PyVocabulary::contains, py::arg("word"), "Whether word has an id.")
      .def_property("frozen", &PyVocabulary::frozen, &PyVocabulary::set_frozen,
                    "A frozen vocabulary takes no new word.")
      .def("encode", &PyVocabulary::encode, py::arg("text"), py::kw_only(), py::arg("lines") = false,
           py::arg("unknown") = py::none(), py::arg("offsets") = false,
           "The ids of text (bytes, str as UTF-8, or any buffer) as a numpy.ndarray of uint32 that\n"
           "owns its memory: the tokens, dropped words and line ends of the wordids program. With\n"
           "lines, every line feed ends an ID line. unknown, for a frozen vocabulary: 'error' (the\n"
           "default: raise Error), 'drop', a word or an id. With offsets, also the ids before each\n"
           "ID line end, as uint64: a pair of arrays.")
      .def("encode_batch", &PyVocabulary::encode_batch, py::arg("texts"), py::kw_only(), py::arg("threads") = 0,
           py::arg("lines") = false, py::arg("unknown") = py::none(), py::arg("offsets") = false,
           "encode() of each text, a list of the arrays, identical to encoding the texts one after\n"
           "another; with offsets, one array of all the ids and the ids before each text's end (the\n"
           "documents' boundaries). The texts are spread over threads (0: one per CPU) without the\n"
           "GIL; a growing vocabulary learns their new words in the texts' order once all are read.\n"
           "A batch of fewer than 64 texts is encoded on the calling thread.")
      .def("decode", &PyVocabulary::decode, py::arg("ids"), py::arg("offsets") = py::none(),
           "The text of ids (any integer array or sequence), as wordids --decode writes it: the words\n"
           "of each ID line one space apart, a line feed for each line end (from offsets, the ids\n"
           "before each), else one line without a line feed. An id past the vocabulary raises Error\n"
           "naming its position.");
}
