// The Secret Service client (GNOME Keyring, KWallet, KeePassXC): search,
// unlock and prompts, and the calls on items (GetSecret, SetSecret, Delete,
// CreateItem, ReadAlias). Secrets cross the bus in the TransferSession
// (transfer_session.h), changes take turns through the WriteLock
// (write_lock.h) and are kept on disk through WriteThrough
// (write_through.h); every call travels through the BusConnection
// (bus_connection.h).
//
// How an item maps onto the Secret Service:
//
//   kSecClass = kSecClassGenericPassword   the only class there is; every item
//                                          created carries the lookup attribute
//                                          "xdg:schema" = "local.zorbel.GenericPassword"
//   kSecAttrService                        lookup attribute "service"
//   kSecAttrAccount                        lookup attribute "account"
//   kSecValueData                          the item's secret, the bytes unchanged;
//                                          content type "text/plain" where every
//                                          provider keeps such text byte for byte
//                                          (well-formed UTF-8 with no control
//                                          character and no "{"), so that people see
//                                          and can edit it as a password (KeePassXC's
//                                          Password field, KWallet's "Passwords");
//                                          else "application/octet-stream", which
//                                          they keep as bytes (KWallet cuts text at a
//                                          NUL, KeePassXC fills in "{...}"
//                                          placeholders on the way out and drops
//                                          control characters from its file)
//   (label)                                "<account> (<service>)", for people
//                                          browsing the keyring
//   kSecAttrAccessible =                   nothing stored: Secret Service items
//     AfterFirstUnlockThisDeviceOnly       live in collections that are unlocked
//                                          at login and are never synced off the
//                                          machine, which is that class already
//   kSecMatchLimitOne                      one match: the first one that carries
//                                          the "xdg:schema" above, else the first
//                                          one listed
//   kSecReturnAttributes                   answered from the search alone: an item
//                                          listed, even locked, exists; nothing is
//                                          unlocked and no secret read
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
// as absent, and so does an item whose secret comes back empty: the programs
// never store an empty secret, and kwalletd hands one out for an item that
// was deleted a moment ago, or whose wallet it lost in a crash.
//
// Changes (SetSecret, CreateItem, Delete) take turns across the user's
// processes (write_lock.h), and a change is on disk before it is reported
// (write_through.h).
//
// A new item goes into the collection behind the "default" alias, created
// with replace set. It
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

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>

#include "../utf8.h"

namespace zorbel::secret_service {
namespace {

constexpr const char* schemaAttribute = "xdg:schema";
constexpr const char* schemaName = "local.zorbel.GenericPassword";
constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
constexpr std::string_view noObject = "/";
// A search that takes this long was held by the service while it showed a
// dialog (KeePassXC): machine work on one search takes milliseconds, and a
// person needs longer than this to read a dialog and close it.
constexpr std::chrono::milliseconds searchHeldForAPerson{500};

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

int appendAttributes(sd_bus_message* message, const Request& request, bool withSchema) {
  if (withSchema) {
    return sd->sd_bus_message_append(message, "a{ss}", 3, schemaAttribute, schemaName, serviceAttribute,
                                     request.service.c_str(), accountAttribute, request.account.c_str());
  }
  return sd->sd_bus_message_append(message, "a{ss}", 2, serviceAttribute, request.service.c_str(),
                                   accountAttribute, request.account.c_str());
}

}  // namespace

OSStatus SecretServiceClient::connect() { return connection_.connect(); }

void SecretServiceClient::disconnect() {
  session_.reset();
  writeLock_.reset();
  writeThrough_.reset();
  personDeclined_ = false;
  connection_.disconnect();
}

void SecretServiceClient::beginChange() {
  writeLock_.request();
  writeThrough_.prepare();
}

// The unlocked and the locked matches of one SearchItems.
struct SecretServiceClient::Matches {
  ObjectPaths unlocked;
  ObjectPaths locked;
  // The service held the search for longer than any machine work takes:
  // KeePassXC shows its own unlock dialog inside SearchItems.
  bool heldForAPerson = false;
  bool empty() const noexcept { return unlocked.empty() && locked.empty(); }
};

// A search. A change that is waiting for its turn searches once the turn
// has come: what another process did meanwhile counts.
Outcome<SecretServiceClient::Matches> SecretServiceClient::search(const Request& request, bool withSchema) {
  auto started = std::chrono::steady_clock::now();
  const auto searchItems = [this, &request, withSchema] {
    return connection_.start(
        servicePath, serviceInterface, "SearchItems",
        [&request, withSchema](sd_bus_message* m) { return appendAttributes(m, request, withSchema); });
  };
  PendingCall call = searchItems();
  Outcome<Matches> found;
  if (writeLock_.requested() && !writeLock_.held()) {
    bool waited = false;
    found.status = writeLock_.await(&waited);
    if (!found.ok()) return found;
    if (waited) {
      started = std::chrono::steady_clock::now();
      call = searchItems();
    }
  }
  found.status = connection_.await(*call);
  if (!found.ok()) return found;
  if (readPaths(call->reply.get(), found.value.unlocked) < 0 ||
      readPaths(call->reply.get(), found.value.locked) < 0) {
    return {errSecInternalComponent, {}};
  }
  found.value.heldForAPerson = std::chrono::steady_clock::now() - started >= searchHeldForAPerson;
  return found;
}

// The matches, or errSecItemNotFound when there is none, searched again once
// a locked collection that may hide the item is unlocked.
Outcome<SecretServiceClient::Matches> SecretServiceClient::searchEverywhere(const Request& request) {
  Outcome<Matches> found = search(request, false);
  if (!found.ok() || !found.value.empty()) return found;
  const Outcome<ObjectPaths> hiding = collectionsThatMayHideItems();
  if (!hiding.ok()) return {hiding.status, {}};
  if (hiding.value.empty()) return {errSecItemNotFound, {}};
  // A person who just closed the service's own dialog is not asked again.
  if (found.value.heldForAPerson) return {errSecInteractionNotAllowed, {}};
  const OSStatus status = unlock(hiding.value);
  if (status != errSecSuccess) return {status, {}};
  found = search(request, false);
  if (found.ok() && found.value.empty()) return {errSecItemNotFound, {}};
  return found;
}

OSStatus SecretServiceClient::isListed(const Request& request) { return searchEverywhere(request).status; }

Outcome<ObjectPaths> SecretServiceClient::findItems(const Request& request, bool unlockAll) {
  Outcome<Matches> found = searchEverywhere(request);
  if (!found.ok()) return {found.status, {}};
  ObjectPaths& matches = found.value.unlocked;
  const ObjectPaths& locked = found.value.locked;
  if (!locked.empty() && (unlockAll || matches.empty())) {
    const OSStatus status = unlock(locked);
    if (status != errSecSuccess) return {status, {}};
    matches.insert(matches.end(), locked.begin(), locked.end());
  }
  return {errSecSuccess, std::move(matches)};
}

// Several items match only when another client stored one with the same
// attributes: the items these functions created (they carry the schema)
// come first. One more search, made only then.
OSStatus SecretServiceClient::ownItemsFirst(const Request& request, ObjectPaths& items) {
  if (items.size() < 2) return errSecSuccess;
  const Outcome<Matches> own = search(request, true);
  if (!own.ok()) return own.status;
  std::unordered_set<std::string_view> ownPaths(own.value.unlocked.begin(), own.value.unlocked.end());
  ownPaths.insert(own.value.locked.begin(), own.value.locked.end());
  const auto isOwn = [&ownPaths](const std::string& item) { return ownPaths.contains(item); };
  std::stable_partition(items.begin(), items.end(), isOwn);
  return errSecSuccess;
}

// The locked collections that show no items at all. gnome-keyring lists the
// items of a locked collection, so a search sees them; KeePassXC (and a
// closed KWallet wallet) lists none until it is unlocked. An empty locked
// collection looks the same as a hiding one, and is unlocked too. Only a
// locked collection can hide items, so only locked ones are asked for their
// items: in an unlocked keyring this costs two small round trips, whatever
// the number of items it holds.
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
  // Every collection's Locked in one round trip...
  std::vector<PendingCall> lockedCalls;
  for (const std::string& collection : collections) {
    lockedCalls.push_back(property(collection, collectionInterface, "Locked"));
  }
  ObjectPaths locked;
  for (std::size_t index = 0; index < collections.size(); ++index) {
    Call& call = *lockedCalls[index];
    status = connection_.await(call);
    if (status != errSecSuccess) return {status, {}};
    int isLocked = 0;
    if (sd->sd_bus_message_read(call.reply.get(), "v", "b", &isLocked) < 0)
      return {errSecInternalComponent, {}};
    if (isLocked != 0) locked.push_back(collections[index]);
  }
  // ...then the Items of the locked ones in another.
  std::vector<PendingCall> itemsCalls;
  for (const std::string& collection : locked)
    itemsCalls.push_back(property(collection, collectionInterface, "Items"));
  Outcome<ObjectPaths> hiding;
  for (std::size_t index = 0; index < locked.size(); ++index) {
    Call& call = *itemsCalls[index];
    // A locked collection may refuse to list its items at all.
    ObjectPaths items;
    const bool listed = connection_.await(call) == errSecSuccess &&
                        sd->sd_bus_message_enter_container(call.reply.get(), 'v', "ao") >= 0 &&
                        readPaths(call.reply.get(), items) >= 0;
    if (!listed || items.empty()) hiding.value.push_back(locked[index]);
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
  OSStatus status = session_.await();
  if (status != errSecSuccess) return {status, {}};
  PendingCall call;
  status = callOnItem(
      item, "GetSecret",
      [this](sd_bus_message* m) { return sd->sd_bus_message_append_basic(m, 'o', session_.path().c_str()); },
      call);
  if (status != errSecSuccess) return {status, {}};
  return session_.readSecret(call->reply.get());
}

OSStatus SecretServiceClient::setSecret(const std::string& item, const SecureBytes& secret) {
  writeThrough_.expect(item);
  const OSStatus status = session_.await();
  if (status != errSecSuccess) return status;
  PendingCall call;
  return callOnItem(
      item, "SetSecret",
      [this, &secret](sd_bus_message* m) { return session_.appendSecret(m, secret, contentTypeFor(secret)); },
      call);
}

OSStatus SecretServiceClient::deleteItem(const std::string& item) {
  writeThrough_.expect(item);
  PendingCall call;
  const OSStatus status = callOnItem(
      item, "Delete", [](sd_bus_message*) { return 0; }, call);
  if (status != errSecSuccess) return status;
  const char* prompt = nullptr;
  if (sd->sd_bus_message_read_basic(call->reply.get(), 'o', &prompt) < 0) return errSecInternalComponent;
  return prompt == noObject ? errSecSuccess : runPrompt(prompt);
}

Outcome<std::string> SecretServiceClient::createItem(const Request& request, const SecureBytes& secret) {
  if (writeLock_.requested()) {
    const OSStatus turn = writeLock_.await();
    if (turn != errSecSuccess) return {turn, {}};
  }
  session_.start();  // shares the alias's round trip when an earlier call opened the way
  PendingCall alias = connection_.start(servicePath, serviceInterface, "ReadAlias", [](sd_bus_message* m) {
    return sd->sd_bus_message_append_basic(m, 's', "default");
  });
  OSStatus status = connection_.await(*alias);
  if (status != errSecSuccess) return {status, {}};
  const char* path = nullptr;
  if (sd->sd_bus_message_read_basic(alias->reply.get(), 'o', &path) < 0) return {errSecInternalComponent, {}};
  if (path == noObject) return {errSecNoDefaultKeychain, {}};
  Outcome<std::string> created{errSecSuccess, path};
  writeThrough_.expect(created.value);
  status = session_.await();
  if (status != errSecSuccess) return {status, {}};
  status = createItemIn(created.value, request, secret);
  if (status == errSecInteractionNotAllowed) {
    // The default collection is locked: unlock it, then try once more.
    status = unlock({created.value});
    if (status == errSecSuccess) status = createItemIn(created.value, request, secret);
  }
  created.status = status;
  return created;
}

void SecretServiceClient::keepChange(const std::string& changedObject) { writeThrough_.flush(changedObject); }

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
    if (r >= 0) r = appendAttributes(m, request, true);
    if (r >= 0) r = sd->sd_bus_message_close_container(m);
    if (r >= 0) r = sd->sd_bus_message_close_container(m);
    if (r >= 0) r = sd->sd_bus_message_close_container(m);
    if (r >= 0) r = session_.appendSecret(m, secret, contentTypeFor(secret));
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
