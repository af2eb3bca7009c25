// The Secret Service client (GNOME Keyring, KWallet, KeePassXC): the
// transfer session (OpenSession, encrypted or plain, and the secret structs
// it carries), search, unlock and prompts, and the calls on items
// (GetSecret, SetSecret, Delete, CreateItem, ReadAlias). The calls travel
// through the BusConnection (bus_connection.h).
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
// with replace set, so that two processes saving at once leave one item. It
// is saved only once the service names it: CreateItem answering "/" for
// both item and prompt, or a prompt completing with "/" or no path, saved
// nothing (errSecInternalComponent).
//
// Secrets travel encrypted ("dh-ietf1024-sha256-aes128-cbc-pkcs7"); "plain"
// is used only when the service answers that it does not support that
// algorithm. The session is opened only when a secret is about to move. A
// secret that comes back naming another session than this run's is refused
// (errSecInternalComponent), never decrypted or passed on.
//
// libsystemd is loaded when the first call connects, so that runs which never
// reach the bus (a refused command line or key) do not pay for loading it.
// How long a run may wait (bus_connection.h): 5 s without a sign of life
// from the bus or the service (a reply, or an answer to the Ping sent once a
// second while a call waits) fails the run with errSecInternalComponent,
// connecting included; a prompt, or a call the service holds while it still
// answers pings (a person at its dialog), may take up to 300 s of the run;
// all the rest of a run, at most 30 s. Bus errors become statuses in one
// place, translateError (bus_errors.h).

#include "secret_service_client.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace zorbel::secret_service {
namespace {

constexpr const char* schemaAttribute = "xdg:schema";
constexpr const char* schemaName = "local.zorbel.GenericPassword";
constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
constexpr const char* contentType = "text/plain";
constexpr const char* encryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* plainAlgorithm = "plain";
constexpr std::string_view noObject = "/";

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
}  // namespace

OSStatus SecretServiceClient::connect() { return connection_.connect(); }

void SecretServiceClient::disconnect() {
  session_.reset();
  pendingSession_.reset();
  keyPair_.reset();
  connection_.disconnect();
}

// Starts opening the transfer session, unless one is open or on its way.
// Its reply is awaited by the first call that needs it. gnome-keyring
// aborts when a session is opened by a client it has not yet registered,
// which it does only around that client's first call; so the session is
// never asked for before the service has answered a call of this
// connection.
void SecretServiceClient::startSession() {
  if (session_ || pendingSession_ || connection_.owner().empty()) return;
  keyPair_ = DhKeyPair::generate();
  if (!keyPair_) return;  // reported when the session is awaited
  const SecureBytes publicKey = keyPair_->publicKey();
  pendingSession_ =
      connection_.start(servicePath, serviceInterface, "OpenSession", [publicKey](sd_bus_message* m) {
        int r = sd->sd_bus_message_append_basic(m, 's', encryptedAlgorithm);
        if (r >= 0) r = sd->sd_bus_message_open_container(m, 'v', "ay");
        if (r >= 0) r = sd->sd_bus_message_append_array(m, 'y', publicKey.data(), publicKey.size());
        if (r >= 0) r = sd->sd_bus_message_close_container(m);
        return r;
      });
}

// The unlocked matches, after unlocking the locked ones where needed:
// always when unlockAll, otherwise only when no match is unlocked.
Outcome<ObjectPaths> SecretServiceClient::findItems(const Request& request, bool unlockAll) {
  PendingCall search = connection_.start(
      servicePath, serviceInterface, "SearchItems",
      [&request](sd_bus_message* m) { return appendAttributes(m, request.service, request.account, false); });
  Outcome<ObjectPaths> found;
  found.status = connection_.await(*search);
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

Outcome<SecureBytes> SecretServiceClient::getSecret(const std::string& item) {
  OSStatus status = awaitSession();
  if (status != errSecSuccess) return {status, {}};
  PendingCall call = connection_.start(item, itemInterface, "GetSecret", [this](sd_bus_message* m) {
    return sd->sd_bus_message_append_basic(m, 'o', session_->path.c_str());
  });
  status = connection_.await(*call);
  if (status != errSecSuccess) return {status, {}};
  return readSecret(call->reply.get());
}

OSStatus SecretServiceClient::setSecret(const std::string& item, const SecureBytes& secret) {
  const OSStatus status = awaitSession();
  if (status != errSecSuccess) return status;
  PendingCall call = connection_.start(item, itemInterface, "SetSecret", [this, &secret](sd_bus_message* m) {
    return appendSecret(m, secret);
  });
  return connection_.await(*call);
}

OSStatus SecretServiceClient::deleteItem(const std::string& item) {
  PendingCall call = connection_.start(item, itemInterface, "Delete", [](sd_bus_message*) { return 0; });
  const OSStatus status = connection_.await(*call);
  if (status != errSecSuccess) return status;
  const char* prompt = nullptr;
  if (sd->sd_bus_message_read_basic(call->reply.get(), 'o', &prompt) < 0) return errSecInternalComponent;
  return prompt == noObject ? errSecSuccess : runPrompt(prompt);
}

OSStatus SecretServiceClient::createItem(const Request& request, const SecureBytes& secret) {
  startSession();  // shares the alias's round trip when an earlier call opened the way
  PendingCall alias = connection_.start(servicePath, serviceInterface, "ReadAlias", [](sd_bus_message* m) {
    return sd->sd_bus_message_append_basic(m, 's', "default");
  });
  OSStatus status = connection_.await(*alias);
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

// Unlocks the objects, through a prompt where the service asks for one.
OSStatus SecretServiceClient::unlock(const ObjectPaths& paths) {
  PendingCall call = connection_.start(servicePath, serviceInterface, "Unlock",
                                       [&paths](sd_bus_message* m) { return appendPaths(m, paths); });
  const OSStatus status = connection_.await(*call);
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
// support the algorithm.
OSStatus SecretServiceClient::awaitSession() {
  if (session_) return errSecSuccess;
  startSession();
  if (!pendingSession_) return errSecInternalComponent;  // no random bytes, or no call answered yet
  PendingCall pending = std::move(pendingSession_);
  const OSStatus status = connection_.await(*pending);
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
  std::optional<SecureBytes> key =
      keyPair_->deriveSessionKey({static_cast<const std::uint8_t*>(peerKey), peerKeySize});
  keyPair_.reset();
  if (!key) return errSecInternalComponent;
  session_ = Session{path, std::move(key)};
  return errSecSuccess;
}

OSStatus SecretServiceClient::openPlainSession() {
  PendingCall call = connection_.start(servicePath, serviceInterface, "OpenSession", [](sd_bus_message* m) {
    return sd->sd_bus_message_append(m, "sv", plainAlgorithm, "s", "");
  });
  const OSStatus status = connection_.await(*call);
  if (status != errSecSuccess) return status;
  const char* path = nullptr;
  if (sd->sd_bus_message_skip(call->reply.get(), "v") < 0 ||
      sd->sd_bus_message_read_basic(call->reply.get(), 'o', &path) < 0) {
    return errSecInternalComponent;
  }
  session_ = Session{path, std::nullopt};
  return errSecSuccess;
}

OSStatus SecretServiceClient::createItemIn(const std::string& collection, const Request& request,
                                           const SecureBytes& secret) {
  PendingCall call = connection_.start(collection, collectionInterface, "CreateItem", [&](sd_bus_message* m) {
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
  const OSStatus status = connection_.await(*call);
  if (status != errSecSuccess) return status;
  const char* item = nullptr;
  const char* prompt = nullptr;
  if (sd->sd_bus_message_read(call->reply.get(), "oo", &item, &prompt) < 0) return errSecInternalComponent;
  // The item exists only once the service names it: "/" for both, or a
  // prompt that completes without an item's path, saved nothing.
  std::string created = item;
  if (prompt != noObject) {
    const OSStatus prompted = runPrompt(prompt, &created);
    if (prompted != errSecSuccess) return prompted;
  }
  return created.empty() || created == noObject ? errSecInternalComponent : errSecSuccess;
}

// The secret struct (session, parameters, value, content type). Under the
// encrypted session the secret is encrypted straight into the message's
// own buffer, so no other copy of it is made.
int SecretServiceClient::appendSecret(sd_bus_message* message, const SecureBytes& secret) {
  int r = sd->sd_bus_message_open_container(message, 'r', "oayays");
  if (r >= 0) r = sd->sd_bus_message_append_basic(message, 'o', session_->path.c_str());
  if (!session_->key) {
    if (r >= 0) r = sd->sd_bus_message_append_array(message, 'y', nullptr, 0);
    if (r >= 0) r = sd->sd_bus_message_append_array(message, 'y', secret.data(), secret.size());
  } else {
    // The ciphertext's space is the last thing appended before it is
    // filled: appending more could move the message's buffer.
    std::uint8_t iv[aesBlockBytes];
    if (r >= 0 && !fillRandom(iv)) r = -EIO;
    if (r >= 0) r = sd->sd_bus_message_append_array(message, 'y', iv, sizeof iv);
    void* ciphertext = nullptr;
    const std::size_t size = encryptedSize(secret.size());
    if (r >= 0) r = sd->sd_bus_message_append_array_space(message, 'y', size, &ciphertext);
    if (r >= 0 &&
        !encryptSecret(*session_->key, secret, iv, {static_cast<std::uint8_t*>(ciphertext), size})) {
      r = -EIO;
    }
  }
  if (r >= 0) r = sd->sd_bus_message_append_basic(message, 's', contentType);
  if (r >= 0) r = sd->sd_bus_message_close_container(message);
  return r;
}

Outcome<SecureBytes> SecretServiceClient::readSecret(sd_bus_message* reply) {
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
  // A secret for another session is not ours to decrypt or to pass on.
  if (session_->path != sessionPath) {
    wipeInMessage(value, valueSize);
    return {errSecInternalComponent, {}};
  }
  const auto* bytes = static_cast<const std::uint8_t*>(value);
  Outcome<SecureBytes> secret;
  if (!session_->key) {
    secret.value.assign(bytes, bytes + valueSize);
    wipeInMessage(value, valueSize);
    return secret;
  }
  std::optional<SecureBytes> plain = decryptSecret(
      *session_->key, {static_cast<const std::uint8_t*>(parameters), parametersSize}, {bytes, valueSize});
  if (!plain) return {errSecInternalComponent, {}};
  secret.value = std::move(*plain);
  return secret;
}

// Shows a prompt and waits for its Completed signal from the service, or
// for the service to leave the bus.
OSStatus SecretServiceClient::runPrompt(const char* promptPath, std::string* resultPath) {
  struct Wait {
    bool completed = false;
    bool dismissed = true;
    bool serviceGone = false;
    std::string resultPath;  // the result, when it is an object path
  } wait;
  const auto onCompleted = [](sd_bus_message* signal, void* data, sd_bus_error*) -> int {
    auto* state = static_cast<Wait*>(data);
    int dismissed = 1;
    if (sd->sd_bus_message_read_basic(signal, 'b', &dismissed) < 0) dismissed = 1;
    state->dismissed = dismissed != 0;
    state->completed = true;
    const char* path = nullptr;
    if (sd->sd_bus_message_enter_container(signal, 'v', "o") > 0 &&
        sd->sd_bus_message_read_basic(signal, 'o', &path) > 0) {
      state->resultPath = path;
    }
    return 0;
  };
  const auto onOwnerChanged = [](sd_bus_message*, void* data, sd_bus_error*) -> int {
    static_cast<Wait*>(data)->serviceGone = true;
    return 0;
  };
  sd_bus_slot* completedSlot = nullptr;
  int r = sd->sd_bus_match_signal(connection_.bus(), &completedSlot, connection_.owner().c_str(), promptPath,
                                  promptInterface, "Completed", onCompleted, &wait);
  Slot completedMatch(completedSlot);
  if (r < 0) return translateError(r, nullptr);
  const std::string ownerRule =
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='" +
      connection_.owner() + "'";
  sd_bus_slot* ownerSlot = nullptr;
  r = sd->sd_bus_add_match(connection_.bus(), &ownerSlot, ownerRule.c_str(), onOwnerChanged, &wait);
  Slot ownerMatch(ownerSlot);
  if (r < 0) return translateError(r, nullptr);

  PendingCall call = connection_.start(promptPath, promptInterface, "Prompt", [](sd_bus_message* m) {
    return sd->sd_bus_message_append_basic(m, 's', "");
  });
  const OSStatus status = connection_.await(*call);
  if (status != errSecSuccess) return status;

  const OSStatus waited = connection_.awaitPerson([&wait] { return wait.completed || wait.serviceGone; });
  if (waited != errSecSuccess) return waited;
  if (!wait.completed) return errSecInternalComponent;
  if (resultPath != nullptr) *resultPath = wait.resultPath;
  return wait.dismissed ? errSecInteractionNotAllowed : errSecSuccess;
}

}  // namespace zorbel::secret_service
