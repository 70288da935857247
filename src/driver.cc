#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "id_writer.h"
#include "output_file.h"
#include "progress.h"
#include "token_reader.h"

namespace wordids {

namespace {

constexpr const char* kUsage = "Usage: wordids INPUT ID_FILE VOCABULARY_FILE\n";

constexpr const char* kHelp =
    "Usage: wordids INPUT ID_FILE VOCABULARY_FILE\n"
    "Turn the whitespace-separated words of INPUT into integer word ids: ID_FILE\n"
    "gets a space and the id of every word, in order, with a line end wherever a\n"
    "line feed directly follows a word, and VOCABULARY_FILE gets every distinct\n"
    "word once, line N (from 0) holding the word whose id is N. Words are exact\n"
    "bytes, ids follow first appearance, and words that begin with a digit are\n"
    "dropped. Nothing is written unless all three files can be used.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status:\n"
    " 0  if the run completed,\n"
    " 1  if a file could not be opened, read or written, or memory ran out,\n"
    " 2  if the command line was wrong.\n"
    "\n"
    "Report bugs as issues of the wordids project: see its README.md.\n"
    "Full documentation: man wordids\n";

[[noreturn]] void out_of_memory() {
  static constexpr char kMessage[] = "wordids: out of memory\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(kExitFailure);
}

// Installs the out-of-memory handler for the run and restores the old one.
class NewHandlerScope {
 public:
  NewHandlerScope() : previous_(std::set_new_handler(out_of_memory)) {}
  ~NewHandlerScope() { std::set_new_handler(previous_); }
  NewHandlerScope(const NewHandlerScope&) = delete;
  NewHandlerScope& operator=(const NewHandlerScope&) = delete;

 private:
  std::new_handler previous_;
};

// One of the three files of a run, from its opening to the start of the
// conversion.
struct NamedFile {
  const char* role;  // "input file", "ID file" or "vocabulary file"
  const char* path;
  int fd = -1;
  int error = 0;         // errno of a failed open
  bool created = false;  // made by this run, so removed again on failure
  struct stat st {};

  bool is_regular() const { return fd >= 0 && S_ISREG(st.st_mode); }
};

void open_input(NamedFile& file) {
  file.fd = ::open(file.path, O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    file.error = errno;
  } else if (::fstat(file.fd, &file.st) != 0) {
    file.error = errno;
  } else if (S_ISDIR(file.st.st_mode)) {
    file.error = EISDIR;
  } else if (S_ISFIFO(file.st.st_mode)) {
    // A larger pipe buffer lets each read take more at once: fewer system
    // calls and wake-ups. Only a speed-up, so a refusal is fine.
    ::fcntl(file.fd, F_SETPIPE_SZ, 1 << 20);
  }
}

// Opens an output without emptying it; a missing file is created, and
// remembered as such.
void open_output(NamedFile& file) {
  file.fd = ::open(file.path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0 && errno == ENOENT) {
    file.fd = ::open(file.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (file.fd >= 0) {
      file.created = true;
    } else if (errno == EEXIST) {
      // A symbolic link to a file that does not exist yet.
      file.fd = ::open(file.path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    }
  }
  if (file.fd < 0) {
    file.error = errno;
  } else if (::fstat(file.fd, &file.st) != 0) {
    file.error = errno;
  }
}

bool same_regular_file(const NamedFile& a, const NamedFile& b) {
  return a.is_regular() && b.is_regular() && a.st.st_dev == b.st.st_dev &&
         a.st.st_ino == b.st.st_ino;
}

void report(const char* what, const NamedFile& file, int error) {
  std::fprintf(stderr, "wordids: %s %s '%s': %s\n", what, file.role, file.path,
               std::strerror(error));
}

// Opens the three files so that nothing on disk changes unless all of them
// can be used: outputs are emptied only after every check has passed, and an
// output this run created is removed again when one fails.
bool open_all(NamedFile& input, NamedFile& ids, NamedFile& vocabulary) {
  open_input(input);
  open_output(ids);
  open_output(vocabulary);

  bool ok = input.error == 0 && ids.error == 0 && vocabulary.error == 0;
  struct Collision {
    const NamedFile& output;
    const NamedFile& other;
  };
  const Collision collisions[] = {{ids, input}, {vocabulary, input}, {vocabulary, ids}};
  bool collided[3] = {};
  if (ok) {
    for (int c = 0; c < 3; ++c) {
      collided[c] = same_regular_file(collisions[c].output, collisions[c].other);
      if (collided[c]) ok = false;
    }
  }

  // Outputs are emptied only now; one that cannot be counts as not opened.
  for (NamedFile* file : {&ids, &vocabulary}) {
    if (ok && file->is_regular() && !file->created && ::ftruncate(file->fd, 0) != 0) {
      file->error = errno;
      ok = false;
    }
  }
  if (ok) return true;

  std::fputs("Error opening Files\n", stderr);
  for (const NamedFile* file : {&input, &ids, &vocabulary}) {
    if (file->error != 0) report("cannot open", *file, file->error);
  }
  for (int c = 0; c < 3; ++c) {
    if (!collided[c]) continue;
    const Collision& k = collisions[c];
    std::fprintf(stderr, "wordids: %s '%s' is the same file as %s '%s'\n", k.output.role,
                 k.output.path, k.other.role, k.other.path);
  }
  for (NamedFile* file : {&ids, &vocabulary}) {
    if (file->created) ::unlink(file->path);
  }
  return false;
}

bool starts_with_digit(std::string_view token) {
  return token.front() >= '0' && token.front() <= '9';
}

// Opens the run's objects over the three open files, converts, and writes
// the vocabulary.
int run_conversion(NamedFile& input, NamedFile& ids, NamedFile& vocabulary_file, std::size_t max_words) {
  TokenReader reader(input.fd);
  OutputFile id_file(ids.fd);
  ids.fd = -1;
  OutputFile vocabulary_out(vocabulary_file.fd);
  vocabulary_file.fd = -1;
  Vocabulary vocabulary(max_words);
  IdWriter writer(id_file, vocabulary);
  static_assert(TokenReader::kPadding >= IdTextCache::kMaxWordSize,
                "the writer reads a short token's bytes in one block");

  Progress progress(STDERR_FILENO, input.is_regular() ? static_cast<std::uint64_t>(input.st.st_size) : 0);
  reader.observe_reads([&](std::uint64_t bytes_read) { progress.update(bytes_read, vocabulary.size()); });

  const bool converted = convert_tokens(reader, writer, id_file);
  progress.finish();
  if (!converted || !writer.finish()) {
    std::fprintf(stderr, "wordids: too many distinct words in %s '%s': the limit is %zu\n",
                 input.role, input.path, max_words);
    return kExitFailure;
  }

  if (reader.read_error() != 0) {
    report("error reading", input, reader.read_error());
    return kExitFailure;
  }
  if (!id_file.close()) {
    report("error writing", ids, id_file.error());
    return kExitFailure;
  }
  vocabulary.write_to(vocabulary_out);
  if (!vocabulary_out.close()) {
    report("error writing", vocabulary_file, vocabulary_out.error());
    return kExitFailure;
  }
  return kExitSuccess;
}

int print_to_stdout(const char* text) {
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "wordids: error writing standard output: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace

bool convert_tokens(TokenReader& reader, IdWriter& writer, const OutputFile& id_file) {
  struct Sink {
    IdWriter& writer;
    const OutputFile& id_file;
    bool token(std::string_view token) {
      return starts_with_digit(token) || writer.word(token);
    }
    bool line_end() {
      writer.line_end();
      return !id_file.failed();
    }
  } sink{writer, id_file};
  reader.for_each_token(sink);
  return !writer.vocabulary_full();
}

int run(int argc, const char* const* argv, std::size_t max_words) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    return print_to_stdout(kHelp);
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    return print_to_stdout("wordids " WORDIDS_VERSION "\n");
  }
  if (argc != 4) {
    std::fputs(kUsage, stderr);
    std::fputs("Try 'wordids --help' for more information.\n", stderr);
    return kExitUsage;
  }

  const NewHandlerScope new_handler;
#if defined(__GLIBC__)
  // A fixed threshold keeps every large block in mmap(), where realloc()
  // grows it without a copy; glibc would otherwise raise the threshold as
  // blocks are freed and move the vocabulary into the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif

  NamedFile input{"input file", argv[1]};
  NamedFile ids{"ID file", argv[2]};
  NamedFile vocabulary{"vocabulary file", argv[3]};
  int status = kExitFailure;
  if (open_all(input, ids, vocabulary)) status = run_conversion(input, ids, vocabulary, max_words);
  for (NamedFile* file : {&input, &ids, &vocabulary}) {
    if (file->fd >= 0) ::close(file->fd);
  }
  return status;
}

}  // namespace wordids
