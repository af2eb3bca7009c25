#include "account_credential_tool.h"

#include <new>
#include <string_view>

#include "credential_item.h"

namespace zorbel {
namespace {

constexpr std::string_view serviceIdentifier = "local.zorbel.accounts";
constexpr std::string_view accountSuffix = ".supabase.co";
constexpr std::string_view refusedAccountCharacter = "/";
constexpr std::int64_t maximumSecretLength = 15'999;

// The state of the one request a process serves.
std::string command;
std::string account;
ItemQuery query;
ItemQuery request;
ItemResult result;
OSStatus status = errSecSuccess;

bool accountIsAcceptable() {
  return endsWithCharacters(account, accountSuffix) &&
         account.find(refusedAccountCharacter) == std::string::npos;
}

ExitStatus deleteSecret() {
  const OSStatus deleted = deleteItem(query);
  return deleted == errSecSuccess || deleted == errSecItemNotFound ? ExitStatus::success
                                                                   : ExitStatus::failure;
}

ExitStatus saveSecret() {
  // The reader refuses a line of more characters than the limit, or of more
  // bytes than the keystore can carry, as soon as it knows.
  SecretLine line = readSecretLine(LineLimit{largestSecretBytes, maximumSecretLength});
  if (line.outcome == LineOutcome::outOfMemory) return ExitStatus::failure;
  if (line.outcome != LineOutcome::line || line.text.utf8.empty()) return ExitStatus::invalidInput;
  return saveItemData(query, utf8Bytes(std::move(line.text))) == errSecSuccess ? ExitStatus::success
                                                                               : ExitStatus::failure;
}

ExitStatus readSecret() {
  LookupOutcome lookup = lookUpItem(query, ReturnKind::data);
  request = std::move(lookup.request);
  result = std::move(lookup.result);
  status = lookup.status;
  if (status == errSecItemNotFound) return ExitStatus::itemNotFound;
  if (status != errSecSuccess) return ExitStatus::failure;
  const SecureBytes* secret = std::get_if<SecureBytes>(&result);
  if (secret == nullptr) return ExitStatus::failure;
  return writeStdoutBytes(*secret) ? ExitStatus::success : ExitStatus::failure;
}

}  // namespace

// Memory that runs out anywhere ends the run with failure; the keystore
// stores a secret whole or not at all.
ExitStatus runAccountCredentialTool(std::span<const std::string> arguments) try {
  prepareStandardStreams();
  protectProcessMemory();
  command = arguments.size() >= 2 ? arguments[1] : std::string("read");
  account = arguments.size() >= 3 ? arguments[2] : std::string();
  if (!accountIsAcceptable()) return ExitStatus::invalidInput;
  query = baseQuery({std::string(serviceIdentifier), account});
  if (command == "delete") return deleteSecret();
  if (command == "save") return saveSecret();
  return readSecret();
} catch (const std::bad_alloc&) {
  return ExitStatus::failure;
}

}  // namespace zorbel
