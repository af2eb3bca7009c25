/*
 * Implements the four item functions over an in-memory list of items and records every request in
 * one shared RecordingItemServices. Each call is recorded first. The next scripted answer, if one
 * is left, is returned without checking the query or touching the items. Otherwise the query is
 * checked against the exact shapes that lookupCall, addCall, updateCall and deleteCall build, and
 * anything else gets errSecParam. The file also prints calls and items for failure messages, and
 * runs a body with descriptors 0 to 2 on unlinked temporary files to capture its output and how
 * far it read its input.
 */
#include "recording_item_services.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <ostream>

namespace zorbel {
namespace {

using test_support::RecordedCall;
using test_support::StoredItem;

// Gives nullptr both for a missing key and for a key holding another alternative, so callers that
// must tell these apart use contains as well.
template <typename T>
const T* entry(const ItemQuery& query, std::string_view key) {
  const auto found = query.find(key);
  return found == query.end() ? nullptr : std::get_if<T>(&found->second);
}

// The three entries that name an item, each of its kind.
bool namesAnItem(const ItemQuery& query) {
  const SecConstant* itemClass = entry<SecConstant>(query, kSecClass);
  return itemClass != nullptr && *itemClass == kSecClassGenericPassword &&
         entry<std::string>(query, kSecAttrService) != nullptr &&
         entry<std::string>(query, kSecAttrAccount) != nullptr;
}

// True when every key of the query is among keys. An empty query passes, and a listed key need not
// be present.
bool holdsOnly(const ItemQuery& query, std::initializer_list<std::string_view> keys) {
  return std::ranges::all_of(query, [&keys](const auto& pair) {
    return std::ranges::find(keys, std::string_view(pair.first)) != keys.end();
  });
}

// A present key must hold a SecConstant equal to value, so a bool or string under that key fails.
bool absentOr(const ItemQuery& query, std::string_view key, const SecConstant& value) {
  if (!query.contains(key)) return true;
  const SecConstant* held = entry<SecConstant>(query, key);
  return held != nullptr && *held == value;
}

// Dereferences the service and account entries without checking them, so the query must already
// have passed namesAnItem, directly or through isLookup, isAdd or isSelection.
bool matches(const StoredItem& item, const ItemQuery& query) {
  return item.service == *entry<std::string>(query, kSecAttrService) &&
         item.account == *entry<std::string>(query, kSecAttrAccount);
}

bool isLookup(const ItemQuery& query) {
  if (!namesAnItem(query) ||
      !holdsOnly(query, {kSecClass, kSecAttrService, kSecAttrAccount, kSecMatchLimit, kSecReturnData,
                         kSecReturnAttributes}) ||
      !absentOr(query, kSecMatchLimit, kSecMatchLimitOne)) {
    return false;
  }
  const bool* returnData = entry<bool>(query, kSecReturnData);
  const bool* returnAttributes = entry<bool>(query, kSecReturnAttributes);
  // Exactly one of the two return keys must be present: both present, or neither, is rejected.
  const bool hasData = query.contains(kSecReturnData);
  const bool hasAttributes = query.contains(kSecReturnAttributes);
  if (hasData == hasAttributes) return false;
  // The present key must hold bool true. A false flag or a non-bool value is rejected.
  const bool* asked = hasData ? returnData : returnAttributes;
  return asked != nullptr && *asked;
}

// The data must be SecureBytes, and accessibility may be absent or only the this-device-only
// constant.
bool isAdd(const ItemQuery& attributes) {
  return namesAnItem(attributes) &&
         holdsOnly(attributes,
                   {kSecClass, kSecAttrService, kSecAttrAccount, kSecValueData, kSecAttrAccessible}) &&
         entry<SecureBytes>(attributes, kSecValueData) != nullptr &&
         absentOr(attributes, kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
}

// Accepts only the three naming entries, so updates and deletes carry no match limit or return
// keys.
bool isSelection(const ItemQuery& query) {
  return namesAnItem(query) && holdsOnly(query, {kSecClass, kSecAttrService, kSecAttrAccount});
}

std::vector<StoredItem>& items() { return test_support::recordingItemServices().items; }

// Records the call; a scripted answer, when one is left, is the call's.
bool answeredAsScripted(RecordedCall call, ItemResult* result, OSStatus& status) {
  // Records whether a result pointer was passed, so expected calls must agree on it too.
  call.resultAsked = result != nullptr;
  auto& services = test_support::recordingItemServices();
  // The call is recorded before any scripted answer is taken, so both scripted and unscripted
  // calls appear in calls.
  services.calls.push_back(std::move(call));
  if (services.answers.empty()) return false;
  test_support::ScriptedAnswer answer = std::move(services.answers.front());
  services.answers.pop_front();
  // The status is always replaced, but the scripted result reaches the caller only when a pointer
  // was given.
  if (result != nullptr) *result = std::move(answer.result);
  status = answer.status;
  return true;
}

}  // namespace

test_support::RecordingItemServices& test_support::recordingItemServices() {
  // Function-local static: one instance is shared by every test in the process until reset clears
  // it.
  static RecordingItemServices services;
  return services;
}

OSStatus SecItemCopyMatching(const ItemQuery& query, ItemResult* result) {
  OSStatus status = errSecSuccess;
  // A scripted answer wins even for a malformed query, because validation runs after it.
  if (answeredAsScripted({"SecItemCopyMatching", query, {}}, result, status)) return status;
  if (!isLookup(query)) return errSecParam;
  // Items created here come first.
  std::vector<const StoredItem*> found;
  for (const StoredItem& item : items()) {
    if (matches(item, query) && item.createdHere) found.push_back(&item);
  }
  for (const StoredItem& item : items()) {
    if (matches(item, query) && !item.createdHere) found.push_back(&item);
  }
  if (found.empty()) return errSecItemNotFound;
  // An attributes lookup succeeds even when the item's data is empty, and it reports only service
  // and account.
  if (query.contains(kSecReturnAttributes)) {
    if (result != nullptr) {
      *result = AttributeRecord{{std::string(kSecAttrService), found.front()->service},
                                {std::string(kSecAttrAccount), found.front()->account}};
    }
    return errSecSuccess;
  }
  // A data lookup of an item with empty data answers errSecItemNotFound rather than returning
  // empty bytes.
  if (found.front()->data.empty()) return errSecItemNotFound;
  if (result != nullptr) *result = found.front()->data;
  return errSecSuccess;
}

OSStatus SecItemAdd(const ItemQuery& attributes, ItemResult* result) {
  OSStatus status = errSecSuccess;
  if (answeredAsScripted({"SecItemAdd", attributes, {}}, result, status)) return status;
  if (!isAdd(attributes)) return errSecParam;
  const SecureBytes& data = *entry<SecureBytes>(attributes, kSecValueData);
  // Only an item created here with the same names is overwritten. A foreign item with those names
  // does not count, so a new item is appended and two items then share the names.
  const auto existing = std::ranges::find_if(items(), [&attributes](const StoredItem& item) {
    return item.createdHere && matches(item, attributes);
  });
  if (existing != items().end()) {
    existing->data = data;
  } else {
    items().push_back({*entry<std::string>(attributes, kSecAttrService),
                       *entry<std::string>(attributes, kSecAttrAccount), data, true});
  }
  if (result != nullptr) *result = std::monostate{};
  return errSecSuccess;
}

OSStatus SecItemUpdate(const ItemQuery& query, const ItemQuery& attributesToUpdate) {
  OSStatus status = errSecSuccess;
  if (answeredAsScripted({"SecItemUpdate", query, attributesToUpdate}, nullptr, status)) return status;
  const SecureBytes* data = entry<SecureBytes>(attributesToUpdate, kSecValueData);
  // The update must change exactly one entry, the data. Any other attribute, or an extra one,
  // gives errSecParam.
  if (!isSelection(query) || data == nullptr || attributesToUpdate.size() != 1) return errSecParam;
  bool updated = false;
  // Every matching item is changed, whether created here or foreign, unlike SecItemAdd.
  for (StoredItem& item : items()) {
    if (!matches(item, query)) continue;
    item.data = *data;
    updated = true;
  }
  return updated ? errSecSuccess : errSecItemNotFound;
}

OSStatus SecItemDelete(const ItemQuery& query) {
  OSStatus status = errSecSuccess;
  if (answeredAsScripted({"SecItemDelete", query, {}}, nullptr, status)) return status;
  if (!isSelection(query)) return errSecParam;
  // Every matching item is removed, foreign ones included. The count removed decides between
  // success and not found.
  const auto removed =
      std::erase_if(items(), [&query](const StoredItem& item) { return matches(item, query); });
  return removed > 0 ? errSecSuccess : errSecItemNotFound;
}

// ---------------------------------------------------------------------------
// Expected requests

namespace test_support {
namespace {

// Escapes a quote or backslash with a backslash, prints printable ASCII as is, and prints other
// bytes as uppercase hex. For example, a newline becomes \x0A.
void printBytes(std::string_view bytes, std::ostream* out) {
  *out << '"';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      *out << '\\' << c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      *out << c;
    } else {
      // The high nibble indexes the first digit and the low nibble the second. Byte 0xC3 gives
      // "C3".
      static constexpr char digits[] = "0123456789ABCDEF";
      *out << "\\x" << digits[byte >> 4] << digits[byte & 0xF];
    }
  }
  *out << '"';
}

void printQuery(const ItemQuery& query, std::ostream* out) {
  *out << '{';
  // Suppresses the separator before the first entry. Entries follow the map's own iteration order.
  bool first = true;
  for (const auto& [key, value] : query) {
    *out << (first ? "" : ", ") << key << '=';
    first = false;
    if (const auto* constant = std::get_if<SecConstant>(&value)) {
      *out << constant->name;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      printBytes(*text, out);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      *out << (*flag ? "true" : "false");
    } else {
      const auto& bytes = std::get<SecureBytes>(value);
      *out << "bytes";
      // Shows at most the first 64 bytes. A 100-byte value prints 64 escaped bytes, then "...(100
      // bytes)".
      printBytes(asText(bytes).substr(0, 64), out);
      if (bytes.size() > 64) *out << "...(" << bytes.size() << " bytes)";
    }
  }
  *out << '}';
}

}  // namespace

void PrintTo(const RecordedCall& call, std::ostream* out) {
  *out << call.function;
  printQuery(call.query, out);
  // The second brace group appears only when the call carries attributes to change.
  if (!call.attributes.empty()) printQuery(call.attributes, out);
  if (call.resultAsked) *out << " with result";
}

void PrintTo(const StoredItem& item, std::ostream* out) {
  *out << (item.createdHere ? "item " : "foreign item ");
  printBytes(item.service, out);
  *out << ' ';
  printBytes(item.account, out);
  *out << ' ';
  // Data is cut to 64 bytes here with no note of its full size.
  printBytes(asText(item.data).substr(0, 64), out);
}

ItemQuery namingQuery(std::string_view service, std::string_view account) {
  return {{std::string(kSecClass), kSecClassGenericPassword},
          {std::string(kSecAttrService), std::string(service)},
          {std::string(kSecAttrAccount), std::string(account)}};
}

// returnKey is stored with the value true. The expected call has resultAsked set, since a lookup
// must pass a result pointer to match.
RecordedCall lookupCall(std::string_view service, std::string_view account, std::string_view returnKey) {
  ItemQuery query = namingQuery(service, account);
  query.insert_or_assign(std::string(kSecMatchLimit), kSecMatchLimitOne);
  query.insert_or_assign(std::string(returnKey), true);
  return {"SecItemCopyMatching", std::move(query), {}, true};
}

RecordedCall updateCall(std::string_view service, std::string_view account, std::string_view data) {
  return {"SecItemUpdate",
          namingQuery(service, account),
          {{std::string(kSecValueData), secureBytesOf(data)}},
          false};
}

// The expected add carries the this-device-only accessibility and no result pointer.
RecordedCall addCall(std::string_view service, std::string_view account, std::string_view data) {
  ItemQuery attributes = namingQuery(service, account);
  attributes.insert_or_assign(std::string(kSecValueData), secureBytesOf(data));
  attributes.insert_or_assign(std::string(kSecAttrAccessible),
                              kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  return {"SecItemAdd", std::move(attributes), {}, false};
}

RecordedCall deleteCall(std::string_view service, std::string_view account) {
  return {"SecItemDelete", namingQuery(service, account), {}, false};
}

// ---------------------------------------------------------------------------
// Standard streams on files

namespace {

int temporaryFile() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* directory = getenv("TMPDIR");
  std::string path =
      std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") + "/zorbel-flow-XXXXXX";
  // mkstemp fills in the XXXXXX in place and gives -1 on failure, which the caller checks.
  const int descriptor = mkstemp(path.data());
  // Unlinking at once leaves the descriptor usable while the file disappears when it is closed.
  if (descriptor >= 0) unlink(path.c_str());
  return descriptor;
}

std::string contentsOf(int descriptor) {
  std::string contents;
  char buffer[65536];
  // Rewinds first, because writing left the offset at the end. A read error ends the loop like end
  // of file.
  lseek(descriptor, 0, SEEK_SET);
  for (;;) {
    const ssize_t count = read(descriptor, buffer, sizeof buffer);
    if (count <= 0) break;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  return contents;
}

}  // namespace

CapturedRun runWithStandardStreams(std::string_view input, const std::function<int()>& body) {
  const int files[3] = {temporaryFile(), temporaryFile(), temporaryFile()};
  std::size_t written = 0;
  // Loops because write may take only part of the input.
  while (files[0] >= 0 && written < input.size()) {
    const ssize_t count = write(files[0], input.data() + written, input.size() - written);
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  // On any setup failure, opened files are closed and the run reports status -1, a message in err,
  // and inputOffset -1.
  if (files[0] < 0 || files[1] < 0 || files[2] < 0 || written != input.size()) {
    for (const int file : files) {
      if (file >= 0) close(file);
    }
    return {-1, "", "the standard streams could not be set up", -1};
  }
  // Rewinds so the body reads the input from its first byte.
  lseek(files[0], 0, SEEK_SET);
  // Flushing before redirecting keeps earlier buffered output out of the captured files.
  std::fflush(stdout);
  std::fflush(stderr);
  int saved[3];
  for (int descriptor = 0; descriptor < 3; ++descriptor) {
    // Saves a duplicate of each original descriptor before pointing it at its file, so it can be
    // put back afterwards.
    saved[descriptor] = dup(descriptor);
    dup2(files[descriptor], descriptor);
  }
  CapturedRun run;
  run.status = body();
  // Flushes the body's buffered standard output into the file before the descriptors are restored.
  std::fflush(stdout);
  for (int descriptor = 0; descriptor < 3; ++descriptor) {
    dup2(saved[descriptor], descriptor);
    close(saved[descriptor]);
  }
  // Descriptor 0 shared this file's offset, so the offset now equals the bytes the body consumed.
  run.inputOffset = lseek(files[0], 0, SEEK_CUR);
  run.out = contentsOf(files[1]);
  run.err = contentsOf(files[2]);
  // Closing the unlinked files also deletes them.
  for (const int file : files) close(file);
  return run;
}

}  // namespace test_support
}  // namespace zorbel
