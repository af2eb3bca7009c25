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
//   kSecAttrAccount                        lookup attribute "account", and again
//                                          as "username" (what Python's keyring
//                                          library looks an account up by) and
//                                          "UserName" (KeePassXC's Username field)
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
//   (label)                                what the secret is, which product keeps
//                                          it and the account, for people browsing
//                                          the keyring: "Zorbel API key: openai"
//                                          (item_mapping.h)
//   kSecAttrAccessible =                   nothing stored: Secret Service items
//     AfterFirstUnlockThisDeviceOnly       live in collections that are unlocked
//                                          at login and are never synced off the
//                                          machine, which is that class already
//   kSecMatchLimitOne                      one match: the first one that carries
//                                          the "xdg:schema" above, locked or not,
//                                          else the first one listed
//   kSecReturnAttributes                   answered from the search alone: an item
//                                          listed, even locked, exists; nothing is
//                                          unlocked and no secret read
//
// An item is selected by its "service" and "account" attributes alone, in
// every collection, so that items saved by earlier versions, which lack
// "username" and "UserName", are found too; a save gives an item of ours
// those and the label (Properties.Set of the item's Attributes, then its
// Label where it differs: kwalletd renames a wallet entry set to the label
// it has already), and leaves another client's item its own. Providers
// differ on Attributes: gnome-keyring and kwalletd replace them all,
// KeePassXC adds them to the entry's own (Title, UserName, ...), so the
// whole set is sent. Whether an item needs them is read from its Attributes,
// asked for alongside the session's opening: a save of an item named already
// costs no round trip more. A lookup, update or delete that finds matching items in a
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

#include <chrono>
#include <string>
#include <string_view>

#include "../utf8.h"
#include "item_mapping.h"

namespace zorbel::secret_service {
namespace {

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

int appendAttributes(sd_bus_message* message, const Attributes& attributes) {
  int r = sd->sd_bus_message_open_container(message, 'a', "{ss}");
  for (const auto& [name, value] : attributes) {
    if (r >= 0) r = sd->sd_bus_message_append(message, "{ss}", name.c_str(), value.c_str());
  }
  if (r >= 0) r = sd->sd_bus_message_close_container(message);
  return r;
}

int readAttributes(sd_bus_message* message, Attributes& attributes) {
  int r = sd->sd_bus_message_enter_container(message, 'a', "{ss}");
  if (r < 0) return r;
  const char* name = nullptr;
  const char* value = nullptr;
  while ((r = sd->sd_bus_message_read(message, "{ss}", &name, &value)) > 0)
    attributes.emplace_back(name, value);
  if (r < 0) return r;
  return sd->sd_bus_message_exit_container(message);
}

Attributes searchedAttributes(const Request& request, bool withSchema) {
  return withSchema ? ownLookupAttributes(request.service, request.account)
                    : lookupAttributes(request.service, request.account);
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
    return connection_.start(servicePath, serviceInterface, "SearchItems",
                             [attributes = searchedAttributes(request, withSchema)](sd_bus_message* m) {
                               return appendAttributes(m, attributes);
                             });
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

Outcome<ObjectPaths> SecretServiceClient::findItems(const Request& request) {
  Outcome<Matches> found = searchEverywhere(request);
  if (!found.ok()) return {found.status, {}};
  ObjectPaths& matches = found.value.unlocked;
  const ObjectPaths& locked = found.value.locked;
  if (!locked.empty()) {
    const OSStatus status = unlock(locked);
    if (status != errSecSuccess) return {status, {}};
    matches.insert(matches.end(), locked.begin(), locked.end());
  }
  return {errSecSuccess, std::move(matches)};
}

// Several items match only when another client stored one with the same
// service and account: then the items these functions created (they carry
// the schema) are searched for, one more search made only then, and they
// alone are read, even when another client's item is unlocked and ours is
// not. A person who refuses to unlock ours gets no other client's secret.
Outcome<std::string> SecretServiceClient::findItemToRead(const Request& request) {
  Outcome<Matches> found = searchEverywhere(request);
  if (!found.ok()) return {found.status, {}};
  Matches& matches = found.value;
  if (matches.unlocked.size() + matches.locked.size() > 1) {
    Outcome<Matches> own = search(request, true);
    if (!own.ok()) return {own.status, {}};
    if (!own.value.empty()) matches = std::move(own.value);
  }
  if (!matches.unlocked.empty()) return {errSecSuccess, matches.unlocked.front()};
  const OSStatus status = unlock(matches.locked);
  if (status != errSecSuccess) return {status, {}};
  return {errSecSuccess, matches.locked.front()};
}

std::vector<PendingCall> SecretServiceClient::askAttributes(const ObjectPaths& items) {
  session_.start();
  std::vector<PendingCall> calls;
  for (const std::string& item : items) {
    calls.push_back(connection_.start(item, propertiesInterface, "Get", [](sd_bus_message* m) {
      return sd->sd_bus_message_append(m, "ss", itemInterface, "Attributes");
    }));
  }
  return calls;
}

void SecretServiceClient::giveCurrentNames(const Request& request, const std::string& item,
                                           Call& attributes) {
  Attributes current;
  if (connection_.await(attributes) != errSecSuccess ||
      sd->sd_bus_message_enter_container(attributes.reply.get(), 'v', "a{ss}") < 0 ||
      readAttributes(attributes.reply.get(), current) < 0 || !needsCurrentNames(current, request.account)) {
    return;
  }
  const auto setProperty = [this, &item](const char* name, const char* type,
                                         std::function<int(sd_bus_message*)> appendValue) {
    return connection_.start(item, propertiesInterface, "Set", [name, type, appendValue](sd_bus_message* m) {
      int r = sd->sd_bus_message_append(m, "ss", itemInterface, name);
      if (r >= 0) r = sd->sd_bus_message_open_container(m, 'v', type);
      if (r >= 0) r = appendValue(m);
      if (r >= 0) r = sd->sd_bus_message_close_container(m);
      return r;
    });
  };
  // The attributes, and the label as it is now, in one round trip.
  PendingCall setAttributes = setProperty("Attributes", "a{ss}",
                                          [stored = storedAttributes(request.service, request.account)](
                                              sd_bus_message* m) { return appendAttributes(m, stored); });
  PendingCall getLabel = connection_.start(item, propertiesInterface, "Get", [](sd_bus_message* m) {
    return sd->sd_bus_message_append(m, "ss", itemInterface, "Label");
  });
  const std::string label = itemLabel(request.service, request.account);
  const char* currentLabel = nullptr;
  if (connection_.await(*setAttributes) != errSecSuccess || connection_.await(*getLabel) != errSecSuccess ||
      sd->sd_bus_message_read(getLabel->reply.get(), "v", "s", &currentLabel) < 0 || currentLabel == label) {
    return;
  }
  PendingCall setLabel = setProperty("Label", "s", [label](sd_bus_message* m) {
    return sd->sd_bus_message_append_basic(m, 's', label.c_str());
  });
  connection_.await(*setLabel);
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
    const std::string label = itemLabel(request.service, request.account);
    int r = sd->sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0)
      r = sd->sd_bus_message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", label.c_str());
    if (r >= 0) r = sd->sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd->sd_bus_message_append_basic(m, 's', "org.freedesktop.Secret.Item.Attributes");
    if (r >= 0) r = sd->sd_bus_message_open_container(m, 'v', "a{ss}");
    if (r >= 0) r = appendAttributes(m, storedAttributes(request.service, request.account));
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
