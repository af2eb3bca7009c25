// The Secret Service client (GNOME Keyring, KWallet, KeePassXC): search,
// unlock and prompts, and the calls on items. How the item functions map
// onto the Secret Service:
//
//   kSecClass = kSecClassGenericPassword   every item the programs create, with
//                                          the attributes of item_mapping.h
//   kSecAttrService, kSecAttrAccount       the attributes "service" and "account":
//                                          an item is selected by these two alone,
//                                          in every collection
//   kSecValueData                          the item's secret, the bytes unchanged,
//                                          with the content type of content_type.h
//   kSecAttrAccessible =                   nothing stored: Secret Service items live
//     AfterFirstUnlockThisDeviceOnly       in collections unlocked at login and never
//                                          synced off the machine
//   kSecMatchLimitOne                      one match: one of the programs' own
//                                          before another client's
//   kSecReturnAttributes                   answered from the search alone: an item
//                                          listed, even locked, exists
//   SecItemCopyMatching                    SearchItems; Unlock where needed;
//                                          OpenSession and GetSecret
//   SecItemUpdate                          SearchItems; Unlock; SetSecret on every match
//   SecItemAdd                             ReadAlias("default"); CreateItem with
//                                          replace set
//   SecItemDelete                          SearchItems; Unlock; Delete on every match
//
// Locked never looks absent: a locked match is unlocked (the provider's
// dialog), and a search that finds nothing while a locked collection lists
// no items unlocks that collection and searches again. A person who
// dismissed one dialog of a run is not shown another.

#include "secret_service_client.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_set>

namespace zorbel::secret_service {
namespace {

constexpr std::string_view noObject = "/";
// A search that takes this long was held by the service while it showed a
// dialog (KeePassXC): machine work on one search takes milliseconds, and a
// person needs longer than this to read a dialog and close it.
constexpr std::chrono::milliseconds searchHeldForAPerson{500};

Arguments searchArguments(Attributes attributes) {
  return [attributes = std::move(attributes)](MessageWriter& w) { return w.attributes(attributes).ok(); };
}

Attributes searchAttributes(const Request& request, bool ownOnly) {
  return ownOnly ? ownLookupAttributes(request.service, request.account)
                 : lookupAttributes(request.service, request.account);
}

}  // namespace

OSStatus SecretServiceClient::connect() { return connection_.connect(); }

void SecretServiceClient::disconnect() {
  session_.reset();
  forgetSearchAhead();
  personDeclined_ = false;
  connection_.disconnect();
}

void SecretServiceClient::searchAhead(const Request& request) {
  searchAheadFor_ = searchAttributes(request, false);
  searchAhead_ =
      connection_.call(servicePath, serviceInterface, "SearchItems", searchArguments(searchAheadFor_));
}

void SecretServiceClient::forgetSearchAhead() noexcept {
  searchAhead_.reset();
  searchAheadFor_.clear();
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

Outcome<SecretServiceClient::Matches> SecretServiceClient::search(const Request& request, bool ownOnly) {
  Attributes attributes = searchAttributes(request, ownOnly);
  PendingCall call;
  if (searchAhead_ && searchAheadFor_ == attributes) {
    call = std::move(searchAhead_);
    forgetSearchAhead();
  } else {
    call = connection_.call(servicePath, serviceInterface, "SearchItems",
                            searchArguments(std::move(attributes)));
  }
  Outcome<Matches> found;
  found.status = connection_.await(*call);
  if (!found.ok()) return found;
  MessageReader reply = call->read();
  found.value.unlocked = reply.paths();
  found.value.locked = reply.paths();
  if (!reply.ok()) return {errSecInternalComponent, {}};
  found.value.heldForAPerson = Clock::now() - call->sentAt >= searchHeldForAPerson;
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
// service and account: one more search, made only then, tells the
// programs' own items (they carry the schema) from the others.
Outcome<std::string> SecretServiceClient::findItemToRead(const Request& request) {
  const Outcome<Matches> found = searchEverywhere(request);
  if (!found.ok()) return {found.status, {}};
  const Matches& matches = found.value;
  std::unordered_set<std::string_view> own;
  Outcome<Matches> ownMatches;
  if (matches.unlocked.size() + matches.locked.size() > 1) {
    ownMatches = search(request, true);
    if (!ownMatches.ok()) return {ownMatches.status, {}};
    own.insert(ownMatches.value.unlocked.begin(), ownMatches.value.unlocked.end());
    own.insert(ownMatches.value.locked.begin(), ownMatches.value.locked.end());
  }
  const auto firstOwn = [&own](const ObjectPaths& items) {
    return std::ranges::find_if(items, [&own](const std::string& item) { return own.contains(item); });
  };
  if (const auto item = firstOwn(matches.unlocked); item != matches.unlocked.end())
    return {errSecSuccess, *item};
  std::string chosen;
  if (const auto item = firstOwn(matches.locked); item != matches.locked.end()) {
    chosen = *item;
  } else if (!matches.unlocked.empty()) {
    return {errSecSuccess, matches.unlocked.front()};
  } else {
    chosen = matches.locked.front();
  }
  const OSStatus status = unlock({chosen});
  if (status != errSecSuccess) return {status, {}};
  return {errSecSuccess, std::move(chosen)};
}

// The locked collections that show no items at all. gnome-keyring lists the
// items of a locked collection, so a search sees them; KeePassXC (and a
// closed KWallet wallet) lists none until it is unlocked. An empty locked
// collection looks the same as a hiding one, and is unlocked too. Only a
// locked collection can hide items, so only locked ones are asked for their
// items: in an unlocked keyring this costs two small round trips, whatever
// the number of items it holds.
Outcome<ObjectPaths> SecretServiceClient::collectionsThatMayHideItems() {
  const PendingCall collectionsCall = connection_.getProperty(servicePath, serviceInterface, "Collections");
  OSStatus status = connection_.await(*collectionsCall);
  if (status != errSecSuccess) return {status, {}};
  MessageReader collectionsReply = collectionsCall->read();
  const ObjectPaths collections = collectionsReply.enter('v').paths();
  collectionsReply.leave();
  if (!collectionsReply.ok()) return {errSecInternalComponent, {}};
  // Every collection's Locked in one round trip...
  std::vector<PendingCall> lockedCalls;
  for (const std::string& collection : collections) {
    lockedCalls.push_back(connection_.getProperty(collection, collectionInterface, "Locked"));
  }
  ObjectPaths locked;
  for (std::size_t index = 0; index < collections.size(); ++index) {
    Call& call = *lockedCalls[index];
    status = connection_.await(call);
    if (status != errSecSuccess) return {status, {}};
    MessageReader reply = call.read();
    const bool isLocked = reply.enter('v').boolean();
    reply.leave();
    if (!reply.ok()) return {errSecInternalComponent, {}};
    if (isLocked) locked.push_back(collections[index]);
  }
  // ...then the Items of the locked ones in another.
  std::vector<PendingCall> itemsCalls;
  for (const std::string& collection : locked) {
    itemsCalls.push_back(connection_.getProperty(collection, collectionInterface, "Items"));
  }
  Outcome<ObjectPaths> hiding;
  for (std::size_t index = 0; index < locked.size(); ++index) {
    Call& call = *itemsCalls[index];
    // A locked collection may refuse to list its items at all.
    bool listed = connection_.await(call) == errSecSuccess;
    ObjectPaths items;
    if (listed) {
      MessageReader reply = call.read();
      items = reply.enter('v').paths();
      reply.leave();
      listed = reply.ok();
    }
    if (!listed || items.empty()) hiding.value.push_back(locked[index]);
  }
  return hiding;
}

// A call on an item. A service that asks before it hands out an item's
// secret (KeePassXC's access confirmation) answers IsLocked; the item is
// then unlocked, which shows the service's dialog, and the call made once
// more.
OSStatus SecretServiceClient::callOnItem(const std::string& item, const char* member,
                                         const Arguments& arguments, PendingCall& call) {
  call = connection_.call(item, itemInterface, member, arguments);
  OSStatus status = connection_.await(*call);
  if (status == errSecSuccess || !call->failedWith("org.freedesktop.Secret.Error.IsLocked")) return status;
  status = unlock({item});
  if (status != errSecSuccess) return status;
  call = connection_.call(item, itemInterface, member, arguments);
  return connection_.await(*call);
}

Outcome<SecureBytes> SecretServiceClient::getSecret(const std::string& item) {
  OSStatus status = session_.await();
  if (status != errSecSuccess) return {status, {}};
  PendingCall call;
  status = callOnItem(
      item, "GetSecret", [this](MessageWriter& w) { return w.path(session_.path()).ok(); }, call);
  if (status != errSecSuccess) return {status, {}};
  return session_.readSecret(*call);
}

OSStatus SecretServiceClient::setSecret(const std::string& item, const Request& request,
                                        const SecureBytes& secret) {
  // Asked now, so that its answer shares the round trips of the change.
  const PendingCall attributes = connection_.getProperty(item, itemInterface, "Attributes");
  OSStatus status = session_.await();
  if (status != errSecSuccess) return status;
  PendingCall call;
  status = callOnItem(
      item, "SetSecret",
      [this, &secret](MessageWriter& w) { return session_.writeSecret(w, secret, contentTypeFor(secret)); },
      call);
  if (status == errSecSuccess) giveCurrentNames(*attributes, item, request);
  return status;
}

// An item of the programs' own stored by an earlier version gets this
// version's attributes, then its label where that differs (kwalletd renames
// an entry given the label it has, and a label set first would move the
// entry from under the attributes). Optional: nothing here fails the save,
// and the next save tries again.
void SecretServiceClient::giveCurrentNames(Call& attributesCall, const std::string& item,
                                           const Request& request) {
  const Clock::time_point deadline = Clock::now() + optionalStepLimit;
  if (!connection_.awaitUntil(attributesCall, deadline)) return;
  MessageReader reply = attributesCall.read();
  Attributes attributes;
  reply.enter('v').enter('a');
  while (reply.more()) {
    reply.enter('e');
    std::string name = reply.string();
    attributes.emplace_back(std::move(name), reply.string());
    reply.leave();
  }
  reply.leave().leave();
  if (!reply.ok() || !needsCurrentNames(attributes, request.account)) return;
  const Attributes stored = storedAttributes(request.service, request.account);
  const PendingCall setAttributes =
      connection_.call(item, propertiesInterface, "Set", [&stored](MessageWriter& w) {
        return w.string(itemInterface)
            .string("Attributes")
            .open('v', "a{ss}")
            .attributes(stored)
            .close()
            .ok();
      });
  const PendingCall label = connection_.getProperty(item, itemInterface, "Label");
  if (!connection_.awaitUntil(*setAttributes, deadline) || !connection_.awaitUntil(*label, deadline)) return;
  MessageReader labelReply = label->read();
  const std::string current = labelReply.enter('v').string();
  const std::string wanted = itemLabel(request.service, request.account);
  if (!labelReply.leave().ok() || current == wanted) return;
  const PendingCall setLabel =
      connection_.call(item, propertiesInterface, "Set", [&wanted](MessageWriter& w) {
        return w.string(itemInterface).string("Label").open('v', "s").string(wanted).close().ok();
      });
  connection_.awaitUntil(*setLabel, deadline);
}

OSStatus SecretServiceClient::deleteItem(const std::string& item) {
  PendingCall call;
  const OSStatus status = callOnItem(item, "Delete", {}, call);
  if (status != errSecSuccess) return status;
  MessageReader reply = call->read();
  const std::string prompt = reply.path();
  if (!reply.ok()) return errSecInternalComponent;
  return prompt == noObject ? errSecSuccess : runPrompt(prompt);
}

Outcome<std::string> SecretServiceClient::defaultCollection() {
  session_.start();  // shares the alias's round trip when an earlier call opened the way
  const PendingCall alias = connection_.call(servicePath, serviceInterface, "ReadAlias",
                                             [](MessageWriter& w) { return w.string("default").ok(); });
  const OSStatus status = connection_.await(*alias);
  if (status != errSecSuccess) return {status, {}};
  MessageReader reply = alias->read();
  Outcome<std::string> collection{errSecSuccess, reply.path()};
  if (!reply.ok()) return {errSecInternalComponent, {}};
  if (collection.value == noObject) return {errSecNoDefaultKeychain, {}};
  return collection;
}

OSStatus SecretServiceClient::createItem(const std::string& collection, const Request& request,
                                         const SecureBytes& secret) {
  OSStatus status = session_.await();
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
  const PendingCall call = connection_.call(servicePath, serviceInterface, "Unlock",
                                            [&paths](MessageWriter& w) { return w.paths(paths).ok(); });
  const OSStatus status = connection_.await(*call);
  if (status != errSecSuccess) return status;
  MessageReader reply = call->read();
  const ObjectPaths unlocked = reply.paths();
  const std::string prompt = reply.path();
  if (!reply.ok()) return errSecInternalComponent;
  if (prompt != noObject) return runPrompt(prompt);
  return unlocked.size() == paths.size() ? errSecSuccess : errSecInteractionNotAllowed;
}

OSStatus SecretServiceClient::createItemIn(const std::string& collection, const Request& request,
                                           const SecureBytes& secret) {
  const PendingCall call =
      connection_.call(collection, collectionInterface, "CreateItem", [&](MessageWriter& w) {
        w.open('a', "{sv}");
        w.open('e').string("org.freedesktop.Secret.Item.Label");
        w.open('v', "s").string(itemLabel(request.service, request.account)).close().close();
        w.open('e').string("org.freedesktop.Secret.Item.Attributes");
        w.open('v', "a{ss}").attributes(storedAttributes(request.service, request.account)).close().close();
        w.close();
        return session_.writeSecret(w, secret, contentTypeFor(secret)) && w.boolean(true).ok();
      });
  const OSStatus status = connection_.await(*call);
  if (status != errSecSuccess) return status;
  MessageReader reply = call->read();
  std::string created = reply.path();
  const std::string prompt = reply.path();
  if (!reply.ok()) return errSecInternalComponent;
  // The item exists only once the service names it: "/" for both, or a
  // prompt that completes without an item's path, saved nothing.
  if (prompt != noObject) {
    const OSStatus prompted = runPrompt(prompt, &created);
    if (prompted != errSecSuccess) return prompted;
  }
  return created.empty() || created == noObject ? errSecInternalComponent : errSecSuccess;
}

// Shows a prompt and waits for its Completed signal from the service, or
// for the service to leave the bus.
OSStatus SecretServiceClient::runPrompt(const std::string& promptPath, std::string* resultPath) {
  if (personDeclined_) return errSecInteractionNotAllowed;
  struct Wait {
    bool completed = false;
    bool dismissed = true;
    bool serviceGone = false;
    std::string resultPath;  // the result, when it is an object path
  } wait;
  const auto completed = connection_.watch(
      connection_.owner(), promptPath, promptInterface, "Completed", [&wait](MessageReader& signal) {
        const bool dismissed = signal.boolean();
        wait.dismissed = signal.failed() || dismissed;  // a malformed answer is no consent
        const char* path = signal.enter('v').path();    // only a path is a result worth keeping
        if (!signal.failed()) wait.resultPath = path;
        wait.completed = true;
      });
  const auto ownerChanged = connection_.watch(
      busName, busPath, busInterface, "NameOwnerChanged",
      [&wait](MessageReader&) { wait.serviceGone = true; }, true, connection_.owner());
  const PendingCall call = connection_.call(promptPath, promptInterface, "Prompt",
                                            [](MessageWriter& w) { return w.string("").ok(); });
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
