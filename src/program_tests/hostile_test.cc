// The wordids binary in hostile surroundings: standard streams as outputs,
// closed descriptors, FIFOs nobody reads, file size limits, inputs that
// shrink, overlay mounts, terminals and paths full of escape sequences. Each
// case checks the status, the messages and what is left on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/memory_file.h"
#include "testing/naive_model.h"
#include "testing/process.h"

namespace wordids {
namespace {

using testing::ProcessResult;
using testing::read_file;
using testing::run_shell;
using testing::run_wordids;
using testing::TempDir;
using testing::WordidsProcess;
using testing::write_file;
namespace fs = std::filesystem;

// The three constants belong together: "the" gets id 0, "cat" 1 and "dog" 2 in order of first
// sight, so the lines become " 0 1" and " 0 2". Changing the input means changing the other two,
// and the rows below that spell out ids or counts.
constexpr char kInput[] = "the cat\nthe dog\n";
constexpr char kIds[] = " 0 1\n 0 2\n";
constexpr char kVocabulary[] = "the\ncat\ndog\n";

// A shell script run in a directory holding in.txt, and the files it must
// leave there.
struct ShellCase {
  const char* name;
  // Finds the binary under test in "$W". Paths are relative, so messages can be compared without
  // the name of the temporary directory.
  std::string script;
  int status;
  std::map<std::string, std::string> files;  // "" as a name: what stderr must hold
  // The default lets a row that has nothing to rule out end after its files.
  std::vector<std::string> absent = {};
};

// Each case gets a new directory, so files left by one cannot satisfy or upset the next. The
// checks are EXPECTs: a wrong status still lets the files be compared, which shows what the run
// did to them.
void check_shell_case(const ShellCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  write_file(dir / "in.txt", kInput);
  const ProcessResult result = run_shell(c.script, dir.path());
  EXPECT_EQ(result.exit_status, c.status) << result.err;
  for (const auto& [name, contents] : c.files) {
    // Standard error is compared whole, and just for rows that have this entry; an entry of ""
    // with empty contents demands silence. Rows without it leave the messages unchecked.
    if (name.empty()) {
      EXPECT_EQ(result.err, contents);
    } else {
      EXPECT_EQ(read_file(dir / name), contents) << name;
    }
  }
  for (const std::string& name : c.absent) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

TEST(StandardStreamTest, AnOutputOnAStandardDescriptorIsWrittenWhereItStands) {
  // Made std::string so that the rows can join them to literals with +, which two character arrays
  // do not allow.
  const std::string ids = kIds;
  const std::string vocabulary = kVocabulary;
  // The commands in braces share one open file and its position, so the ids must land between what
  // the echoes write. Opening /dev/stdout anew on Linux would give a position of its own at byte
  // 0, and truncating would lose the header. In the last row 2>&1 puts standard error in out.txt
  // too, so that file holds the message about the refusal.
  const ShellCase cases[] = {
      {"ids appended to a file",
       "printf 'EARLIER\\n' > all.ids; \"$W\" in.txt /dev/stdout v >> all.ids",
       0,
       {{"all.ids", "EARLIER\n" + ids}, {"v", vocabulary}, {"", ""}}},
      {"ids between two lines of a group",
       "{ echo header; \"$W\" in.txt /dev/stdout v; echo footer; } > out.txt",
       0,
       {{"out.txt", "header\n" + ids + "footer\n"}}},
      {"vocabulary appended to a log",
       "printf 'log\\n' > log.txt; \"$W\" in.txt ids /dev/stderr 2>> log.txt",
       0,
       {{"log.txt", "log\n" + vocabulary}, {"ids", ids}}},
      {"/dev/fd/1",
       "{ echo header; \"$W\" in.txt /dev/fd/1 v; } > out.txt",
       0,
       {{"out.txt", "header\n" + ids}}},
      {"/proc/self/fd/1",
       "{ echo header; \"$W\" in.txt /proc/self/fd/1 v; } > out.txt",
       0,
       {{"out.txt", "header\n" + ids}}},
      {"/dev/fd/2",
       "{ echo log >&2; \"$W\" in.txt ids /dev/fd/2; } 2> log.txt",
       0,
       {{"log.txt", "log\n" + vocabulary}}},
      {"/proc/self/fd/2",
       "{ echo log >&2; \"$W\" in.txt ids /proc/self/fd/2; } 2> log.txt",
       0,
       {{"log.txt", "log\n" + vocabulary}}},
      {"standard output is the input",
       "\"$W\" in.txt /dev/stdout v >> in.txt",
       1,
       {{"in.txt", kInput},
        {"",
         "Error opening Files\nwordids: ID file '/dev/stdout' is the same file as input file 'in.txt'\n"}},
       {"v"}},
      {"both outputs on standard output",
       "\"$W\" in.txt /dev/stdout /dev/fd/1 > out.txt",
       1,
       {{"out.txt", ""},
        {"",
         "Error opening Files\nwordids: vocabulary file '/dev/fd/1' is the same file as ID file "
         "'/dev/stdout'\n"}}},
      {"standard error and output on one file",
       "\"$W\" in.txt /dev/stdout /dev/stderr > out.txt 2>&1",
       1,
       {{"out.txt",
         "Error opening Files\nwordids: vocabulary file '/dev/stderr' is the same file as ID "
         "file '/dev/stdout'\n"}}},
  };
  for (const ShellCase& c : cases) check_shell_case(c);
}

TEST(StandardStreamTest, DashIsTheStandardStreams) {
  const std::string ids = kIds;
  const std::string vocabulary = kVocabulary;
  // Where dd has taken 4 bytes, "the ", the run starts at "cat\nthe dog\n": cat gets id 0, the 1
  // and dog 2. The counts follow the order of ids, 2 for "the" and 1 each for the others. In the
  // rows with ./- the path is a file of that name: standard input is /dev/null there, so a run
  // that took it for the stream would find no words.
  const ShellCase cases[] = {
      {"standard input to files", "cat in.txt | \"$W\" - ids v", 0, {{"ids", ids}, {"v", vocabulary}}},
      {"standard input on four threads",
       "cat in.txt | \"$W\" -T 4 - ids v",
       0,
       {{"ids", ids}, {"v", vocabulary}}},
      {"a regular standard input, read from where it stands",
       "{ dd bs=1 count=4 of=/dev/null 2>/dev/null; \"$W\" -T 4 - ids v; } < in.txt",
       0,
       {{"ids", " 0\n 1 2\n"}, {"v", "cat\nthe\ndog\n"}}},
      {"ids to standard output",
       "printf 'EARLIER\\n' > out; \"$W\" in.txt - v >> out",
       0,
       {{"out", "EARLIER\n" + ids}, {"v", vocabulary}}},
      {"vocabulary to standard output", "\"$W\" in.txt ids - > out", 0, {{"out", vocabulary}, {"ids", ids}}},
      {"counts to standard output", "\"$W\" --counts=- in.txt ids v > out", 0, {{"out", "2\n1\n1\n"}}},
      {"both outputs on standard output",
       "\"$W\" in.txt - - > out",
       1,
       {{"out", ""},
        {"", "Error opening Files\nwordids: vocabulary file '-' is the same file as ID file '-'\n"}}},
      {"a file named -", "cp in.txt ./-; \"$W\" ./- ids v < /dev/null", 0, {{"ids", ids}, {"v", vocabulary}}},
      {"an output file named -", "\"$W\" in.txt ./- v > out", 0, {{"-", ids}, {"out", ""}}},
  };
  for (const ShellCase& c : cases) check_shell_case(c);
}

TEST(StandardStreamTest, IdsToASocketOnStandardOutput) {
  TempDir dir;
  write_file(dir / "in.txt", kInput);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  // The child writes to one end of the pair. This process has to close its own copy of that end
  // once the child is started, or the loop below would never see the end of the data.
  WordidsProcess process({dir / "in.txt", "/dev/stdout", dir / "v"}, {.stdout_fd = sockets[1]});
  ::close(sockets[1]);
  std::string got;
  char chunk[256];
  // Reads until the other end is closed, gathering the pieces, since a stream socket may hand over
  // the ids in parts. It comes before wait, so the child is not left blocked on a full socket.
  for (ssize_t n; (n = ::read(sockets[0], chunk, sizeof chunk)) > 0;)
    got.append(chunk, static_cast<std::size_t>(n));
  ::close(sockets[0]);
  const ProcessResult result = process.wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(got, kIds);
}

TEST(StandardStreamTest, ClosedStandardDescriptorsAreNeverAFileOfTheRun) {
  // open returns the lowest free number, so with standard error closed the next file opened could
  // become descriptor 2 and receive the error messages. The first row would show that as a change
  // in old.ids. Rows with 2>&- have no standard error to compare and leave that entry out.
  const ShellCase cases[] = {
      {"stderr closed, input missing",
       "printf 'PRECIOUS\\n' > old.ids; \"$W\" missing.txt old.ids v 2>&-",
       1,
       {{"old.ids", "PRECIOUS\n"}},
       {"v"}},
      {"stderr closed", "\"$W\" in.txt ids v 2>&-", 0, {{"ids", kIds}, {"v", kVocabulary}}},
      {"stdout closed", "\"$W\" in.txt ids v >&-", 0, {{"ids", kIds}, {"v", kVocabulary}, {"", ""}}},
      {"stdin closed", "\"$W\" in.txt ids v <&-", 0, {{"ids", kIds}, {"v", kVocabulary}, {"", ""}}},
      {"all three closed", "\"$W\" in.txt ids v <&- >&- 2>&-", 0, {{"ids", kIds}, {"v", kVocabulary}}},
      // A dash names a stream that was closed: the /dev/null in its place is
      // neither read nor written.
      {"- as the ID file, stdout closed",
       "\"$W\" in.txt - v >&-",
       1,
       {{"", "Error opening Files\nwordids: cannot open ID file '-': standard output is closed\n"}},
       {"v"}},
      {"/dev/stdout as the vocabulary, stdout closed",
       "\"$W\" -T 2 in.txt ids /dev/stdout >&-",
       1,
       {{"", "Error opening Files\nwordids: cannot open vocabulary file '/dev/stdout': standard output is closed\n"}},
       {"ids"}},
      {"- as the input, stdin closed",
       "\"$W\" - ids v <&-",
       1,
       {{"", "Error opening Files\nwordids: cannot open input file '-': standard input is closed\n"}},
       {"ids", "v"}},
  };
  for (const ShellCase& c : cases) check_shell_case(c);
}

TEST(StandardStreamTest, AStandardInputThatIsAFileIsLeftAfterTheBytesConverted) {
  // The next command of the group reads on from there, on every path.
  for (const char* threads : {"-T 1", "-T 2"}) {
    SCOPED_TRACE(threads);
    // Both commands of the group share the position of in.txt. The cat copies what is left from
    // there, so an empty rest shows that the position was moved to the end of the input. A run
    // that read the file by mapping it, or at explicit offsets, without moving the position would
    // leave the whole input to cat.
    const ShellCase c{"two runs on one standard input",
                      std::string("{ \"$W\" ") + threads + " - a.ids a.v; cat > rest; } < in.txt",
                      0,
                      {{"a.ids", kIds}, {"rest", ""}}};
    check_shell_case(c);
  }
}

TEST(HostileFileTest, ADanglingLinkTargetIsRemovedWhenTheRunFails) {
  // Opening a dangling link for writing creates the file it points to, so a failed run has to
  // remove that file, at the end of the chain and in another directory too. The rows name the
  // target itself, as removing the link alone would leave it behind. The last row is the
  // counterpart: the same link with a run that succeeds, where the target must stay and hold the
  // ids.
  const ShellCase cases[] = {
      {"input missing", "ln -s target.ids dang; \"$W\" missing.txt dang v", 1, {}, {"target.ids", "v"}},
      {"through two links",
       "ln -s target.ids one; ln -s one dang; \"$W\" missing.txt dang v",
       1,
       {},
       {"target.ids", "v"}},
      {"vocabulary refused",
       "mkdir sub; ln -s sub/target.ids dang; \"$W\" in.txt dang nowhere/v",
       1,
       {},
       {"sub/target.ids"}},
      {"a usable run creates the target",
       "ln -s target.ids dang; \"$W\" in.txt dang v",
       0,
       {{"target.ids", kIds}, {"v", kVocabulary}}},
  };
  for (const ShellCase& c : cases) check_shell_case(c);
}

TEST(HostileFileTest, AFifoWithoutAReaderIsNotWaitedForWhenAnotherFileFails) {
  TempDir dir;
  write_file(dir / "in.txt", kInput);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Three reasons to fail other than the FIFO: the input is missing, the directory of the
  // vocabulary does not exist, and the vocabulary is the input itself. Opening a FIFO for writing
  // normally blocks until a reader comes, and none does here, so the run has to find these faults
  // without waiting in that open.
  const std::vector<std::vector<std::string>> runs = {
      {dir / "missing.txt", dir / "fifo", dir / "v"},
      {dir / "in.txt", dir / "fifo", dir / "nowhere/v"},
      {dir / "in.txt", dir / "fifo", dir / "in.txt"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    WordidsProcess process(args);
    // The limit of 10 seconds turns a run that hangs into a failure; calling wait straight away
    // would hang the test with it.
    ASSERT_TRUE(process.ends_within(10'000)) << "the run waits for a reader of the FIFO";
    const ProcessResult result = process.wait();
    EXPECT_NE(result.exit_status, 0);
    EXPECT_FALSE(fs::exists(dir / "v"));
  }
}

TEST(HostileFileTest, AFileSizeLimitIsAWriteError) {
  TempDir dir;
  std::string input;
  // The words are distinct, so the ids run from 0 to 19999. With a space before each, they take 20
  // + 270 + 3,600 + 45,000 + 60,000 = 108,890 bytes, well over the limit of 65,536 set below. A
  // much shorter input would fit and test nothing.
  for (int i = 0; i < 20'000; ++i) {
    input += 'w';
    input += std::to_string(i);
    input += ' ';
  }
  write_file(dir / "in.txt", input);
  const ProcessResult result =
      run_wordids({dir / "in.txt", dir / "ids", dir / "v"}, {.file_size_limit = 64 << 10});
  // Writing past the limit raises SIGXFSZ, which kills a process by default. Ending without a
  // signal is what lets the run see the failed write, EFBIG, and report it.
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "wordids: error writing ID file '" + dir / "ids" + "': File too large\n");
}

TEST(HostileFileTest, AnInputThatChangesSizeWhileItIsReadIsAnErrorOnEveryPath) {
  // The run opens the input, then waits for a reader of its ID file, a FIFO;
  // meanwhile the input loses bytes, or gains a line. Every path converts
  // the same bytes and says the same.
  std::string input;
  while (input.size() < (4u << 20)) input += "some words and more words\n";
  const std::string grown = input + "appended words\n";
  // Describes one change made while the run waits. Either truncate_to or grown is used, never
  // both, and 0 selects growing, so a cut down to nothing cannot be expressed here.
  struct Case {
    const char* name;
    std::string initial;        // the input when the run opens it
    std::uint64_t truncate_to;  // 0: it becomes `grown`
    std::string grown;
    std::string message;
    std::string converted;  // the bytes whose ids the ID file holds
  };
  // A line has 26 bytes. The cut at 1,048,576 falls 22 bytes into a line, so the last word left is
  // "wo", a new word with an id of its own. The cut at 1,000,000 falls 14 bytes into one, just
  // after "and". After growing, the ids still cover only the size first seen, which is 0 bytes in
  // the last row.
  const Case cases[] = {
      {"shrank to a mebibyte", input, 1 << 20, "", " shrank while it was read: 1048576 of " + std::to_string(input.size()) + " bytes",
       input.substr(0, 1 << 20)},
      {"shrank inside a word", input, 1'000'000, "", " shrank while it was read: 1000000 of " + std::to_string(input.size()) + " bytes",
       input.substr(0, 1'000'000)},
      {"grew", input, 0, grown,
       " grew while it was read: its first " + std::to_string(input.size()) + " bytes were converted, it now has " +
           std::to_string(grown.size()),
       input},
      {"grew from empty", "", 0, "appended words\n",
       " grew while it was read: its first 0 bytes were converted, it now has 15", ""},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& threads : testing::kThreadOptions) {
      SCOPED_TRACE(std::string(c.name) + ", " + ::testing::PrintToString(threads));
      TempDir dir;
      write_file(dir / "in.txt", c.initial);
      ASSERT_EQ(::mkfifo((dir / "ids").c_str(), 0600), 0);
      WordidsProcess process(testing::with(threads, {dir / "in.txt", dir / "ids", dir / "v"}));
      // The vocabulary file appearing is the sign that the run has got as far as opening its
      // files. The loop looks every 10 ms and gives up after about 10 seconds, so a run that never
      // gets there does not hang the test at this point.
      for (int wait = 0; wait < 1000 && !fs::exists(dir / "v"); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The change has to come before the FIFO is opened below: a reader lets the run go on, and
      // it could then finish with the old contents before they change.
      if (c.truncate_to != 0) {
        ASSERT_EQ(::truncate((dir / "in.txt").c_str(), static_cast<off_t>(c.truncate_to)), 0);
      } else {
        write_file(dir / "in.txt", c.grown);
      }
      // Opening the read end is what releases the run; the open itself waits until the FIFO has a
      // writer.
      const int ids = ::open((dir / "ids").c_str(), O_RDONLY);
      ASSERT_GE(ids, 0);
      std::string written;
      char chunk[65536];
      // Drained to the end before wait is called. A FIFO holds far less than the ids of a megabyte
      // of text, so waiting first would leave the run blocked in a write and the test blocked on
      // the run.
      for (ssize_t got; (got = ::read(ids, chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<std::size_t>(got));
      ::close(ids);
      const ProcessResult result = process.wait();
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, "wordids: input file '" + dir / "in.txt" + "'" + c.message + "\n");
      // Compared whole: a diff of megabytes would take minutes to print.
      const std::string expected = testing::naive_convert(c.converted).ids;
      // The four-iterator form of mismatch stops at the end of the shorter string, so an output
      // that was merely cut off reports its own length as the first difference.
      EXPECT_TRUE(written == expected) << "the ID file holds " << written.size() << " bytes, not " << expected.size()
                                       << "; they differ from byte "
                                       << std::mismatch(written.begin(), written.end(), expected.begin(), expected.end()).first - written.begin();
    }
  }
}

TEST(HostileFileTest, TheSameFileThroughAnOverlayMountIsRefused) {
  TempDir dir;
  // An overlay needs the four directories: lower holds the original, upper and work take changes,
  // and merged shows the result. Nothing is written through merged before the run, so x.txt there
  // is still the lower file.
  for (const char* sub : {"lower", "upper", "work", "merged"}) fs::create_directory(dir / sub);
  write_file(dir / "lower/x.txt", kInput);
  const std::string options =
      "lowerdir=" + dir / "lower" + ",upperdir=" + dir / "upper" + ",workdir=" + dir / "work";
  // Mounting usually needs privileges that a test run may lack, so a refusal skips the test with
  // the reason instead of failing it.
  if (::mount("overlay", (dir / "merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "no overlay mount here: " << std::strerror(errno);
  }
  struct stat merged;
  struct stat lower;
  ASSERT_EQ(::stat((dir / "merged/x.txt").c_str(), &merged), 0);
  ASSERT_EQ(::stat((dir / "lower/x.txt").c_str(), &lower), 0);
  // Makes sure the case is the hard one: comparing device numbers alone would take the two paths
  // for different files, and writing the ids would then destroy the input.
  EXPECT_NE(merged.st_dev, lower.st_dev) << "the fixture: two devices, one file";
  // The overlay path is the input and the lower path the ID file. The mount is dropped right after
  // the run, before the results are checked, as the checks need only the lower file.
  const ProcessResult result = run_wordids({dir / "merged/x.txt", dir / "lower/x.txt", dir / "v"});
  ::umount((dir / "merged").c_str());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Error opening Files\nwordids: ID file '" + dir / "lower/x.txt" +
                            "' is the same file as input file '" + dir / "merged/x.txt" + "'\n");
  EXPECT_EQ(read_file(dir / "lower/x.txt"), kInput);
  EXPECT_FALSE(fs::exists(dir / "v"));
}

TEST(HostileFileTest, PathsWithControlBytesAreQuoted) {
  TempDir dir;
  // Holds an escape sequence that clears a terminal and a line feed that would split the message
  // in two. No such file is created, so the run fails at once and has to print the name.
  const std::string name = "in\033[2Jput\n.txt";
  const ProcessResult result = run_wordids({dir / name, dir / "ids", dir / "v"});
  EXPECT_EQ(result.exit_status, 1);
  // Plain stretches stay in single quotes and each control byte becomes a $'...' piece: 'in', then
  // $'\033', '[2Jput', $'\n' and '.txt'. Pasted into a shell such as bash, the pieces join up to
  // the same name again.
  EXPECT_EQ(result.err, "Error opening Files\nwordids: cannot open input file '" + dir / "in" +
                            "'$'\\033''[2Jput'$'\\n''.txt': No such file or directory\n");
}

}  // namespace
}  // namespace wordids
