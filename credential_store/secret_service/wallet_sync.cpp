// A change written to disk at once: kwalletd's wallet written on request
// (wallet_sync.h).

#include "wallet_sync.h"

#include <cstdint>
#include <string_view>

namespace zorbel::secret_service {
namespace {

constexpr const char* kwalletInterface = "org.kde.KWallet";
// Plasma 6's kwalletd first, then Plasma 5's.
constexpr const char* kwalletPaths[] = {"/modules/kwalletd6", "/modules/kwalletd5"};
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

void WalletSync::probe() {
  if (probes_[0] || kwalletPath_) return;
  for (std::size_t index = 0; index < std::size(kwalletPaths); ++index) {
    // To the well-known name: a refusal is an answer here, not gnome-
    // keyring's first-call quirk to be tried again.
    probes_[index] = connection_.callPeer(serviceName, kwalletPaths[index], kwalletInterface, "isEnabled");
  }
}

const std::string& WalletSync::kwalletPath(Clock::time_point deadline) {
  if (kwalletPath_) return *kwalletPath_;
  probe();
  kwalletPath_.emplace();
  for (std::size_t index = 0; index < std::size(kwalletPaths); ++index) {
    const PendingCall probe = std::move(probes_[index]);
    if (!kwalletPath_->empty() || !connection_.awaitUntil(*probe, deadline)) continue;
    MessageReader reply = probe->read();
    reply.boolean();
    if (reply.ok()) *kwalletPath_ = kwalletPaths[index];
  }
  return *kwalletPath_;
}

void WalletSync::askWalletOf(const std::string& changedObject) {
  const std::string collection = collectionOf(changedObject);
  if (collection.empty() || (walletName_ && walletOf_ == collection) ||
      kwalletPath(Clock::now() + optionalStepLimit).empty()) {
    return;
  }
  walletOf_ = collection;
  walletName_ = connection_.getProperty(collection, collectionInterface, "Label");
}

void WalletSync::reset() noexcept {
  for (PendingCall& probe : probes_) probe.reset();
  kwalletPath_.reset();
  walletOf_.clear();
  walletName_.reset();
}

void WalletSync::writeWalletOf(const std::string& changedObject) {
  const Clock::time_point deadline = Clock::now() + optionalStepLimit;
  askWalletOf(changedObject);
  if (!walletName_ || walletOf_ != collectionOf(changedObject)) return;  // not kwalletd
  const std::string& path = *kwalletPath_;
  // The wallet's name is the collection's label.
  const PendingCall nameCall = std::move(walletName_);
  if (!connection_.awaitUntil(*nameCall, deadline)) return;
  MessageReader nameReply = nameCall->read();
  const std::string wallet = nameReply.enter('v').string();
  if (!nameReply.leave().ok()) return;
  const auto call = [this, &path](const char* member, Arguments arguments) {
    return connection_.call(path, kwalletInterface, member, std::move(arguments));
  };
  const PendingCall isOpen = call("isOpen", [&wallet](MessageWriter& w) { return w.string(wallet).ok(); });
  if (!connection_.awaitUntil(*isOpen, deadline)) return;
  MessageReader isOpenReply = isOpen->read();
  if (!isOpenReply.boolean() || !isOpenReply.ok()) return;
  // kwalletd queues open behind any dialog it shows: the deadline holds.
  const PendingCall opened = call(
      "open", [&wallet](MessageWriter& w) { return w.string(wallet).int64(0).string(applicationName).ok(); });
  if (!connection_.awaitUntil(*opened, deadline)) return;
  MessageReader openedReply = opened->read();
  const std::int32_t handle = openedReply.int32();
  if (!openedReply.ok() || handle < 0) return;
  // kwalletd answers in order: the reply to close, sent after sync, tells
  // that the wallet is written.
  const PendingCall sync =
      call("sync", [handle](MessageWriter& w) { return w.int32(handle).string(applicationName).ok(); });
  const PendingCall close = call("close", [handle](MessageWriter& w) {
    return w.int32(handle).boolean(false).string(applicationName).ok();
  });
  connection_.awaitUntil(*close, deadline);
}

}  // namespace zorbel::secret_service
