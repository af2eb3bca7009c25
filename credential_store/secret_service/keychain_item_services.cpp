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
// errSecInteractionNotAllowed, never errSecItemNotFound. An item that another
// process removes between the search and its use counts as absent.
//
// A new item goes into the collection behind the "default" alias, created
// with replace set, so that two processes saving at once leave one item.
//
// Secrets travel encrypted ("dh-ietf1024-sha256-aes128-cbc-pkcs7"); "plain"
// is used only when the service answers that it does not support that
// algorithm. The session is opened only when a secret is about to move.
//
// libsystemd is loaded when the first call connects, so that runs which never
// reach the bus (a refused command line or key) do not pay for loading it.
// Every call waits at most callTimeout; only a prompt may wait longer, since a
// person may be looking at it. Bus errors become statuses in one place,
// translateError.

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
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

constexpr std::uint64_t callTimeoutMicroseconds = 5'000'000;
constexpr std::chrono::seconds promptTimeout{300};
constexpr int maximumFirstCallAttempts = 3;
// One session in 256 has a shared value with a leading zero byte and is
// replaced; eight in a row happen once in 2^64 sessions.
constexpr int maximumSessionAttempts = 8;

constexpr const char* serviceName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* promptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* sessionInterface = "org.freedesktop.Secret.Session";

constexpr const char* schemaAttribute = "xdg:schema";
constexpr const char* schemaName = "local.zorbel.GenericPassword";
constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
constexpr const char* contentType = "text/plain";
constexpr const char* encryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* plainAlgorithm = "plain";
constexpr std::string_view noObject = "/";

// ---------------------------------------------------------------------------
// libsystemd, loaded on first use

#define ZORBEL_SD_BUS_FUNCTIONS(X)     \
  X(sd_bus_open_user)                  \
  X(sd_bus_set_method_call_timeout)    \
  X(sd_bus_flush_close_unref)          \
  X(sd_bus_process)                    \
  X(sd_bus_wait)                       \
  X(sd_bus_call_async)                 \
  X(sd_bus_match_signal)               \
  X(sd_bus_add_match)                  \
  X(sd_bus_slot_unref)                 \
  X(sd_bus_error_free)                 \
  X(sd_bus_error_copy)                 \
  X(sd_bus_message_new_method_call)    \
  X(sd_bus_message_ref)                \
  X(sd_bus_message_unref)              \
  X(sd_bus_message_get_error)          \
  X(sd_bus_message_get_sender)         \
  X(sd_bus_message_append)             \
  X(sd_bus_message_append_basic)       \
  X(sd_bus_message_append_array)       \
  X(sd_bus_message_append_array_space) \
  X(sd_bus_message_open_container)     \
  X(sd_bus_message_close_container)    \
  X(sd_bus_message_enter_container)    \
  X(sd_bus_message_exit_container)     \
  X(sd_bus_message_read)               \
  X(sd_bus_message_read_basic)         \
  X(sd_bus_message_read_array)         \
  X(sd_bus_message_skip)

struct SdBus {
#define ZORBEL_DECLARE(name) decltype(&::name) name = nullptr;
  ZORBEL_SD_BUS_FUNCTIONS(ZORBEL_DECLARE)
#undef ZORBEL_DECLARE
};

// The loaded library's functions, or null when it cannot be loaded.
const SdBus* loadSdBus() {
  static const std::optional<SdBus> loaded = []() -> std::optional<SdBus> {
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    SdBus functions;
    bool complete = true;
#define ZORBEL_RESOLVE(name)                                                   \
  functions.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && functions.name != nullptr;
    ZORBEL_SD_BUS_FUNCTIONS(ZORBEL_RESOLVE)
#undef ZORBEL_RESOLVE
    if (!complete) return std::nullopt;
    return functions;
  }();
  return loaded ? &*loaded : nullptr;
}

const SdBus* sd = nullptr;  // set once connect() has loaded the library

// ---------------------------------------------------------------------------
// Errors

// Every bus or protocol failure becomes a status here, and nowhere else. A
// call on an item (onItem) that finds no such object means that another
// process removed the item since it was found: the item is absent.
OSStatus translateError(int result, const sd_bus_error* error, bool onItem = false) {
  if (error != nullptr && error->name != nullptr) {
    const std::string_view name = error->name;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name.starts_with("org.freedesktop.DBus.Error.Spawn.")) {
      return errSecNotAvailable;
    }
    if (name == "org.freedesktop.Secret.Error.IsLocked") return errSecInteractionNotAllowed;
    if (name == "org.freedesktop.Secret.Error.NoSuchObject") return errSecItemNotFound;
    if (onItem && (name == "org.freedesktop.DBus.Error.UnknownObject" ||
                   name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                   name == "org.freedesktop.DBus.Error.UnknownMethod")) {
      return errSecItemNotFound;
    }
    return errSecInternalComponent;
  }
  switch (-result) {
    case ENOENT:        // no bus socket
    case ECONNREFUSED:  // nobody listening on it
    case ENOMEDIUM:     // no session bus address at all
    case EHOSTDOWN:
    case ELIBACC:  // no libsystemd to speak to it with
      return errSecNotAvailable;
    default:
      return errSecInternalComponent;
  }
}

// ---------------------------------------------------------------------------
// Small owners of sd-bus objects

struct BusCloser {
  void operator()(sd_bus* bus) const noexcept { sd->sd_bus_flush_close_unref(bus); }
};
struct MessageReleaser {
  void operator()(sd_bus_message* message) const noexcept { sd->sd_bus_message_unref(message); }
};
struct SlotReleaser {
  void operator()(sd_bus_slot* slot) const noexcept { sd->sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageReleaser>;
using Slot = std::unique_ptr<sd_bus_slot, SlotReleaser>;

class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { clear(); }
  sd_bus_error* get() noexcept { return &error_; }
  bool is(std::string_view name) const noexcept { return error_.name != nullptr && name == error_.name; }
  void clear() noexcept {
    if (sd != nullptr) sd->sd_bus_error_free(&error_);
  }

 private:
  sd_bus_error error_{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, without its C compound literal
};

using ObjectPaths = std::vector<std::string>;

// A status, or on errSecSuccess a value.
template <typename T>
struct Outcome {
  OSStatus status = errSecSuccess;
  T value{};
  bool ok() const noexcept { return status == errSecSuccess; }
};

// Secret bytes that sit in a message's own buffer are wiped there once they
// are no longer needed.
void wipeInMessage(const void* data, std::size_t size) noexcept { wipeMemory(const_cast<void*>(data), size); }

// ---------------------------------------------------------------------------
// Reading and writing message parts

int appendPaths(sd_bus_message* message, const ObjectPaths& paths) {
  int r = sd->sd_bus_message_open_container(message, 'a', "o");
  for (const std::string& path : paths) {
    if (r >= 0) r = sd->sd_bus_message_append_basic(message, 'o', path.c_str());
  }
  if (r >= 0) r = sd->sd_bus_message_close_container(message);
  return r;
}

int readPaths(sd_bus_message* message, ObjectPaths& paths) {
  int r = sd->sd_bus_message_enter_container(message, 'a', "o");
  if (r < 0) return r;
  const char* path = nullptr;
  while ((r = sd->sd_bus_message_read_basic(message, 'o', &path)) > 0) paths.emplace_back(path);
  if (r < 0) return r;
  return sd->sd_bus_message_exit_container(message);
}

int appendAttributes(sd_bus_message* message, const std::string& service, const std::string& account,
                     bool withSchema) {
  if (withSchema) {
    return sd->sd_bus_message_append(message, "a{ss}", 3, schemaAttribute, schemaName, serviceAttribute,
                                     service.c_str(), accountAttribute, account.c_str());
  }
  return sd->sd_bus_message_append(message, "a{ss}", 2, serviceAttribute, service.c_str(), accountAttribute,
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
// Calls in flight

// One method call: what it asks, and once it is done, its reply or error.
// Several may be in flight at once, so that independent calls share a round
// trip.
struct Call {
  std::string path;
  const char* interface;
  const char* member;
  std::function<int(sd_bus_message*)> appendArguments;

  Slot slot;
  Message reply;
  BusError error;
  int result = 0;  // negative errno when it could not be sent
  bool done = false;
  bool sentBeforeFirstReply = false;
  int attempts = 0;
};

using PendingCall = std::unique_ptr<Call>;

// ---------------------------------------------------------------------------
// The connection to the service, shared by the calls of one process

class SecretService {
 public:
  OSStatus connect() {
    if (bus_) return errSecSuccess;
    if (sd == nullptr) sd = loadSdBus();
    if (sd == nullptr) return translateError(-ELIBACC, nullptr);
    sd_bus* raw = nullptr;
    const int r = sd->sd_bus_open_user(&raw);
    if (r < 0) return translateError(r, nullptr);
    bus_.reset(raw);
    sd->sd_bus_set_method_call_timeout(bus_.get(), callTimeoutMicroseconds);
    return errSecSuccess;
  }

  void disconnect() {
    session_.reset();
    pendingSession_.reset();
    keyPair_.reset();
    bus_.reset();
    owner_.clear();
  }

  // Starts opening the transfer session, unless one is open or on its way.
  // Its reply is awaited by the first call that needs it. gnome-keyring
  // aborts when a session is opened by a client it has not yet registered,
  // which it does only around that client's first call; so the session is
  // never asked for before the service has answered a call of this
  // connection.
  void startSession() {
    if (session_ || pendingSession_ || owner_.empty()) return;
    keyPair_ = secret_service::DhKeyPair::generate();
    if (!keyPair_) return;  // reported when the session is awaited
    const SecureBytes publicKey = keyPair_->publicKey();
    pendingSession_ = start(servicePath, serviceInterface, "OpenSession", [publicKey](sd_bus_message* m) {
      int r = sd->sd_bus_message_append_basic(m, 's', encryptedAlgorithm);
      if (r >= 0) r = sd->sd_bus_message_open_container(m, 'v', "ay");
      if (r >= 0) r = sd->sd_bus_message_append_array(m, 'y', publicKey.data(), publicKey.size());
      if (r >= 0) r = sd->sd_bus_message_close_container(m);
      return r;
    });
  }

  // The unlocked matches, after unlocking the locked ones where needed:
  // always when unlockAll, otherwise only when no match is unlocked.
  Outcome<ObjectPaths> findItems(const Request& request, bool unlockAll) {
    PendingCall search = start(servicePath, serviceInterface, "SearchItems", [&request](sd_bus_message* m) {
      return appendAttributes(m, request.service, request.account, false);
    });
    Outcome<ObjectPaths> found;
    found.status = await(*search);
    if (!found.ok()) return found;
    ObjectPaths locked;
    if (readPaths(search->reply.get(), found.value) < 0 || readPaths(search->reply.get(), locked) < 0) {
      return {errSecInternalComponent, {}};
    }
    if (found.value.empty() && locked.empty()) return {errSecItemNotFound, {}};
    if (!locked.empty() && (unlockAll || found.value.empty())) {
      found.status = unlock(locked);
      if (!found.ok()) return found;
      found.value.insert(found.value.end(), locked.begin(), locked.end());
    }
    return found;
  }

  Outcome<SecureBytes> getSecret(const std::string& item) {
    OSStatus status = awaitSession();
    if (status != errSecSuccess) return {status, {}};
    PendingCall call = start(item, itemInterface, "GetSecret", [this](sd_bus_message* m) {
      return sd->sd_bus_message_append_basic(m, 'o', session_->path.c_str());
    });
    status = await(*call);
    if (status != errSecSuccess) return {status, {}};
    return readSecret(call->reply.get());
  }

  OSStatus setSecret(const std::string& item, const SecureBytes& secret) {
    const OSStatus status = awaitSession();
    if (status != errSecSuccess) return status;
    PendingCall call = start(item, itemInterface, "SetSecret",
                             [this, &secret](sd_bus_message* m) { return appendSecret(m, secret); });
    return await(*call);
  }

  OSStatus deleteItem(const std::string& item) {
    PendingCall call = start(item, itemInterface, "Delete", [](sd_bus_message*) { return 0; });
    const OSStatus status = await(*call);
    if (status != errSecSuccess) return status;
    const char* prompt = nullptr;
    if (sd->sd_bus_message_read_basic(call->reply.get(), 'o', &prompt) < 0) return errSecInternalComponent;
    return prompt == noObject ? errSecSuccess : runPrompt(prompt);
  }

  OSStatus createItem(const Request& request, const SecureBytes& secret) {
    startSession();  // shares the alias's round trip when an earlier call opened the way
    PendingCall alias = start(servicePath, serviceInterface, "ReadAlias", [](sd_bus_message* m) {
      return sd->sd_bus_message_append_basic(m, 's', "default");
    });
    OSStatus status = await(*alias);
    if (status != errSecSuccess) return status;
    const char* path = nullptr;
    if (sd->sd_bus_message_read_basic(alias->reply.get(), 'o', &path) < 0) return errSecInternalComponent;
    if (path == noObject) return errSecNoDefaultKeychain;
    const std::string collection = path;
    status = awaitSession();
    if (status != errSecSuccess) return status;
    status = createItemIn(collection, request, secret);
    if (status == errSecInteractionNotAllowed) {
      // The default collection is locked: unlock it, then try once more.
      status = unlock({collection});
      if (status == errSecSuccess) status = createItemIn(collection, request, secret);
    }
    return status;
  }

 private:
  struct Session {
    std::string path;
    std::optional<SecureBytes> key;  // empty for a plain session
  };

  // Sends a call without waiting for its reply.
  PendingCall start(std::string path, const char* interface, const char* member,
                    std::function<int(sd_bus_message*)> appendArguments) {
    auto call = std::make_unique<Call>();
    call->path = std::move(path);
    call->interface = interface;
    call->member = member;
    call->appendArguments = std::move(appendArguments);
    send(*call);
    return call;
  }

  void send(Call& call) {
    call.done = false;
    call.result = 0;
    call.reply.reset();
    call.error.clear();
    call.sentBeforeFirstReply = owner_.empty();
    ++call.attempts;
    // Calls go to the service's unique connection once it is known, so that
    // every call of a run reaches one and the same peer.
    const char* destination = owner_.empty() ? serviceName : owner_.c_str();
    sd_bus_message* raw = nullptr;
    int r = sd->sd_bus_message_new_method_call(bus_.get(), &raw, destination, call.path.c_str(),
                                               call.interface, call.member);
    Message message(raw);
    if (r >= 0) r = call.appendArguments(message.get());
    sd_bus_slot* slot = nullptr;
    if (r >= 0) r = sd->sd_bus_call_async(bus_.get(), &slot, message.get(), onReply, &call, 0);
    call.slot.reset(slot);
    if (r < 0) {
      call.result = r;
      call.done = true;
    }
  }

  static int onReply(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* call = static_cast<Call*>(data);
    call->done = true;
    if (const sd_bus_error* error = sd->sd_bus_message_get_error(reply); error != nullptr) {
      sd->sd_bus_error_copy(call->error.get(), error);
      call->result = -EIO;
    } else {
      call->reply.reset(sd->sd_bus_message_ref(reply));
    }
    return 0;
  }

  // Waits for the call's reply (the call's own timeout bounds the wait).
  OSStatus await(Call& call) {
    for (;;) {
      while (!call.done) {
        // sd_bus_process may run the call's callback (a timeout, say) and
        // still report that it did nothing: look at the call before waiting.
        int r = sd->sd_bus_process(bus_.get(), nullptr);
        if (r < 0) return translateError(r, nullptr);
        if (r > 0 || call.done) continue;
        r = sd->sd_bus_wait(bus_.get(), UINT64_MAX);
        if (r < 0) return translateError(r, nullptr);
      }
      // gnome-keyring registers a new client from a callback that may run
      // only after that client's first calls were dispatched; such a call
      // fails with UnknownMethod without having been carried out. Only calls
      // sent before the service's first reply, and only for that error, are
      // sent again.
      if (call.sentBeforeFirstReply && call.attempts < maximumFirstCallAttempts &&
          call.error.is("org.freedesktop.DBus.Error.UnknownMethod")) {
        send(call);
        continue;
      }
      break;
    }
    if (call.result < 0)
      return translateError(call.result, call.error.get(), call.interface == itemInterface);
    if (owner_.empty()) {
      const char* sender = sd->sd_bus_message_get_sender(call.reply.get());
      if (sender == nullptr) return errSecInternalComponent;
      owner_ = sender;
    }
    return errSecSuccess;
  }

  // Unlocks the objects, through a prompt where the service asks for one.
  OSStatus unlock(const ObjectPaths& paths) {
    PendingCall call = start(servicePath, serviceInterface, "Unlock",
                             [&paths](sd_bus_message* m) { return appendPaths(m, paths); });
    const OSStatus status = await(*call);
    if (status != errSecSuccess) return status;
    ObjectPaths unlocked;
    const char* prompt = nullptr;
    if (readPaths(call->reply.get(), unlocked) < 0 ||
        sd->sd_bus_message_read_basic(call->reply.get(), 'o', &prompt) < 0) {
      return errSecInternalComponent;
    }
    if (prompt != noObject) return runPrompt(prompt);
    return unlocked.size() == paths.size() ? errSecSuccess : errSecInteractionNotAllowed;
  }

  // The session's reply: encrypted, or plain only when the service does not
  // support the algorithm. A session whose shared value starts with a zero
  // byte is closed and another one opened with a new exponent, since
  // services disagree on the key such a value gives (see KeyAgreement).
  OSStatus awaitSession() {
    for (int attempt = 1; !session_; ++attempt) {
      startSession();
      if (!pendingSession_) return errSecInternalComponent;  // no random bytes, or no call answered yet
      PendingCall pending = std::move(pendingSession_);
      const OSStatus status = await(*pending);
      if (pending->error.is("org.freedesktop.DBus.Error.NotSupported")) return openPlainSession();
      if (status != errSecSuccess) return status;

      sd_bus_message* reply = pending->reply.get();
      const void* peerKey = nullptr;
      std::size_t peerKeySize = 0;
      const char* path = nullptr;
      int r = sd->sd_bus_message_enter_container(reply, 'v', "ay");
      if (r >= 0) r = sd->sd_bus_message_read_array(reply, 'y', &peerKey, &peerKeySize);
      if (r >= 0) r = sd->sd_bus_message_exit_container(reply);
      if (r >= 0) r = sd->sd_bus_message_read_basic(reply, 'o', &path);
      if (r < 0) return errSecInternalComponent;
      secret_service::KeyAgreement agreement =
          keyPair_->agree({static_cast<const std::uint8_t*>(peerKey), peerKeySize});
      keyPair_.reset();
      if (!agreement.key) return errSecInternalComponent;
      if (!agreement.sharedValueIsShort) {
        session_ = Session{path, std::move(agreement.key)};
      } else {
        closeSession(path);
        if (attempt == maximumSessionAttempts) return errSecInternalComponent;
      }
    }
    return errSecSuccess;
  }

  // Asks the service to drop a session this process will not use; nothing
  // waits for the answer.
  void closeSession(std::string path) {
    start(std::move(path), sessionInterface, "Close", [](sd_bus_message*) { return 0; });
  }

  OSStatus openPlainSession() {
    PendingCall call = start(servicePath, serviceInterface, "OpenSession", [](sd_bus_message* m) {
      return sd->sd_bus_message_append(m, "sv", plainAlgorithm, "s", "");
    });
    const OSStatus status = await(*call);
    if (status != errSecSuccess) return status;
    const char* path = nullptr;
    if (sd->sd_bus_message_skip(call->reply.get(), "v") < 0 ||
        sd->sd_bus_message_read_basic(call->reply.get(), 'o', &path) < 0) {
      return errSecInternalComponent;
    }
    session_ = Session{path, std::nullopt};
    return errSecSuccess;
  }

  OSStatus createItemIn(const std::string& collection, const Request& request, const SecureBytes& secret) {
    PendingCall call = start(collection, collectionInterface, "CreateItem", [&](sd_bus_message* m) {
      const std::string label = request.account + " (" + request.service + ")";
      int r = sd->sd_bus_message_open_container(m, 'a', "{sv}");
      if (r >= 0)
        r = sd->sd_bus_message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", label.c_str());
      if (r >= 0) r = sd->sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd->sd_bus_message_append_basic(m, 's', "org.freedesktop.Secret.Item.Attributes");
      if (r >= 0) r = sd->sd_bus_message_open_container(m, 'v', "a{ss}");
      if (r >= 0) r = appendAttributes(m, request.service, request.account, true);
      if (r >= 0) r = sd->sd_bus_message_close_container(m);
      if (r >= 0) r = sd->sd_bus_message_close_container(m);
      if (r >= 0) r = sd->sd_bus_message_close_container(m);
      if (r >= 0) r = appendSecret(m, secret);
      if (r >= 0) r = sd->sd_bus_message_append(m, "b", 1);
      return r;
    });
    const OSStatus status = await(*call);
    if (status != errSecSuccess) return status;
    const char* item = nullptr;
    const char* prompt = nullptr;
    if (sd->sd_bus_message_read(call->reply.get(), "oo", &item, &prompt) < 0) return errSecInternalComponent;
    return prompt == noObject ? errSecSuccess : runPrompt(prompt);
  }

  // The secret struct (session, parameters, value, content type). Under the
  // encrypted session the secret is encrypted straight into the message's
  // own buffer, so no other copy of it is made.
  int appendSecret(sd_bus_message* message, const SecureBytes& secret) {
    int r = sd->sd_bus_message_open_container(message, 'r', "oayays");
    if (r >= 0) r = sd->sd_bus_message_append_basic(message, 'o', session_->path.c_str());
    if (!session_->key) {
      if (r >= 0) r = sd->sd_bus_message_append_array(message, 'y', nullptr, 0);
      if (r >= 0) r = sd->sd_bus_message_append_array(message, 'y', secret.data(), secret.size());
    } else {
      // The ciphertext's space is the last thing appended before it is
      // filled: appending more could move the message's buffer.
      std::uint8_t iv[secret_service::aesBlockBytes];
      if (r >= 0 && !secret_service::fillRandom(iv)) r = -EIO;
      if (r >= 0) r = sd->sd_bus_message_append_array(message, 'y', iv, sizeof iv);
      void* ciphertext = nullptr;
      const std::size_t size = secret_service::encryptedSize(secret.size());
      if (r >= 0) r = sd->sd_bus_message_append_array_space(message, 'y', size, &ciphertext);
      if (r >= 0 && !secret_service::encryptSecret(*session_->key, secret, iv,
                                                   {static_cast<std::uint8_t*>(ciphertext), size})) {
        r = -EIO;
      }
    }
    if (r >= 0) r = sd->sd_bus_message_append_basic(message, 's', contentType);
    if (r >= 0) r = sd->sd_bus_message_close_container(message);
    return r;
  }

  Outcome<SecureBytes> readSecret(sd_bus_message* reply) {
    const char* sessionPath = nullptr;
    const void* parameters = nullptr;
    std::size_t parametersSize = 0;
    const void* value = nullptr;
    std::size_t valueSize = 0;
    const char* type = nullptr;
    int r = sd->sd_bus_message_enter_container(reply, 'r', "oayays");
    if (r >= 0) r = sd->sd_bus_message_read_basic(reply, 'o', &sessionPath);
    if (r >= 0) r = sd->sd_bus_message_read_array(reply, 'y', &parameters, &parametersSize);
    if (r >= 0) r = sd->sd_bus_message_read_array(reply, 'y', &value, &valueSize);
    if (r >= 0) r = sd->sd_bus_message_read_basic(reply, 's', &type);
    if (r < 0) return {errSecInternalComponent, {}};
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    Outcome<SecureBytes> secret;
    if (!session_->key) {
      secret.value.assign(bytes, bytes + valueSize);
      wipeInMessage(value, valueSize);
      return secret;
    }
    std::optional<SecureBytes> plain = secret_service::decryptSecret(
        *session_->key, {static_cast<const std::uint8_t*>(parameters), parametersSize}, {bytes, valueSize});
    if (!plain) return {errSecInternalComponent, {}};
    secret.value = std::move(*plain);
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
      if (sd->sd_bus_message_read_basic(signal, 'b', &dismissed) < 0) dismissed = 1;
      state->dismissed = dismissed != 0;
      state->completed = true;
      return 0;
    };
    const auto onOwnerChanged = [](sd_bus_message*, void* data, sd_bus_error*) -> int {
      static_cast<Wait*>(data)->serviceGone = true;
      return 0;
    };
    sd_bus_slot* completedSlot = nullptr;
    int r = sd->sd_bus_match_signal(bus_.get(), &completedSlot, owner_.c_str(), promptPath, promptInterface,
                                    "Completed", onCompleted, &wait);
    Slot completedMatch(completedSlot);
    if (r < 0) return translateError(r, nullptr);
    const std::string ownerRule =
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" +
        owner_ + "'";
    sd_bus_slot* ownerSlot = nullptr;
    r = sd->sd_bus_add_match(bus_.get(), &ownerSlot, ownerRule.c_str(), onOwnerChanged, &wait);
    Slot ownerMatch(ownerSlot);
    if (r < 0) return translateError(r, nullptr);

    PendingCall call = start(promptPath, promptInterface, "Prompt",
                             [](sd_bus_message* m) { return sd->sd_bus_message_append_basic(m, 's', ""); });
    const OSStatus status = await(*call);
    if (status != errSecSuccess) return status;

    const auto deadline = std::chrono::steady_clock::now() + promptTimeout;
    while (!wait.completed && !wait.serviceGone) {
      r = sd->sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return translateError(r, nullptr);
      if (r > 0 || wait.completed || wait.serviceGone) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return errSecInteractionNotAllowed;
      r = sd->sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count()));
      if (r < 0) return translateError(r, nullptr);
    }
    if (!wait.completed) return errSecInternalComponent;
    return wait.dismissed ? errSecInteractionNotAllowed : errSecSuccess;
  }

  Bus bus_;
  std::string owner_;
  std::optional<secret_service::DhKeyPair> keyPair_;
  PendingCall pendingSession_;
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
