#pragma once

// A line reader's source for the tests and the fuzz targets: hands out its
// input in pieces of a fixed size, as a pipe or a socket may, and keeps what
// was not taken.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "line_reader.h"

namespace zorbel::test_support {

class PiecewiseSource final : public ByteSource {
 public:
  PiecewiseSource(std::string_view input, std::size_t piece) : input_(input), piece_(piece) {}
  std::size_t lookSize(std::size_t, bool) const override { return piece_; }
  std::size_t look(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t count = std::min(size, input_.size() - taken_);
    std::memcpy(buffer, input_.data() + taken_, count);
    return count;
  }
  void take(std::uint8_t*, std::size_t count) override { taken_ += count; }
  // How many bytes were taken, and the input left after them.
  std::size_t taken() const { return taken_; }
  std::string rest() const { return input_.substr(taken_); }

 private:
  std::string input_;
  std::size_t piece_;
  std::size_t taken_ = 0;
};

}  // namespace zorbel::test_support
