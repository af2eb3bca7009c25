#pragma once

// The Secret Service client that the item functions stand on: search,
// unlock and prompts, and the calls on items. How items map onto the Secret
// Service is told at the top of secret_service_client.cpp.

#include <functional>
#include <string>
#include <vector>

#include "bus_connection.h"
#include "content_type.h"
#include "transfer_session.h"
#include "write_lock.h"
#include "write_through.h"

namespace zorbel::secret_service {

using ObjectPaths = std::vector<std::string>;

// What a request asks for.
struct Request {
  std::string service;
  std::string account;
  bool returnData = false;
  const SecureBytes* data = nullptr;
};

class SecretServiceClient {
 public:
  OSStatus connect();
  void disconnect();

  // Announces a change (a save or a delete): it waits for its turn among
  // the user's processes, and the provider is asked to write it to disk.
  void beginChange();

  // errSecSuccess when the search lists a match, even a locked one; nothing
  // is unlocked but a locked collection that may hide it.
  OSStatus isListed(const Request& request);
  // Every match, the locked ones unlocked.
  Outcome<ObjectPaths> findItems(const Request& request);
  // The one match a data lookup reads: one that these functions created
  // (it carries the schema), locked or not, before any other; unlocked
  // where it must be. Another client's item only when none of ours matches.
  Outcome<std::string> findItemToRead(const Request& request);

  // Starts asking for each item's attributes, sharing the round trip of
  // the session it starts too; giveCurrentNames reads each reply.
  std::vector<PendingCall> askAttributes(const ObjectPaths& items);
  // Gives an item of ours that an earlier version saved this version's
  // attributes and label (item_mapping.h), where its attributes (asked for
  // with askAttributes) show it needs them. The item's secret is saved
  // already: a provider refusing the names leaves them to the next save.
  void giveCurrentNames(const Request& request, const std::string& item, Call& attributes);

  Outcome<SecureBytes> getSecret(const std::string& item);
  OSStatus setSecret(const std::string& item, const SecureBytes& secret);
  OSStatus deleteItem(const std::string& item);
  // The new item's collection, on errSecSuccess.
  Outcome<std::string> createItem(const Request& request, const SecureBytes& secret);
  // Has the provider keep the change to the object on disk before the run
  // reports it (write_through.h).
  void keepChange(const std::string& changedObject);

 private:
  struct Matches;
  Outcome<Matches> search(const Request& request, bool withSchema);
  Outcome<Matches> searchEverywhere(const Request& request);
  Outcome<ObjectPaths> collectionsThatMayHideItems();
  OSStatus callOnItem(const std::string& item, const char* member,
                      const std::function<int(sd_bus_message*)>& appendArguments, PendingCall& call);
  OSStatus unlock(const ObjectPaths& paths);
  OSStatus createItemIn(const std::string& collection, const Request& request, const SecureBytes& secret);
  // Shows a prompt and waits for its Completed signal; *resultPath (when
  // given) receives the result when it is an object path, else "".
  OSStatus runPrompt(const char* promptPath, std::string* resultPath = nullptr);

  BusConnection connection_;
  TransferSession session_{connection_};
  WriteLock writeLock_{connection_};
  WriteThrough writeThrough_{connection_};
  bool personDeclined_ = false;  // a dialog of this run was dismissed
};

}  // namespace zorbel::secret_service
