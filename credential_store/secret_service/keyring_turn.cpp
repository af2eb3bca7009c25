// Turns at changing the keyring, on a well-known bus name (keyring_turn.h).

#include "keyring_turn.h"

namespace zorbel::secret_service {
namespace {

// RequestName's answers.
constexpr std::uint32_t primaryOwner = 1;
constexpr std::uint32_t inQueue = 2;
constexpr std::uint32_t alreadyOwner = 4;

}  // namespace

void KeyringTurn::request() {
  if (request_ || decided_) return;
  // The bus tells the new owner with NameAcquired, which it sends without
  // being asked: listened for before the name is asked for, it cannot be
  // missed.
  acquiredWatch_ = connection_.watch(
      busName, busPath, busInterface, "NameAcquired",
      [this](MessageReader& signal) {
        if (std::string_view(signal.string()) == turnName) acquired_ = true;
      },
      false);
  request_ = connection_.callBus("RequestName", [](MessageWriter& w) {
    return w.string(turnName).uint32(0).ok();  // flags 0: queue behind the owner
  });
}

OSStatus KeyringTurn::await(bool* waited) {
  *waited = false;
  if (decided_) return errSecSuccess;
  request();
  const OSStatus status = connection_.await(*request_);
  decided_ = true;
  if (status != errSecSuccess) return request_->errorName.empty() ? status : errSecSuccess;
  MessageReader reply = request_->read();
  const std::uint32_t answer = reply.uint32();
  if (!reply.ok() || answer == primaryOwner || answer == alreadyOwner || answer != inQueue)
    return errSecSuccess;
  *waited = true;
  const OSStatus turn = connection_.awaitPeer([this] { return acquired_; }, turnName);
  // A holder silent for the whole silence limit is gone as far as this run
  // is concerned.
  return turn == errSecInteractionNotAllowed ? turn : errSecSuccess;
}

void KeyringTurn::reset() noexcept {
  request_.reset();
  acquiredWatch_.reset();
  acquired_ = false;
  decided_ = false;
}

}  // namespace zorbel::secret_service
