#pragma once

// The Secret Service client that the item functions stand on: search,
// unlock and prompts, and the calls on items. How items map onto the Secret
// Service is told at the top of secret_service_client.cpp.

#include <string>

#include "bus_connection.h"
#include "content_type.h"
#include "item_mapping.h"
#include "transfer_session.h"

namespace zorbel::secret_service {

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
  BusConnection& connection() noexcept { return connection_; }

  // Sends the request's search now, without waiting; the next search of the
  // same request takes its answer, unless forgetSearchAhead() comes first.
  void searchAhead(const Request& request);
  void forgetSearchAhead() noexcept;

  // errSecSuccess when the search lists a match, even a locked one; nothing
  // is unlocked but a locked collection that may hide it.
  OSStatus isListed(const Request& request);
  // Every match, unlocked where needed.
  Outcome<ObjectPaths> findItems(const Request& request);
  // The one match a read hands back: one of the programs' own (an unlocked
  // one before a locked one) before another client's; unlocked where needed.
  Outcome<std::string> findItemToRead(const Request& request);

  Outcome<SecureBytes> getSecret(const std::string& item);
  // Replaces the item's secret; an item of the programs' own that an
  // earlier version stored gets the label and attributes of today's.
  OSStatus setSecret(const std::string& item, const Request& request, const SecureBytes& secret);
  OSStatus deleteItem(const std::string& item);
  // The collection behind the "default" alias, where new items go.
  Outcome<std::string> defaultCollection();
  // Creates the item in the collection (unlocking it where needed).
  OSStatus createItem(const std::string& collection, const Request& request, const SecureBytes& secret);

 private:
  struct Matches;
  Outcome<Matches> search(const Request& request, bool ownOnly);
  Outcome<Matches> searchEverywhere(const Request& request);
  Outcome<ObjectPaths> collectionsThatMayHideItems();
  OSStatus callOnItem(const std::string& item, const char* member, const Arguments& arguments,
                      PendingCall& call);
  OSStatus unlock(const ObjectPaths& paths);
  OSStatus createItemIn(const std::string& collection, const Request& request, const SecureBytes& secret);
  void giveCurrentNames(Call& attributesCall, const std::string& item, const Request& request);
  // Shows a prompt and waits for its Completed signal; *resultPath (when
  // given) receives the result when it is an object path, else "".
  OSStatus runPrompt(const std::string& promptPath, std::string* resultPath = nullptr);

  BusConnection connection_;
  TransferSession session_{connection_};
  PendingCall searchAhead_;
  Attributes searchAheadFor_;
  bool personDeclined_ = false;  // a dialog of this run was dismissed
};

}  // namespace zorbel::secret_service
