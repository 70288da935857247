#include "input/input_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "input/decompressor.h"
#include "input/read_fully.h"

namespace wordids {

namespace {

std::vector<InputStream::Piece> whole_files(std::vector<std::string> names) {
  std::vector<InputStream::Piece> pieces;
  pieces.reserve(names.size());
  for (std::string& name : names) pieces.push_back({.name = std::move(name)});
  return pieces;
}

}  // namespace

InputStream::InputStream(std::vector<std::string> names, bool line_feeds, bool decompress, int first_fd,
                         const JsonRecords::Rules* records)
    : InputStream(whole_files(std::move(names)), line_feeds, decompress, first_fd, records) {}

InputStream::InputStream(std::vector<Piece> pieces, bool line_feeds, bool decompress, int first_fd,
                         const JsonRecords::Rules* records)
    : pieces_(std::move(pieces)),
      line_feeds_(line_feeds),
      decompress_(decompress),
      first_fd_(first_fd),
      ends_(pieces_.size(), 0),
      blocks_(kBlocks) {
  for (Block& block : blocks_) {
    block.bytes.reset(new char[kBlockSize]);
    free_.push_back(&block);
  }
  if (records != nullptr) {
    records_ = std::make_unique<JsonRecords>(*records);
    raw_.reset(new char[kBlockSize]);
  }
  try {
    thread_ = std::thread([this] { produce(); });
  } catch (const std::system_error& error) {
    // No thread to read with (a limit on threads or memory): the stream
    // fails at its first byte, and the run says why.
    fail(0, 0, error.code().value() != 0 ? error.code().value() : EAGAIN);
    done_ = true;
  }
}

InputStream::~InputStream() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

ssize_t InputStream::read(char* to, std::size_t room) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (reading_ == nullptr) {
      changed_.wait(lock, [this] { return !ready_.empty() || done_; });
      if (ready_.empty()) {
        if (!failed_) return 0;
        errno = EIO;
        return -1;
      }
      reading_ = ready_.front();
      ready_.pop_front();
    }
    // A read ends where a file does: the ends of the files whose bytes have
    // been handed over are all known.
    std::size_t n = std::min(room, reading_->size - reading_->taken);
    const std::size_t known = published_.load(std::memory_order_acquire);
    while (next_end_ < known && ends_[next_end_] <= consumed_) ++next_end_;
    if (next_end_ < known) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, ends_[next_end_] - consumed_));
    consumed_ += n;
    if (n > 0) {
      lock.unlock();
      std::memcpy(to, reading_->bytes.get() + reading_->taken, n);
      lock.lock();
      reading_->taken += n;
    }
    if (reading_->taken == reading_->size) {
      free_.push_back(std::exchange(reading_, nullptr));
      changed_.notify_all();
    }
    if (n > 0 || room == 0) return static_cast<ssize_t>(n);
  }
}

bool InputStream::would_wait(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [this] { return reading_ != nullptr || !ready_.empty() || done_; };
  if (ms > 0) changed_.wait_for(lock, std::chrono::milliseconds(ms), ready);
  return !ready();
}

std::size_t InputStream::pieces_ended_by(std::uint64_t position) const {
  const std::size_t known = published_.load(std::memory_order_acquire);
  return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(known),
                                                   position) -
                                  ends_.begin());
}

bool InputStream::next_block() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (block_ != nullptr) {
    handed_ += block_->size;
    if (block_->size > 0) {
      block_->taken = 0;
      ready_.push_back(block_);
      changed_.notify_all();
    } else {
      free_.push_back(block_);
    }
    block_ = nullptr;
  }
  changed_.wait(lock, [this] { return !free_.empty() || closing_; });
  if (closing_) return false;
  block_ = free_.front();
  free_.pop_front();
  block_->size = 0;
  return true;
}

void InputStream::publish_end(std::size_t file) {
  ends_[file] = handed_ + block_->size;
  published_.store(file + 1, std::memory_order_release);
}

void InputStream::fail(std::size_t file, std::uint64_t at, int error, std::string why, bool opening) {
  fail({.piece = file, .at = at, .error = error, .opening = opening, .why = std::move(why), .shrank = false, .size = 0,
        .record = false});
}

void InputStream::fail(Failure failure) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failed_ = true;
  failure_ = std::move(failure);
}

void InputStream::produce() {
  if (next_block()) {
    for (std::size_t file = 0; file < pieces_.size(); ++file) {
      if (!read_file(file)) break;
    }
    // The last bytes, and those before a failure.
    next_block();
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

ssize_t InputStream::take(int fd, bool regular, char* to, std::size_t size, bool whole) {
  std::size_t filled = 0;
  while (filled < size) {
    if (!regular) {
      // Bytes, an end or an error; or, looked at a few times a second, a
      // reader gone.
      pollfd ready{fd, POLLIN, 0};
      while (::poll(&ready, 1, kClosingCheckMs) == 0) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
          gone_ = true;
          return 0;
        }
      }
    }
    const ssize_t got = ::read(fd, to + filled, size - filled);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (!whole) break;
  }
  return static_cast<ssize_t>(filled);
}

// Reads piece `index` into blocks handed over as they fill; false when the
// stream ends here (a failure, or the reader is gone): opens it, looks at
// its first bytes for a format, copies or inflates it, and ends it.
bool InputStream::read_file(std::size_t index) {
  PieceRead piece{.index = index, .piece = pieces_[index]};
  if (!open_piece(piece)) return false;
  if (records_) records_->start_file();
  struct Closer {
    int fd;
    bool standard;
    ~Closer() {
      if (!standard && fd >= 0) ::close(fd);
    }
  } closer{piece.fd, piece.standard};
  if (!seek_piece(piece)) return false;
  std::unique_ptr<Decompressor> decompressor;
  if (!look_at_format(piece, decompressor)) return false;
  if (!(decompressor ? inflate_piece(piece, *decompressor) : copy_piece(piece))) return false;
  return end_piece(piece);
}

bool InputStream::open_piece(PieceRead& piece) {
  const std::string& name = piece.piece.name;
  const bool given = piece.index == 0 && first_fd_ >= 0;
  piece.standard = given || name == "-";
  // Opened without waiting: a FIFO's open would wait for a writer, where a
  // stopped run could not end the thread. take() waits for its bytes.
  piece.fd = given         ? first_fd_
             : name == "-" ? STDIN_FILENO
                           : ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (piece.fd < 0) {
    fail(piece.index, 0, errno, {}, true);
    return false;
  }
  // A block holds the bytes of many small files; one that is not a regular
  // file (a pipe) hands over each read's bytes as they come.
  struct stat st;
  const bool known = ::fstat(piece.fd, &st) == 0;
  piece.regular = known && S_ISREG(st.st_mode);
  // Only a FIFO is read without waiting (take() polls it): a device is
  // read as it reads.
  if (!piece.standard && !(known && S_ISFIFO(st.st_mode))) {
    const int flags = ::fcntl(piece.fd, F_GETFL);
    if (flags >= 0) ::fcntl(piece.fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  // A regular file is read as far as its size when opened, as a lone
  // input is, or to the piece's end: no read more to find its end.
  piece.end = piece.piece.end != kToEnd ? piece.piece.end
              : piece.regular           ? static_cast<std::uint64_t>(st.st_size)
                                        : kToEnd;
  // What is read so far goes to the conversion before anything that may
  // wait for a writer: its ids, or a refused word in it, are not held back.
  return piece.regular || block_->size == 0 || next_block();
}

bool InputStream::seek_piece(PieceRead& piece) {
  piece.at = piece.piece.begin;
  if (piece.at > 0 && ::lseek(piece.fd, static_cast<off_t>(piece.at), SEEK_SET) < 0) {
    fail(piece.index, piece.at, errno);
    return false;
  }
  return true;
}

bool InputStream::room() { return block_->size < kBlockSize || next_block(); }

// The first bytes of a whole file tell the format: a decompressor for a
// compressed file, its first bytes kept in `packed_`; else the bytes taken
// to look go first into the block.
bool InputStream::look_at_format(PieceRead& piece, std::unique_ptr<Decompressor>& decompressor) {
  packed_size_ = 0;
  if (!decompress_ || piece.piece.begin != 0 || piece.piece.end != kToEnd) return true;
  if (!packed_) packed_.reset(new char[kBlockSize]);
  const ssize_t got = take(piece.fd, piece.regular, packed_.get(), 6, true);
  if (got < 0) {
    fail(piece.index, 0, errno);
    return false;
  }
  if (gone_) return false;
  packed_size_ = static_cast<std::size_t>(got);
  piece.at = packed_size_;
  disk_bytes_.fetch_add(packed_size_, std::memory_order_relaxed);
  decompressor = Decompressor::make(Decompressor::recognize(std::string_view(packed_.get(), packed_size_)));
  if (decompressor) return true;
  return came(piece, packed_.get(), packed_size_, false);
}

// The bytes of a plain piece, as they are, up to its end.
bool InputStream::copy_piece(PieceRead& piece) {
  while (piece.at < piece.end) {
    if (!room()) return false;
    // JSON Lines go to the records first, the text to the block.
    char* out = records_ ? raw_.get() : block_->bytes.get() + block_->size;
    const std::size_t room_left = static_cast<std::size_t>(
        std::min<std::uint64_t>(records_ ? kBlockSize : kBlockSize - block_->size, piece.end - piece.at));
    const ssize_t got = take(piece.fd, piece.regular, out, room_left, false);
    if (got < 0) {
      fail(piece.index, piece.at, errno);
      return false;
    }
    if (gone_) return false;
    // A piece whose file is shorter now than when the ranks shared it out.
    if (got == 0 && piece.piece.end != kToEnd) {
      fail(piece.index, piece.at, 0, "unexpected end of file");
      return false;
    }
    if (got == 0 && piece.regular) {
      // Shorter than when it was opened: its tail is gone, not read.
      fail({.piece = piece.index, .at = piece.at, .error = 0, .opening = false, .why = {}, .shrank = true,
            .size = piece.end, .record = false});
      return false;
    }
    if (got == 0) break;
    piece.at += static_cast<std::uint64_t>(got);
    disk_bytes_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    if (!came(piece, out, static_cast<std::size_t>(got), false)) return false;
    if (!piece.regular && block_->size > 0 && !next_block()) return false;
  }
  return true;
}

// The text of a compressed file, inflated block by block, and checked to
// end a member, frame or stream.
bool InputStream::inflate_piece(PieceRead& piece, Decompressor& decompressor) {
  std::size_t packed_used = 0;
  bool packed_end = false;
  // A failure names the byte of the file where the bad data begins.
  const auto failed = [&](std::uint64_t unread) {
    fail(piece.index, piece.at - unread - decompressor.bad_bytes_taken(), 0, decompressor.error());
    return false;
  };
  for (;;) {
    if (!room()) return false;
    if (packed_used == packed_size_ && !packed_end) {
      const ssize_t got = take(piece.fd, piece.regular, packed_.get(), kBlockSize, piece.regular);
      if (got < 0) {
        fail(piece.index, piece.at, errno);
        return false;
      }
      if (gone_) return false;
      packed_size_ = static_cast<std::size_t>(got);
      packed_used = 0;
      packed_end = got == 0;
      piece.at += packed_size_;
      disk_bytes_.fetch_add(packed_size_, std::memory_order_relaxed);
    }
    const char* in = packed_.get() + packed_used;
    // JSON Lines are inflated for the records first, the text to the block.
    char* out = records_ ? raw_.get() : block_->bytes.get() + block_->size;
    char* const out_begin = out;
    const bool inflated =
        decompressor.inflate(in, packed_.get() + packed_size_, out, records_ ? raw_.get() + kBlockSize
                                                                              : block_->bytes.get() + kBlockSize);
    packed_used = static_cast<std::size_t>(in - packed_.get());
    if (!came(piece, out_begin, static_cast<std::size_t>(out - out_begin), false)) return false;
    if (!inflated) return failed(packed_size_ - packed_used);
    if (packed_end && out == out_begin) break;
    if (!piece.regular && block_->size > 0 && packed_used == packed_size_ && !next_block()) return false;
  }
  return decompressor.finish() || failed(0);
}

bool InputStream::came(PieceRead& piece, const char* bytes, std::size_t size, bool end) {
  if (!records_) {
    // Read or inflated into the block where it stands.
    if (size == 0) return true;
    if (bytes != block_->bytes.get() + block_->size) {
      return put(piece, std::string_view(bytes, size));
    }
    block_->size += size;
    piece.last = bytes[size - 1];
    piece.any = true;
    return true;
  }
  bool stopped_by_put = false;
  const bool taken = records_->take(std::string_view(bytes, size), end, [&](std::string_view text) {
    stopped_by_put = !put(piece, text);
    return !stopped_by_put;
  });
  if (taken || stopped_by_put) return taken;
  fail({.piece = piece.index, .at = records_->error_at(), .error = 0, .opening = false, .why = records_->error(),
        .shrank = false, .size = 0, .record = true});
  return false;
}

bool InputStream::put(PieceRead& piece, std::string_view text) {
  while (!text.empty()) {
    if (!room()) return false;
    const std::size_t n = std::min(kBlockSize - block_->size, text.size());
    std::memcpy(block_->bytes.get() + block_->size, text.data(), n);
    block_->size += n;
    piece.last = text[n - 1];
    piece.any = true;
    text.remove_prefix(n);
  }
  return true;
}

// The line feed a file that lacks one gets, and the file's end made known
// before any byte of the next is read.
bool InputStream::end_piece(PieceRead& piece) {
  if (records_ && !came(piece, nullptr, 0, true)) return false;
  if (line_feeds_ && piece.piece.end == kToEnd && piece.any && piece.last != '\n') {
    if (!room()) return false;
    block_->bytes[block_->size++] = '\n';
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  publish_end(piece.index);
  return true;
}

}  // namespace wordids
