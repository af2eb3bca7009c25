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
//                                          content type "application/octet-stream":
//                                          providers keep a "text/plain" secret as
//                                          text (KWallet cuts it at a NUL, KeePassXC
//                                          fills in "{...}" placeholders on the way
//                                          out), but keep other types byte for byte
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
// errSecInteractionNotAllowed, never errSecItemNotFound. Locked never looks
// absent: a search that finds nothing while a locked collection lists no
// items (KeePassXC shows nothing of a locked database) unlocks that
// collection and searches again. A service that asks before it hands out a
// secret answers IsLocked on the item; the item is unlocked and the call made
// once more. A person who dismissed one dialog of a run is not shown another.
// An item that another process removes between the search and its use counts
// as absent.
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
#include <chrono>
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
constexpr const char* contentType = "application/octet-stream";
constexpr const char* encryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* plainAlgorithm = "plain";
constexpr std::string_view noObject = "/";
// One session in 256 has a shared value with a leading zero byte and is
// replaced; eight in a row happen once in 2^64 sessions.
constexpr int maximumSessionAttempts = 8;
// A search that takes this long was held by the service while it showed a
// dialog (KeePassXC): machine work on one search takes milliseconds, and a
// person needs longer than this to read a dialog and close it.
constexpr std::chrono::milliseconds searchHeldForAPerson{500};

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
  personDeclined_ = false;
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

// The unlocked and the locked matches of one SearchItems.
struct SecretServiceClient::Matches {
  ObjectPaths unlocked;
  ObjectPaths locked;
  // The service held the search for longer than any machine work takes:
  // KeePassXC shows its own unlock dialog inside SearchItems.
  bool heldForAPerson = false;
};

Outcome<SecretServiceClient::Matches> SecretServiceClient::search(const Request& request) {
  const auto started = std::chrono::steady_clock::now();
  PendingCall call = connection_.start(
      servicePath, serviceInterface, "SearchItems",
      [&request](sd_bus_message* m) { return appendAttributes(m, request.service, request.account, false); });
  Outcome<Matches> found;
  found.status = connection_.await(*call);
  if (!found.ok()) return found;
  if (readPaths(call->reply.get(), found.value.unlocked) < 0 ||
      readPaths(call->reply.get(), found.value.locked) < 0) {
    return {errSecInternalComponent, {}};
  }
  found.value.heldForAPerson = std::chrono::steady_clock::now() - started >= searchHeldForAPerson;
  return found;
}

// The unlocked matches, after unlocking the locked ones where needed:
// always when unlockAll, otherwise only when no match is unlocked. Nothing
// found is errSecItemNotFound only when no locked collection may be hiding
// the item; otherwise those collections are unlocked and searched again.
Outcome<ObjectPaths> SecretServiceClient::findItems(const Request& request, bool unlockAll) {
  Outcome<Matches> found = search(request);
  if (!found.ok()) return {found.status, {}};
  if (found.value.unlocked.empty() && found.value.locked.empty()) {
    const Outcome<ObjectPaths> hiding = collectionsThatMayHideItems();
    if (!hiding.ok()) return hiding;
    if (hiding.value.empty()) return {errSecItemNotFound, {}};
    // A person who just closed the service's own dialog is not asked again.
    if (found.value.heldForAPerson) return {errSecInteractionNotAllowed, {}};
    const OSStatus status = unlock(hiding.value);
    if (status != errSecSuccess) return {status, {}};
    found = search(request);
    if (!found.ok()) return {found.status, {}};
    if (found.value.unlocked.empty() && found.value.locked.empty()) return {errSecItemNotFound, {}};
  }
  ObjectPaths& matches = found.value.unlocked;
  const ObjectPaths& locked = found.value.locked;
  if (!locked.empty() && (unlockAll || matches.empty())) {
    const OSStatus status = unlock(locked);
    if (status != errSecSuccess) return {status, {}};
    matches.insert(matches.end(), locked.begin(), locked.end());
  }
  return {errSecSuccess, std::move(matches)};
}

// The locked collections that show no items at all. gnome-keyring lists the
// items of a locked collection, so a search sees them; KeePassXC (and a
// closed KWallet wallet) lists none until it is unlocked. An empty locked
// collection looks the same as a hiding one, and is unlocked too.
Outcome<ObjectPaths> SecretServiceClient::collectionsThatMayHideItems() {
  const auto property = [this](std::string path, const char* interface, const char* name) {
    return connection_.start(
        std::move(path), propertiesInterface, "Get",
        [interface, name](sd_bus_message* m) { return sd->sd_bus_message_append(m, "ss", interface, name); });
  };
  PendingCall collectionsCall = property(servicePath, serviceInterface, "Collections");
  OSStatus status = connection_.await(*collectionsCall);
  if (status != errSecSuccess) return {status, {}};
  ObjectPaths collections;
  sd_bus_message* reply = collectionsCall->reply.get();
  if (sd->sd_bus_message_enter_container(reply, 'v', "ao") < 0 || readPaths(reply, collections) < 0) {
    return {errSecInternalComponent, {}};
  }
  // Both properties of every collection share one round trip.
  std::vector<std::pair<PendingCall, PendingCall>> calls;
  for (const std::string& collection : collections) {
    calls.emplace_back(property(collection, collectionInterface, "Locked"),
                       property(collection, collectionInterface, "Items"));
  }
  Outcome<ObjectPaths> hiding;
  for (std::size_t index = 0; index < collections.size(); ++index) {
    Call& lockedCall = *calls[index].first;
    Call& itemsCall = *calls[index].second;
    status = connection_.await(lockedCall);
    if (status != errSecSuccess) return {status, {}};
    int locked = 0;
    if (sd->sd_bus_message_read(lockedCall.reply.get(), "v", "b", &locked) < 0) {
      return {errSecInternalComponent, {}};
    }
    // A locked collection may refuse to list its items at all.
    ObjectPaths items;
    const bool listed = connection_.await(itemsCall) == errSecSuccess &&
                        sd->sd_bus_message_enter_container(itemsCall.reply.get(), 'v', "ao") >= 0 &&
                        readPaths(itemsCall.reply.get(), items) >= 0;
    if (locked != 0 && (!listed || items.empty())) hiding.value.push_back(collections[index]);
  }
  return hiding;
}

// A call on an item. A service that asks before it hands out an item's
// secret (KeePassXC's access confirmation) answers IsLocked; the item is
// then unlocked, which shows the service's dialog, and the call made once
// more.
OSStatus SecretServiceClient::callOnItem(const std::string& item, const char* member,
                                         const std::function<int(sd_bus_message*)>& appendArguments,
                                         PendingCall& call) {
  call = connection_.start(item, itemInterface, member, appendArguments);
  OSStatus status = connection_.await(*call);
  if (status == errSecSuccess || !call->error.is("org.freedesktop.Secret.Error.IsLocked")) return status;
  status = unlock({item});
  if (status != errSecSuccess) return status;
  call = connection_.start(item, itemInterface, member, appendArguments);
  return connection_.await(*call);
}

Outcome<SecureBytes> SecretServiceClient::getSecret(const std::string& item) {
  OSStatus status = awaitSession();
  if (status != errSecSuccess) return {status, {}};
  PendingCall call;
  status = callOnItem(
      item, "GetSecret",
      [this](sd_bus_message* m) { return sd->sd_bus_message_append_basic(m, 'o', session_->path.c_str()); },
      call);
  if (status != errSecSuccess) return {status, {}};
  return readSecret(call->reply.get());
}

OSStatus SecretServiceClient::setSecret(const std::string& item, const SecureBytes& secret) {
  const OSStatus status = awaitSession();
  if (status != errSecSuccess) return status;
  PendingCall call;
  return callOnItem(
      item, "SetSecret", [this, &secret](sd_bus_message* m) { return appendSecret(m, secret); }, call);
}

OSStatus SecretServiceClient::deleteItem(const std::string& item) {
  PendingCall call;
  const OSStatus status = callOnItem(
      item, "Delete", [](sd_bus_message*) { return 0; }, call);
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

// Unlocks the objects, through a prompt where the service asks for one. A
// person who declined one dialog of this run is not shown another.
OSStatus SecretServiceClient::unlock(const ObjectPaths& paths) {
  if (personDeclined_) return errSecInteractionNotAllowed;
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
// A session whose shared value starts with a zero byte is closed and another
// one opened with a new exponent, since services disagree on the key such a
// value gives (see KeyAgreement).
OSStatus SecretServiceClient::awaitSession() {
  for (int attempt = 1; !session_; ++attempt) {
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
    KeyAgreement agreement = keyPair_->agree({static_cast<const std::uint8_t*>(peerKey), peerKeySize});
    keyPair_.reset();
    if (!agreement.key) return errSecInternalComponent;
    if (!agreement.sharedValueIsShort) {
      session_ = Session{path, std::move(agreement.key)};
    } else {
      // Nothing waits for the answer to this.
      connection_.start(path, sessionInterface, "Close", [](sd_bus_message*) { return 0; });
      if (attempt == maximumSessionAttempts) return errSecInternalComponent;
    }
  }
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
  if (personDeclined_) return errSecInteractionNotAllowed;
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
  if (wait.dismissed) personDeclined_ = true;
  if (resultPath != nullptr) *resultPath = wait.resultPath;
  return wait.dismissed ? errSecInteractionNotAllowed : errSecSuccess;
}

}  // namespace zorbel::secret_service
