#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/json_records.h"

namespace wordids {

class Decompressor;

// The bytes of a run's inputs, one after another, as one stream: the files
// of a list in order, each inflated when it is compressed and that is
// asked for, each read, with `line_feeds`, as if it ended with a line feed
// (a file that has bytes and whose last byte is not one gets one), so that
// no word runs from one file into the next. A thread of its own reads and
// inflates them ahead of the conversion, into a few blocks (kBlocks of
// kBlockSize: the memory it takes, whatever the files' sizes).
//
// A file that cannot be opened or read, or whose compressed bytes are
// corrupt or cut short, ends the stream there: read() gives every byte
// before the failure, then -1, and failure() says which file, where in it
// and why.
class InputStream {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;
  static constexpr std::size_t kBlocks = 4;
  static constexpr int kClosingCheckMs = 100;

  struct Failure {
    std::size_t piece = 0;  // the file, or the piece of one
    std::uint64_t at = 0;  // a byte offset in the file as it is on disk
    int error = 0;         // errno, or 0 for bad compressed data
    bool opening = false;  // the file could not be opened
    std::string why;       // for bad compressed data
    // A regular file that ended, at `at`, before the size it had when
    // opened (`size`).
    bool shrank = false;
    std::uint64_t size = 0;
    // A bad record of JSON Lines: `why` says which and why, `at` is where
    // it begins in the file's text.
    bool record = false;
  };

  static constexpr std::uint64_t kToEnd = ~std::uint64_t{0};

  // A file, or a byte range of a plain regular one: the bytes from `begin`
  // up to `end`, or with kToEnd to the size the file has when opened. Only
  // a whole file (0 to kToEnd) is inflated, and only one that reaches the
  // file's end gets the line feed.
  struct Piece {
    std::string name;
    std::uint64_t begin = 0;
    std::uint64_t end = kToEnd;
  };

  // `names`: the paths, "-" for the standard input; `first_fd`, when not
  // -1, the first file already open (left open).
  // With `records`, each file (after inflating) is JSON Lines, read as the
  // text of its records (JsonRecords).
  InputStream(std::vector<std::string> names, bool line_feeds, bool decompress, int first_fd = -1,
              const JsonRecords::Rules* records = nullptr);
  // The pieces of files, in order.
  InputStream(std::vector<Piece> pieces, bool line_feeds, bool decompress, int first_fd = -1,
              const JsonRecords::Rules* records = nullptr);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // One read of at most `room` bytes, never past the end of a file: what it
  // gave, 0 at the end of the last file, -1 (errno EIO) after a failure.
  ssize_t read(char* to, std::size_t room);
  // Whether a read now would wait for the thread; waits up to `ms`
  // milliseconds for bytes first.
  bool would_wait(int ms = 0);

  // The stream's pieces: the files, or byte ranges of them, it was given.
  std::size_t piece_count() const { return pieces_.size(); }
  const std::string& name(std::size_t piece) const { return pieces_[piece].name; }
  // The pieces that end at or before byte `position` of the stream, among
  // those whose end is known: each piece once the thread has come past
  // its end (the pieces before the one a byte read belongs to are all
  // known). A piece that is a whole file ends where the file does.
  std::size_t pieces_ended_by(std::uint64_t position) const;
  std::uint64_t end_of(std::size_t piece) const { return ends_[piece]; }

  // Progress: the bytes read from the files as they are on disk, and the
  // pieces read to their end.
  std::uint64_t disk_bytes() const { return disk_bytes_.load(std::memory_order_relaxed); }
  std::size_t pieces_done() const { return published_.load(std::memory_order_acquire); }

  // Reading JSON Lines: the records and what they skipped, once the
  // stream has ended; else null.
  const JsonRecords* records() const { return records_.get(); }

  // Set once, under the lock, so safe to ask while the thread runs.
  const Failure* failure() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failed_ ? &failure_ : nullptr;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t taken = 0;
  };

  // A piece as the thread reads it.
  struct PieceRead {
    std::size_t index;
    const Piece& piece;
    int fd = -1;
    bool standard = false;  // the standard input, or the first file given open: left open
    bool regular = false;
    std::uint64_t at = 0;   // where the next byte of the file is read
    std::uint64_t end = 0;  // where the piece ends, or kToEnd
    char last = '\n';       // its last byte, as the stream has it
    bool any = false;       // whether it gave any byte
  };

  void produce();
  bool read_file(std::size_t index);
  // The steps of read_file(), each false when the stream ends there.
  bool open_piece(PieceRead& piece);
  bool seek_piece(PieceRead& piece);
  bool look_at_format(PieceRead& piece, std::unique_ptr<Decompressor>& decompressor);
  bool copy_piece(PieceRead& piece);
  bool inflate_piece(PieceRead& piece, Decompressor& decompressor);
  bool end_piece(PieceRead& piece);
  // Bytes of the piece that have come: into the block, or, for JSON Lines,
  // through the records into the block.
  bool came(PieceRead& piece, const char* bytes, std::size_t size, bool end);
  bool put(PieceRead& piece, std::string_view text);
  // Room in the block being filled, handing it over when full.
  bool room();
  // Hands the block being filled over to the reader, and takes an empty
  // one to fill next; false once the reader is gone.
  bool next_block();
  void publish_end(std::size_t file);
  // Reads up to `size` bytes of `fd`: all of them unless the file ends
  // first (`whole`), else what one read gives; -1 after an error (errno
  // set). A file that is not a regular one (a pipe) is waited on a few
  // times a second, so that once the reader is gone (the run stopped) the
  // thread does not wait for input nobody will use: 0 then, gone_ set.
  ssize_t take(int fd, bool regular, char* to, std::size_t size, bool whole);
  void fail(std::size_t file, std::uint64_t at, int error, std::string why = {}, bool opening = false);
  void fail(Failure failure);

  std::vector<Piece> pieces_;
  bool line_feeds_;
  bool decompress_;
  int first_fd_;
  std::vector<std::uint64_t> ends_;
  std::atomic<std::size_t> published_{0};
  std::atomic<std::uint64_t> disk_bytes_{0};
  Block* block_ = nullptr;     // the block the thread fills
  std::uint64_t handed_ = 0;   // the stream's bytes in blocks handed over
  std::uint64_t consumed_ = 0;  // the stream's bytes read
  std::size_t next_end_ = 0;    // the first file whose end may lie ahead of them
  std::unique_ptr<char[]> packed_;  // compressed bytes read, not yet inflated
  std::size_t packed_size_ = 0;     // the bytes packed_ holds
  std::unique_ptr<JsonRecords> records_;
  std::unique_ptr<char[]> raw_;  // JSON Lines read, before their records are taken
  bool gone_ = false;               // take() saw the reader gone

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block> blocks_;
  std::deque<Block*> free_;
  std::deque<Block*> ready_;
  Block* reading_ = nullptr;  // the block read() takes bytes from
  bool done_ = false;         // the thread has handed over its last block
  bool closing_ = false;      // the reader is gone
  bool failed_ = false;
  Failure failure_;
  std::thread thread_;
};

}  // namespace wordids
