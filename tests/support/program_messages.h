#pragma once

// The programs' messages as their tests expect them.

#include <string>

namespace zorbel::test_support {

// How every message of a failed save begins.
inline const std::string saveFailurePrefix = "Keychain could not save the key (";

// The message of a save that failed with the status.
inline std::string saveFailureMessage(int status) {
  return saveFailurePrefix + std::to_string(status) + "). Unlock your login Keychain and try again.";
}

}  // namespace zorbel::test_support
