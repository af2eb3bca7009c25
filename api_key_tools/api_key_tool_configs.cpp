/*
 * Defines the two program configs: one takes its account from an allowed provider name under its
 * own service, the other uses a fixed account; each sets its key prefix, the 13-character minimum
 * and its refusal message.
 */
#include "api_key_tool_configs.h"

#include <array>

namespace zorbel {
namespace {

constexpr std::array<std::string_view, 2> providers = {"openai", "claude"};

}  // namespace

const ApiKeyToolConfig providerCredentialsConfig = {
    .serviceIdentifier = "local.zorbel.provider-credentials",
    .fixedAccount = std::nullopt,
    .allowedAccounts = providers,
    .keyPrefix = "sk-",
    .minimumKeyLength = 13,
    .invalidKeyMessage = "Enter a valid API key beginning with sk-.",
};

const ApiKeyToolConfig groqCredentialsConfig = {
    .serviceIdentifier = "local.zorbel.credentials",
    .fixedAccount = "groq",
    .allowedAccounts = {},
    .keyPrefix = "gsk_",
    .minimumKeyLength = 13,
    .invalidKeyMessage = "Enter a valid Groq key beginning with gsk_.",
};

}  // namespace zorbel
