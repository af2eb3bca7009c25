// Changes kept on disk before a run reports them: kwalletd's wallet written
// on request (write_through.h).

#include "write_through.h"

#include <cstdint>
#include <string_view>

namespace zorbel::secret_service {
namespace {

constexpr const char* kwalletName = "org.kde.kwalletd5";
constexpr const char* kwalletPath = "/modules/kwalletd5";
constexpr const char* kwalletInterface = "org.kde.KWallet";
// How the programs name themselves to kwalletd; it shows this name only in
// the dialog of a wallet whose owner asked to be asked.
constexpr const char* applicationName = "Zorbel credential helpers";
constexpr std::string_view collectionPrefix = "/org/freedesktop/secrets/collection/";

// The collection an item or collection path belongs to.
std::string collectionOf(const std::string& object) {
  if (object.compare(0, collectionPrefix.size(), collectionPrefix) != 0) return {};
  const std::size_t end = object.find('/', collectionPrefix.size());
  return object.substr(0, end);
}

}  // namespace

void WriteThrough::prepare() {
  if (kwalletOwner_ || kwallet_) return;
  kwalletOwner_ = connection_.startTo(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      [](sd_bus_message* m) { return sd->sd_bus_message_append_basic(m, 's', kwalletName); });
}

bool WriteThrough::isKwallet() {
  if (kwallet_) return *kwallet_;
  prepare();
  const PendingCall ownerCall = std::move(kwalletOwner_);
  const char* owner = nullptr;
  kwallet_ = connection_.await(*ownerCall) == errSecSuccess &&
             sd->sd_bus_message_read_basic(ownerCall->reply.get(), 's', &owner) >= 0 &&
             connection_.owner() == owner;
  return *kwallet_;
}

void WriteThrough::expect(const std::string& changedObject) {
  const std::string collection = collectionOf(changedObject);
  if (collection.empty() || (label_ && labelOf_ == collection) || !isKwallet()) return;
  labelOf_ = collection;
  label_ = connection_.start(collection, propertiesInterface, "Get", [](sd_bus_message* m) {
    return sd->sd_bus_message_append(m, "ss", collectionInterface, "Label");
  });
}

void WriteThrough::reset() noexcept {
  kwalletOwner_.reset();
  kwallet_.reset();
  labelOf_.clear();
  label_.reset();
}

void WriteThrough::flush(const std::string& changedObject) {
  expect(changedObject);
  if (!label_ || labelOf_ != collectionOf(changedObject)) return;  // not kwalletd
  // The wallet's name is the collection's label.
  const PendingCall labelCall = std::move(label_);
  const char* label = nullptr;
  if (connection_.await(*labelCall) != errSecSuccess ||
      sd->sd_bus_message_read(labelCall->reply.get(), "v", "s", &label) < 0) {
    return;
  }
  const std::string wallet = label;
  const auto call = [this](const char* member, std::function<int(sd_bus_message*)> append) {
    return connection_.start(kwalletPath, kwalletInterface, member, std::move(append));
  };
  PendingCall isOpen = call("isOpen", [&wallet](sd_bus_message* m) {
    return sd->sd_bus_message_append_basic(m, 's', wallet.c_str());
  });
  int open = 0;
  if (connection_.await(*isOpen) != errSecSuccess ||
      sd->sd_bus_message_read_basic(isOpen->reply.get(), 'b', &open) < 0 || open == 0) {
    return;
  }
  PendingCall opened = call("open", [&wallet](sd_bus_message* m) {
    return sd->sd_bus_message_append(m, "sxs", wallet.c_str(), std::int64_t{0}, applicationName);
  });
  std::int32_t handle = -1;
  if (connection_.await(*opened) != errSecSuccess ||
      sd->sd_bus_message_read_basic(opened->reply.get(), 'i', &handle) < 0 || handle < 0) {
    return;
  }
  // kwalletd answers in order: the reply to close, sent after sync, tells
  // that the wallet is written.
  PendingCall sync = call("sync", [handle](sd_bus_message* m) {
    return sd->sd_bus_message_append(m, "is", handle, applicationName);
  });
  PendingCall close = call("close", [handle](sd_bus_message* m) {
    return sd->sd_bus_message_append(m, "ibs", handle, 0, applicationName);
  });
  connection_.await(*close);
}

}  // namespace zorbel::secret_service
