#pragma once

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

// An array of trivially copyable values that grows with realloc().
//
// Large blocks come from mmap() in glibc, and realloc() moves those with
// mremap(): growing never copies the contents nor holds the old and the new
// block at once, so a vocabulary near its peak size does not need twice its
// memory for a moment, as std::vector would.
template <typename T>
class GrowableArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowableArray() = default;
  ~GrowableArray() { std::free(data_); }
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
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    // calloc() takes fresh pages from mmap() without writing them, so the
    // zeros cost nothing until a value is stored.
    data_ = static_cast<T*>(allocate_or_handle([n] { return std::calloc(n, sizeof(T)); }));
    size_ = capacity_ = n;
  }

 private:
  void grow(std::size_t needed) {
    std::size_t capacity = capacity_ < 64 ? 64 : capacity_ + capacity_ / 2;
    if (capacity < needed) capacity = needed;
    data_ = static_cast<T*>(
        allocate_or_handle([this, capacity] { return std::realloc(data_, capacity * sizeof(T)); }));
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace wordids
