// The item functions on the freedesktop Secret Service (GNOME Keyring,
// KWallet, KeePassXC), spoken over the session bus with sd-bus. This is the
// only file that talks to the bus.
//
// How an item maps onto the Secret Service:
//
//   kSecClass = kSecClassGenericPassword   the only class there is; every item
//                                          created carries the lookup attribute
//                                          "xdg:schema" = "local.zorbel.GenericPassword"
//   kSecAttrService                        lookup attribute "service"
//   kSecAttrAccount                        lookup attribute "account"
//   kSecValueData                          the item's secret, the bytes unchanged,
//                                          content type "text/plain"
//   (label)                                "<account> (<service>)", for people
//                                          browsing the keyring
//   kSecAttrAccessible =                   nothing stored: Secret Service items
//     AfterFirstUnlockThisDeviceOnly       live in collections that are unlocked
//                                          at login and are never synced off the
//                                          machine, which is that class already
//   kSecMatchLimitOne                      the first unlocked match
//
// An item is selected by its "service" and "account" attributes alone, in
// every collection. A lookup, update or delete that finds matching items in a
// locked collection asks the service to unlock them (Unlock, then the prompt's
// Completed signal): on a desktop the person is asked; where no prompter can
// run, the service dismisses the prompt at once. An item that stays locked is
// errSecInteractionNotAllowed, never errSecItemNotFound.
//
// A new item goes into the collection behind the "default" alias, created
// with replace set, so that two processes saving at once leave one item.
//
// Secrets travel encrypted ("dh-ietf1024-sha256-aes128-cbc-pkcs7"); "plain"
// is used only when the service answers that it does not support that
// algorithm. A session is opened only when a secret has to travel.
//
// Every call waits at most callTimeout; only a prompt may wait longer, since
// a person may be looking at it. Bus errors become statuses in one place,
// translateError.

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../keychain_item_services.h"
#include "secret_service_backend.h"
#include "session_crypto.h"

namespace zorbel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t callTimeoutMicroseconds = 5'000'000;
constexpr std::uint64_t promptTimeoutMicroseconds = 300'000'000;
constexpr int maximumFirstCallAttempts = 3;

constexpr const char* serviceName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* promptInterface = "org.freedesktop.Secret.Prompt";

constexpr const char* schemaAttribute = "xdg:schema";
constexpr const char* schemaName = "local.zorbel.GenericPassword";
constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
constexpr const char* contentType = "text/plain";
constexpr const char* encryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* plainAlgorithm = "plain";
constexpr std::string_view noObject = "/";

// ---------------------------------------------------------------------------
// Errors

// Every bus or protocol failure becomes a status here, and nowhere else.
OSStatus translateError(int result, const sd_bus_error* error) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    const std::string_view name = error->name;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name.starts_with("org.freedesktop.DBus.Error.Spawn.")) {
      return errSecNotAvailable;
    }
    if (name == "org.freedesktop.Secret.Error.IsLocked") return errSecInteractionNotAllowed;
    if (name == "org.freedesktop.Secret.Error.NoSuchObject" ||
        name == "org.freedesktop.DBus.Error.UnknownObject") {
      return errSecItemNotFound;  // the item went away since it was found
    }
    return errSecInternalComponent;
  }
  switch (-result) {
    case ENOENT:        // no bus socket
    case ECONNREFUSED:  // nobody listening on it
    case ENOMEDIUM:     // no session bus address at all
    case EHOSTDOWN:
      return errSecNotAvailable;
    default:
      return errSecInternalComponent;
  }
}

// ---------------------------------------------------------------------------
// Small owners of sd-bus objects

struct BusCloser {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageReleaser {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
struct SlotReleaser {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageReleaser>;
using Slot = std::unique_ptr<sd_bus_slot, SlotReleaser>;

class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() noexcept { return &error_; }
  bool is(std::string_view name) const noexcept {
    return sd_bus_error_is_set(&error_) && name == error_.name;
  }
  void clear() noexcept { sd_bus_error_free(&error_); }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

using ObjectPaths = std::vector<std::string>;

// A status, or on errSecSuccess a value.
template <typename T>
struct Outcome {
  OSStatus status = errSecSuccess;
  T value{};
  bool ok() const noexcept { return status == errSecSuccess; }
};

// The plaintext an item reads back from a received message lives in that
// message's buffer; it is wiped there once copied out.
void wipeReceived(const void* data, std::size_t size) noexcept { wipeMemory(const_cast<void*>(data), size); }

// ---------------------------------------------------------------------------
// Reading and writing message parts

int appendPaths(sd_bus_message* message, const ObjectPaths& paths) {
  int r = sd_bus_message_open_container(message, 'a', "o");
  for (const std::string& path : paths) {
    if (r >= 0) r = sd_bus_message_append_basic(message, 'o', path.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(message);
  return r;
}

int readPaths(sd_bus_message* message, ObjectPaths& paths) {
  int r = sd_bus_message_enter_container(message, 'a', "o");
  if (r < 0) return r;
  const char* path = nullptr;
  while ((r = sd_bus_message_read_basic(message, 'o', &path)) > 0) paths.emplace_back(path);
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

int appendAttributes(sd_bus_message* message, const std::string& service, const std::string& account,
                     bool withSchema) {
  if (withSchema) {
    return sd_bus_message_append(message, "a{ss}", 3, schemaAttribute, schemaName, serviceAttribute,
                                 service.c_str(), accountAttribute, account.c_str());
  }
  return sd_bus_message_append(message, "a{ss}", 2, serviceAttribute, service.c_str(), accountAttribute,
                               account.c_str());
}

// ---------------------------------------------------------------------------
// What a request asks for

struct Request {
  std::string service;
  std::string account;
  bool returnData = false;
  const SecureBytes* data = nullptr;
};

template <typename T>
const T* entry(const ItemQuery& query, std::string_view key) {
  const auto found = query.find(key);
  return found == query.end() ? nullptr : std::get_if<T>(&found->second);
}

Outcome<Request> parseRequest(const ItemQuery& query) {
  const SecConstant* itemClass = entry<SecConstant>(query, kSecClass);
  const std::string* service = entry<std::string>(query, kSecAttrService);
  const std::string* account = entry<std::string>(query, kSecAttrAccount);
  if (itemClass == nullptr || *itemClass != kSecClassGenericPassword || service == nullptr ||
      account == nullptr) {
    return {errSecParam, {}};
  }
  Request request{*service, *account};
  const bool* returnData = entry<bool>(query, kSecReturnData);
  request.returnData = returnData != nullptr && *returnData;
  request.data = entry<SecureBytes>(query, kSecValueData);
  return {errSecSuccess, std::move(request)};
}

// ---------------------------------------------------------------------------
// The connection to the service, shared by the calls of one process

class SecretService {
 public:
  OSStatus connect() {
    if (bus_) return errSecSuccess;
    sd_bus* raw = nullptr;
    const int r = sd_bus_open_user(&raw);
    if (r < 0) return translateError(r, nullptr);
    bus_.reset(raw);
    sd_bus_set_method_call_timeout(bus_.get(), callTimeoutMicroseconds);
    return errSecSuccess;
  }

  void disconnect() {
    session_.reset();
    bus_.reset();
    owner_.clear();
  }

  Outcome<ObjectPaths> search(const Request& request, ObjectPaths& locked) {
    Message call = newCall(servicePath, serviceInterface, "SearchItems");
    int r = call ? appendAttributes(call.get(), request.service, request.account, false) : -ENOMEM;
    Outcome<ObjectPaths> unlocked;
    Message reply;
    unlocked.status = send(call, r, reply);
    if (!unlocked.ok()) return unlocked;
    r = readPaths(reply.get(), unlocked.value);
    if (r >= 0) r = readPaths(reply.get(), locked);
    if (r < 0) unlocked.status = translateError(r, nullptr);
    return unlocked;
  }

  // Unlocks the objects, through a prompt where the service asks for one.
  OSStatus unlock(const ObjectPaths& paths) {
    Message call = newCall(servicePath, serviceInterface, "Unlock");
    const int r = call ? appendPaths(call.get(), paths) : -ENOMEM;
    Message reply;
    OSStatus status = send(call, r, reply);
    if (status != errSecSuccess) return status;
    ObjectPaths unlocked;
    const char* prompt = nullptr;
    if (readPaths(reply.get(), unlocked) < 0 || sd_bus_message_read_basic(reply.get(), 'o', &prompt) < 0) {
      return errSecInternalComponent;
    }
    if (prompt != noObject) return runPrompt(prompt);
    return unlocked.size() == paths.size() ? errSecSuccess : errSecInteractionNotAllowed;
  }

  // The unlocked matches, after unlocking the locked ones where needed:
  // always when unlockAll, otherwise only when no match is unlocked.
  Outcome<ObjectPaths> findItems(const Request& request, bool unlockAll) {
    ObjectPaths locked;
    Outcome<ObjectPaths> found = search(request, locked);
    if (!found.ok()) return found;
    if (found.value.empty() && locked.empty()) return {errSecItemNotFound, {}};
    if (!locked.empty() && (unlockAll || found.value.empty())) {
      found.status = unlock(locked);
      if (!found.ok()) return found;
      found.value.insert(found.value.end(), locked.begin(), locked.end());
    }
    return found;
  }

  Outcome<SecureBytes> getSecret(const std::string& item) {
    OSStatus status = openSession();
    if (status != errSecSuccess) return {status, {}};
    Message call = newCall(item.c_str(), itemInterface, "GetSecret");
    const int r = call ? sd_bus_message_append_basic(call.get(), 'o', session_->path.c_str()) : -ENOMEM;
    Message reply;
    status = send(call, r, reply);
    if (status != errSecSuccess) return {status, {}};
    return readSecret(reply.get());
  }

  OSStatus setSecret(const std::string& item, const SecureBytes& secret) {
    OSStatus status = openSession();
    if (status != errSecSuccess) return status;
    Message call = newCall(item.c_str(), itemInterface, "SetSecret");
    const int r = call ? appendSecret(call.get(), secret) : -ENOMEM;
    Message reply;
    return send(call, r, reply);
  }

  OSStatus deleteItem(const std::string& item) {
    Message call = newCall(item.c_str(), itemInterface, "Delete");
    Message reply;
    OSStatus status = send(call, call ? 0 : -ENOMEM, reply);
    if (status != errSecSuccess) return status;
    const char* prompt = nullptr;
    if (sd_bus_message_read_basic(reply.get(), 'o', &prompt) < 0) return errSecInternalComponent;
    return prompt == noObject ? errSecSuccess : runPrompt(prompt);
  }

  OSStatus createItem(const Request& request, const SecureBytes& secret) {
    Outcome<std::string> collection = defaultCollection();
    if (!collection.ok()) return collection.status;
    OSStatus status = openSession();
    if (status != errSecSuccess) return status;
    status = createItemIn(collection.value, request, secret);
    if (status == errSecInteractionNotAllowed) {
      // The default collection is locked: unlock it, then try once more.
      status = unlock({collection.value});
      if (status == errSecSuccess) status = createItemIn(collection.value, request, secret);
    }
    return status;
  }

 private:
  struct Session {
    std::string path;
    std::optional<SecureBytes> key;  // empty for a plain session
  };

  Message newCall(const char* path, const char* interface, const char* member) {
    sd_bus_message* raw = nullptr;
    const char* destination = owner_.empty() ? serviceName : owner_.c_str();
    if (sd_bus_message_new_method_call(bus_.get(), &raw, destination, path, interface, member) < 0)
      return nullptr;
    return Message(raw);
  }

  // Sends a call that was built without error (built >= 0) and waits for the
  // reply. The first reply names the service's unique connection; every later
  // call and signal is held to that one peer. A caller that tells errors apart
  // itself passes `error`.
  OSStatus send(const Message& call, int built, Message& reply, BusError* error = nullptr) {
    if (built < 0 || !call) return translateError(built < 0 ? built : -ENOMEM, nullptr);
    BusError ownError;
    BusError& callError = error != nullptr ? *error : ownError;
    int r = 0;
    for (int attempt = 1;; ++attempt) {
      sd_bus_message* raw = nullptr;
      r = sd_bus_call(bus_.get(), call.get(), 0, callError.get(), &raw);
      reply.reset(raw);
      // gnome-keyring registers a new client from a callback that may run
      // only after that client's first call was dispatched; the call then
      // fails with UnknownMethod without having been carried out. Only that
      // first call, and only for that error, is sent again.
      if (r >= 0 || !owner_.empty() || attempt == maximumFirstCallAttempts ||
          !callError.is("org.freedesktop.DBus.Error.UnknownMethod")) {
        break;
      }
      callError.clear();
    }
    if (r < 0) return translateError(r, callError.get());
    if (owner_.empty()) {
      const char* sender = sd_bus_message_get_sender(reply.get());
      if (sender == nullptr) return errSecInternalComponent;
      owner_ = sender;
    }
    return errSecSuccess;
  }

  Outcome<std::string> defaultCollection() {
    Message call = newCall(servicePath, serviceInterface, "ReadAlias");
    const int r = call ? sd_bus_message_append_basic(call.get(), 's', "default") : -ENOMEM;
    Message reply;
    const OSStatus status = send(call, r, reply);
    if (status != errSecSuccess) return {status, {}};
    const char* path = nullptr;
    if (sd_bus_message_read_basic(reply.get(), 'o', &path) < 0) return {errSecInternalComponent, {}};
    if (path == noObject) return {errSecNoDefaultKeychain, {}};
    return {errSecSuccess, path};
  }

  OSStatus createItemIn(const std::string& collection, const Request& request, const SecureBytes& secret) {
    Message call = newCall(collection.c_str(), collectionInterface, "CreateItem");
    if (!call) return errSecInternalComponent;
    const std::string label = request.account + " (" + request.service + ")";
    sd_bus_message* m = call.get();
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", label.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', "org.freedesktop.Secret.Item.Attributes");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a{ss}");
    if (r >= 0) r = appendAttributes(m, request.service, request.account, true);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = appendSecret(m, secret);
    if (r >= 0) r = sd_bus_message_append(m, "b", 1);
    Message reply;
    const OSStatus status = send(call, r, reply);
    if (status != errSecSuccess) return status;
    const char* item = nullptr;
    const char* prompt = nullptr;
    if (sd_bus_message_read(reply.get(), "oo", &item, &prompt) < 0) return errSecInternalComponent;
    return prompt == noObject ? errSecSuccess : runPrompt(prompt);
  }

  // Opens the transfer session once per connection: encrypted, or plain only
  // when the service does not support the algorithm.
  OSStatus openSession() {
    if (session_) return errSecSuccess;
    std::optional<secret_service::DhKeyPair> keyPair = secret_service::DhKeyPair::generate();
    if (!keyPair) return errSecInternalComponent;
    Message call = newCall(servicePath, serviceInterface, "OpenSession");
    int r = call ? sd_bus_message_append_basic(call.get(), 's', encryptedAlgorithm) : -ENOMEM;
    if (r >= 0) r = sd_bus_message_open_container(call.get(), 'v', "ay");
    if (r >= 0)
      r = sd_bus_message_append_array(call.get(), 'y', keyPair->publicKey().data(),
                                      keyPair->publicKey().size());
    if (r >= 0) r = sd_bus_message_close_container(call.get());
    BusError error;
    Message reply;
    const OSStatus status = send(call, r, reply, &error);
    if (error.is("org.freedesktop.DBus.Error.NotSupported")) return openPlainSession();
    if (status != errSecSuccess) return status;

    const void* peerKey = nullptr;
    std::size_t peerKeySize = 0;
    const char* path = nullptr;
    r = sd_bus_message_enter_container(reply.get(), 'v', "ay");
    if (r >= 0) r = sd_bus_message_read_array(reply.get(), 'y', &peerKey, &peerKeySize);
    if (r >= 0) r = sd_bus_message_exit_container(reply.get());
    if (r >= 0) r = sd_bus_message_read_basic(reply.get(), 'o', &path);
    if (r < 0) return errSecInternalComponent;
    std::optional<SecureBytes> key =
        keyPair->deriveSessionKey({static_cast<const std::uint8_t*>(peerKey), peerKeySize});
    if (!key) return errSecInternalComponent;
    session_ = Session{path, std::move(key)};
    return errSecSuccess;
  }

  OSStatus openPlainSession() {
    Message call = newCall(servicePath, serviceInterface, "OpenSession");
    const int r = call ? sd_bus_message_append(call.get(), "sv", plainAlgorithm, "s", "") : -ENOMEM;
    Message reply;
    const OSStatus status = send(call, r, reply);
    if (status != errSecSuccess) return status;
    const char* path = nullptr;
    if (sd_bus_message_skip(reply.get(), "v") < 0 || sd_bus_message_read_basic(reply.get(), 'o', &path) < 0) {
      return errSecInternalComponent;
    }
    session_ = Session{path, std::nullopt};
    return errSecSuccess;
  }

  int appendSecret(sd_bus_message* message, const SecureBytes& secret) {
    SecureBytes parameters;
    const SecureBytes* value = &secret;
    std::optional<secret_service::EncryptedSecret> encrypted;
    if (session_->key) {
      encrypted = secret_service::encryptSecret(*session_->key, secret);
      if (!encrypted) return -EIO;
      parameters = std::move(encrypted->iv);
      value = &encrypted->ciphertext;
    }
    int r = sd_bus_message_open_container(message, 'r', "oayays");
    if (r >= 0) r = sd_bus_message_append_basic(message, 'o', session_->path.c_str());
    if (r >= 0) r = sd_bus_message_append_array(message, 'y', parameters.data(), parameters.size());
    if (r >= 0) r = sd_bus_message_append_array(message, 'y', value->data(), value->size());
    if (r >= 0) r = sd_bus_message_append_basic(message, 's', contentType);
    if (r >= 0) r = sd_bus_message_close_container(message);
    return r;
  }

  Outcome<SecureBytes> readSecret(sd_bus_message* reply) {
    const char* sessionPath = nullptr;
    const void* parameters = nullptr;
    std::size_t parametersSize = 0;
    const void* value = nullptr;
    std::size_t valueSize = 0;
    const char* type = nullptr;
    int r = sd_bus_message_enter_container(reply, 'r', "oayays");
    if (r >= 0) r = sd_bus_message_read_basic(reply, 'o', &sessionPath);
    if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &parameters, &parametersSize);
    if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &value, &valueSize);
    if (r >= 0) r = sd_bus_message_read_basic(reply, 's', &type);
    if (r < 0) return {errSecInternalComponent, {}};
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    Outcome<SecureBytes> secret;
    if (!session_->key) {
      secret.value.assign(bytes, bytes + valueSize);
    } else {
      std::optional<SecureBytes> plain = secret_service::decryptSecret(
          *session_->key, {static_cast<const std::uint8_t*>(parameters), parametersSize}, {bytes, valueSize});
      if (!plain)
        secret.status = errSecInternalComponent;
      else
        secret.value = std::move(*plain);
    }
    wipeReceived(value, valueSize);
    return secret;
  }

  // Shows a prompt and waits for its Completed signal from the service, or
  // for the service to leave the bus.
  OSStatus runPrompt(const char* promptPath) {
    struct Wait {
      bool completed = false;
      bool dismissed = true;
      bool serviceGone = false;
    } wait;
    const auto onCompleted = [](sd_bus_message* signal, void* data, sd_bus_error*) -> int {
      auto* state = static_cast<Wait*>(data);
      int dismissed = 1;
      if (sd_bus_message_read_basic(signal, 'b', &dismissed) < 0) dismissed = 1;
      state->dismissed = dismissed != 0;
      state->completed = true;
      return 0;
    };
    const auto onOwnerChanged = [](sd_bus_message*, void* data, sd_bus_error*) -> int {
      static_cast<Wait*>(data)->serviceGone = true;
      return 0;
    };
    sd_bus_slot* completedSlot = nullptr;
    int r = sd_bus_match_signal(bus_.get(), &completedSlot, owner_.c_str(), promptPath, promptInterface,
                                "Completed", onCompleted, &wait);
    Slot completedMatch(completedSlot);
    if (r < 0) return translateError(r, nullptr);
    const std::string ownerRule =
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" +
        owner_ + "'";
    sd_bus_slot* ownerSlot = nullptr;
    r = sd_bus_add_match(bus_.get(), &ownerSlot, ownerRule.c_str(), onOwnerChanged, &wait);
    Slot ownerMatch(ownerSlot);
    if (r < 0) return translateError(r, nullptr);

    Message call = newCall(promptPath, promptInterface, "Prompt");
    Message reply;
    const OSStatus status =
        send(call, call ? sd_bus_message_append_basic(call.get(), 's', "") : -ENOMEM, reply);
    if (status != errSecSuccess) return status;

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(promptTimeoutMicroseconds);
    while (!wait.completed && !wait.serviceGone) {
      r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return translateError(r, nullptr);
      if (r > 0) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0us) return errSecInteractionNotAllowed;
      r = sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count()));
      if (r < 0) return translateError(r, nullptr);
    }
    if (!wait.completed) return errSecInternalComponent;
    return wait.dismissed ? errSecInteractionNotAllowed : errSecSuccess;
  }

  Bus bus_;
  std::string owner_;
  std::optional<Session> session_;
};

SecretService& secretService() {
  static SecretService service;
  return service;
}

}  // namespace

void disconnectFromSecretService() { secretService().disconnect(); }

OSStatus SecItemCopyMatching(const ItemQuery& query, ItemResult* result) {
  const Outcome<Request> request = parseRequest(query);
  if (!request.ok()) return request.status;
  SecretService& service = secretService();
  OSStatus status = service.connect();
  if (status != errSecSuccess) return status;
  const Outcome<ObjectPaths> items = service.findItems(request.value, false);
  if (!items.ok()) return items.status;
  if (!request.value.returnData) {
    if (result != nullptr) {
      *result = AttributeRecord{{std::string(kSecAttrService), request.value.service},
                                {std::string(kSecAttrAccount), request.value.account}};
    }
    return errSecSuccess;
  }
  Outcome<SecureBytes> secret = service.getSecret(items.value.front());
  if (secret.ok() && result != nullptr) *result = std::move(secret.value);
  return secret.status;
}

OSStatus SecItemUpdate(const ItemQuery& query, const ItemQuery& attributesToUpdate) {
  const Outcome<Request> request = parseRequest(query);
  if (!request.ok()) return request.status;
  const SecureBytes* secret = entry<SecureBytes>(attributesToUpdate, kSecValueData);
  if (secret == nullptr || attributesToUpdate.size() != 1) return errSecParam;
  SecretService& service = secretService();
  OSStatus status = service.connect();
  if (status != errSecSuccess) return status;
  const Outcome<ObjectPaths> items = service.findItems(request.value, true);
  if (!items.ok()) return items.status;
  bool updated = false;
  for (const std::string& item : items.value) {
    status = service.setSecret(item, *secret);
    if (status == errSecItemNotFound) continue;  // deleted meanwhile by another process
    if (status != errSecSuccess) return status;
    updated = true;
  }
  return updated ? errSecSuccess : errSecItemNotFound;
}

OSStatus SecItemAdd(const ItemQuery& attributes, ItemResult* result) {
  const Outcome<Request> request = parseRequest(attributes);
  if (!request.ok()) return request.status;
  if (request.value.data == nullptr) return errSecParam;
  SecretService& service = secretService();
  OSStatus status = service.connect();
  if (status != errSecSuccess) return status;
  status = service.createItem(request.value, *request.value.data);
  if (status == errSecSuccess && result != nullptr) *result = std::monostate{};
  return status;
}

OSStatus SecItemDelete(const ItemQuery& query) {
  const Outcome<Request> request = parseRequest(query);
  if (!request.ok()) return request.status;
  SecretService& service = secretService();
  OSStatus status = service.connect();
  if (status != errSecSuccess) return status;
  const Outcome<ObjectPaths> items = service.findItems(request.value, true);
  if (!items.ok()) return items.status;
  for (const std::string& item : items.value) {
    status = service.deleteItem(item);
    if (status != errSecSuccess && status != errSecItemNotFound) return status;  // gone already is fine
  }
  return errSecSuccess;
}

}  // namespace zorbel
