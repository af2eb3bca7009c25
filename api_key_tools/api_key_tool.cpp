/*
 * Runs one request of an API key program chosen by its config: it settles the account, builds the
 * item query, then either saves a key read from standard input or looks the item up. read hands
 * back the stored bytes; any other command only prints saved when an item exists. A save trims the
 * line, checks the config's prefix and minimum character count, and explains each refusal or
 * failure on standard error. provider, query and command are file state set by runApiKeyTool
 * before the helpers use them.
 */
#include "api_key_tool.h"

#include <algorithm>
#include <new>

#include "credential_item.h"

namespace zorbel {
namespace {

constexpr std::string_view savedLine = "saved";
constexpr std::string_view saveFailurePrefix = "Keychain could not save the key (";
constexpr std::string_view saveFailureSuffix = "). Unlock your login Keychain and try again.";
constexpr std::string_view tooLongKeyMessage = "The key is too long to save: at most 67108863 bytes.";
constexpr std::string_view outOfMemoryMessage = "Not enough memory to save the key.";
static_assert(largestSecretBytes == 67'108'863, "tooLongKeyMessage names the limit");

// The state of the one request a process serves.
std::string provider;
ItemQuery query;
std::string command;

// kind chooses attributes or data; an attributes lookup prints saved even when the item's data is
// empty.
ExitStatus lookUp(ReturnKind kind) {
  LookupOutcome lookup = lookUpItem(query, kind);
  if (lookup.status == errSecItemNotFound) return ExitStatus::itemNotFound;
  if (lookup.status != errSecSuccess) return ExitStatus::failure;
  if (kind == ReturnKind::attributes) {
    printLine(savedLine);
    return ExitStatus::success;
  }
  const SecureBytes* key = std::get_if<SecureBytes>(&lookup.result);
  if (key == nullptr) return ExitStatus::failure;  // found, but no key bytes to hand over
  return writeStdoutBytes(*key) ? ExitStatus::success : ExitStatus::failure;
}

ExitStatus saveReadKey(const ApiKeyToolConfig& config) {
  SecretLine line = readSecretLine(LineLimit{});
  switch (line.outcome) {
    case LineOutcome::line:
      break;
    case LineOutcome::absent:
      writeStderrText(config.invalidKeyMessage);
      return ExitStatus::invalidInput;
    case LineOutcome::tooLong:
      writeStderrText(tooLongKeyMessage);
      return ExitStatus::invalidInput;
    case LineOutcome::outOfMemory:
      writeStderrText(outOfMemoryMessage);
      return ExitStatus::failure;
  }
  // Trimming comes before the checks, so white space before the prefix is allowed and not counted:
  // "  sk-123456789  " trims to 12 characters and is refused.
  SecureText key = trimWhitespaceAndNewlines(std::move(line.text));
  if (!key.view().starts_with(config.keyPrefix) || characterCount(key.view()) < config.minimumKeyLength) {
    writeStderrText(config.invalidKeyMessage);
    return ExitStatus::invalidInput;
  }
  const OSStatus status = saveItemData(query, utf8Bytes(std::move(key)));
  if (status != errSecSuccess) {
    writeStderrText(std::string(saveFailurePrefix) + std::to_string(status) + std::string(saveFailureSuffix));
    return ExitStatus::failure;
  }
  printLine(savedLine);
  return ExitStatus::success;
}

// Memory that runs out anywhere on the way ends the save with failure; the
// keystore stores a secret whole or not at all.
ExitStatus save(const ApiKeyToolConfig& config) {
  try {
    return saveReadKey(config);
  } catch (const std::bad_alloc&) {
    writeStderrText(outOfMemoryMessage);
    return ExitStatus::failure;
  }
}

}  // namespace

ExitStatus runApiKeyTool(const ApiKeyToolConfig& config, std::span<const std::string> arguments) try {
  prepareStandardStreams();
  protectProcessMemory();
  std::string account;
  if (config.fixedAccount) {
    account = *config.fixedAccount;
  } else {
    provider = arguments.size() >= 3 ? arguments[2] : std::string();
    // An exact, case-sensitive match against the allowed list; an empty or missing provider is
    // refused before any keystore call.
    if (std::ranges::find(config.allowedAccounts, provider) == config.allowedAccounts.end()) {
      return ExitStatus::invalidInput;
    }
    account = provider;
  }
  query = baseQuery({std::string(config.serviceIdentifier), account});
  // The command is read after the query is built; a missing command means status, and any word but
  // save or read is treated as status.
  command = arguments.size() >= 2 ? arguments[1] : std::string("status");
  if (command == "save") return save(config);
  return lookUp(command == "read" ? ReturnKind::data : ReturnKind::attributes);
} catch (const std::bad_alloc&) {
  return ExitStatus::failure;
}

}  // namespace zorbel
