#pragma once

// What the provider tests share: the three built programs, and running one
// with time enough for a person at a dialog.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "program_run.h"

namespace zorbel::test_support {

inline const std::string provider = ZORBEL_PROVIDER_CREDENTIALS;
inline const std::string groq = ZORBEL_CREDENTIALS;
inline const std::string accounts = ZORBEL_ACCOUNT_CREDENTIALS;

inline ProgramRun runAsHost(const std::string& program, std::vector<std::string> arguments,
                            std::string input = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
  ProgramOptions options;
  options.arguments = std::move(arguments);
  options.input = std::move(input);
  options.timeout = timeout;
  return runProgram(program, options);
}

}  // namespace zorbel::test_support
