#pragma once

// The one flow of the two API key programs: report whether a key is stored,
// return it, or save a new key read from standard input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "console.h"

namespace zorbel {

struct ApiKeyToolConfig {
  std::string_view serviceIdentifier;
  std::optional<std::string_view> fixedAccount;       // none: the second argument names it
  std::span<const std::string_view> allowedAccounts;  // consulted only without fixedAccount
  std::string_view keyPrefix;
  std::int64_t minimumKeyLength;
  std::string_view invalidKeyMessage;
};

// Runs one request; arguments hold the program name first. Returns the
// status the process ends with.
ExitStatus runApiKeyTool(const ApiKeyToolConfig& config, std::span<const std::string> arguments);

}  // namespace zorbel
