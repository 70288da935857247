#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace wordids {

// Calls `alloc` until it returns memory, with the contract of operator new:
// between attempts the new-handler may free memory and return, or end the
// process; without one, std::bad_alloc is thrown.
template <typename Alloc>
void* allocate_or_handle(Alloc alloc) {
  for (;;) {
    if (void* p = alloc()) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// An array of trivially copyable values that grows without copying.
//
// Past a mebibyte it is a mapping of its own, which mremap() grows: growing
// then never copies the contents nor holds the old and the new block at
// once, so a vocabulary near its peak size does not need twice its memory
// for a moment, as std::vector would; and it stays out of malloc's heap,
// whatever malloc's own thresholds, so that freed heap memory, kept for
// reuse, is never a large array's old place. Smaller, it lives in malloc's
// heap.
template <typename T>
class GrowableArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowableArray() = default;
  ~GrowableArray() { release(); }
  GrowableArray(const GrowableArray&) = delete;
  GrowableArray& operator=(const GrowableArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  // Makes room for `n` more values and returns where they go; the caller
  // writes them, and they count from then on. `slack` more values after them
  // stay writable, without counting.
  T* append(std::size_t n, std::size_t slack = 0) {
    if (capacity_ - size_ < n + slack) grow(size_ + n + slack);
    T* at = data_ + size_;
    size_ += n;
    return at;
  }

  void push_back(const T& value) { *append(1) = value; }

  // Empties it, keeping its memory.
  void clear() { size_ = 0; }

  // Room for `n` values in all, so that appending up to them never moves
  // the array.
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }

  // Replaces the contents with `n` zero values.
  void assign_zeros(std::size_t n) {
    release();
    // Fresh pages, from the system or from calloc(), cost nothing until a
    // value is stored.
    if (n * sizeof(T) >= kMapped) {
      data_ = static_cast<T*>(allocate_or_handle([n] { return map(n * sizeof(T)); }));
      mapped_ = true;
    } else {
      data_ = static_cast<T*>(allocate_or_handle([n] { return std::calloc(n == 0 ? 1 : n, sizeof(T)); }));
    }
    size_ = capacity_ = n;
  }

 private:
  static constexpr std::size_t kMapped = std::size_t{1} << 20;

  static void* map(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }

  void release() {
    if (mapped_) {
      ::munmap(data_, capacity_ * sizeof(T));
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
  }

  void grow(std::size_t needed) {
    std::size_t capacity = capacity_ < 64 ? 64 : capacity_ + capacity_ / 2;
    if (capacity < needed) capacity = needed;
    const std::size_t bytes = capacity * sizeof(T);
    if (mapped_) {
      T* const old = data_;
      const std::size_t old_bytes = capacity_ * sizeof(T);
      data_ = static_cast<T*>(allocate_or_handle([old, old_bytes, bytes] {
        void* p = ::mremap(old, old_bytes, bytes, MREMAP_MAYMOVE);
        return p == MAP_FAILED ? nullptr : p;
      }));
    } else if (bytes >= kMapped) {
      T* const mapped = static_cast<T*>(allocate_or_handle([bytes] { return map(bytes); }));
      if (size_ > 0) std::memcpy(mapped, data_, size_ * sizeof(T));
      std::free(data_);
      data_ = mapped;
      mapped_ = true;
    } else {
      data_ = static_cast<T*>(allocate_or_handle([this, bytes] { return std::realloc(data_, bytes); }));
    }
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace wordids
