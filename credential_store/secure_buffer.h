#pragma once

// Memory that may hold a secret: wiped before it is released.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <string.h>

namespace zorbel {

// Overwrites memory in a way the compiler may not optimise away.
inline void wipeMemory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) {
    explicit_bzero(data, size);
  }
}

// A standard allocator that wipes every block before it is released, so that
// the old storage of a growing buffer never keeps a copy of a secret either.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    wipeMemory(block, count * sizeof(T));
    std::allocator<T>{}.deallocate(block, count);
  }

  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

// Bytes that may hold a secret; wiped when released.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline std::string_view asText(const SecureBytes& bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline SecureBytes secureBytesOf(std::string_view text) { return SecureBytes(text.begin(), text.end()); }

}  // namespace zorbel
