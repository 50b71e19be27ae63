// Memory blocks of one size kept for reuse, for objects that one owner makes and frees at a high rate
// (an HTTP/2 connection's streams), and the allocator that draws on them.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace orvi::http {

// Keeps up to max_kept freed blocks of the size first asked for; blocks of any other size come from
// and go back to the heap. Not thread-safe: one strand uses it.
class block_pool {
 public:
  explicit block_pool(std::size_t max_kept) : max_kept_(max_kept) { free_.reserve(max_kept); }
  ~block_pool() {
    for (void* p : free_) ::operator delete(p);
  }
  block_pool(const block_pool&) = delete;
  block_pool& operator=(const block_pool&) = delete;

  // Throws std::bad_alloc as operator new does.
  void* allocate(std::size_t n) {
    if (size_ == 0) size_ = n;
    if (n != size_ || free_.empty()) return ::operator new(n);
    void* p = free_.back();
    free_.pop_back();
    return p;
  }
  // p came from allocate(n).
  void deallocate(void* p, std::size_t n) noexcept {
    if (n != size_ || free_.size() >= max_kept_) {
      ::operator delete(p);
      return;
    }
    free_.push_back(p);  // never grows: reserved for max_kept
  }

 private:
  std::size_t max_kept_;
  std::size_t size_ = 0;
  std::vector<void*> free_;
};

// An allocator drawing on a block_pool, which it keeps alive: what it allocated may outlive the
// pool's owner (a coroutine that still holds an object when the session is destroyed).
template <class T>
class pool_allocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "operator new does not align T");

  explicit pool_allocator(std::shared_ptr<block_pool> pool) noexcept : pool_(std::move(pool)) {}
  template <class U>
  pool_allocator(const pool_allocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(pool_->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { pool_->deallocate(p, n * sizeof(T)); }

  const std::shared_ptr<block_pool>& pool() const noexcept { return pool_; }
  template <class U>
  bool operator==(const pool_allocator<U>& other) const noexcept {
    return pool_ == other.pool();
  }

 private:
  std::shared_ptr<block_pool> pool_;
};

}  // namespace orvi::http
