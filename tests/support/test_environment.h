#pragma once

// What a test changes around itself: names of its own for the items it
// keeps, and environment variables for its length.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace zorbel::test_support {

// The running test's name without its instantiation's index, then the
// suffix: each test keeps to item names of its own, so that tests never share
// items and may run in any order on a keystore that keeps earlier runs' items.
inline std::string uniqueName(std::string_view suffix) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return name.substr(0, name.find('/')) + std::string(suffix);
}

// One environment variable changed for the scope (no value: removed);
// restored afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zorbel::test_support
