// The buffers that carry file bytes through the install and the write-out.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace orvod {

// Allocates as std::allocator does, but leaves the elements a vector grows by
// uninitialised: every buffer of file bytes is about to be read or decoded
// into, and zeroing it first was a pass of its own over all an install
// stores. Only the bytes written are ever read.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() noexcept = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// File bytes: a vector whose growth does not zero what it adds.
using Bytes = std::vector<std::uint8_t, NoInitAllocator<std::uint8_t>>;

}  // namespace orvod
