#pragma once

// What the tests of the built programs share: the three programs (their
// paths given by the test's build), running one with time enough for a
// person at a dialog, and the item each program keeps for its arguments.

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

// The service and account of the item each program keeps for its arguments.
struct ItemName {
  std::string service;
  std::string account;
};

inline ItemName itemOf(const std::string& program, const std::vector<std::string>& arguments) {
  if (program == groq) return {"local.zorbel.credentials", "groq"};
  if (program == provider) return {"local.zorbel.provider-credentials", arguments.at(1)};
  return {"local.zorbel.accounts", arguments.at(1)};
}

// Bytes written as hexadecimal digits, two a byte.
inline std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace zorbel::test_support
