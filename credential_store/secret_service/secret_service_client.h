#pragma once

// The Secret Service client that the item functions stand on: the transfer
// session, search, unlock and prompts, and the calls on items. How items map
// onto the Secret Service is told at the top of secret_service_client.cpp.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus_connection.h"
#include "session_crypto.h"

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

  // The unlocked matches, after unlocking the locked ones where needed:
  // always when unlockAll, otherwise only when no match is unlocked.
  Outcome<ObjectPaths> findItems(const Request& request, bool unlockAll);
  Outcome<SecureBytes> getSecret(const std::string& item);
  OSStatus setSecret(const std::string& item, const SecureBytes& secret);
  OSStatus deleteItem(const std::string& item);
  OSStatus createItem(const Request& request, const SecureBytes& secret);

 private:
  struct Session {
    std::string path;
    std::optional<SecureBytes> key;  // empty for a plain session
  };

  struct Matches;
  Outcome<Matches> search(const Request& request);
  Outcome<ObjectPaths> collectionsThatMayHideItems();
  OSStatus callOnItem(const std::string& item, const char* member,
                      const std::function<int(sd_bus_message*)>& appendArguments, PendingCall& call);
  void startSession();
  OSStatus unlock(const ObjectPaths& paths);
  OSStatus awaitSession();
  OSStatus openPlainSession();
  OSStatus createItemIn(const std::string& collection, const Request& request, const SecureBytes& secret);
  int appendSecret(sd_bus_message* message, const SecureBytes& secret);
  Outcome<SecureBytes> readSecret(sd_bus_message* reply);
  // Shows a prompt and waits for its Completed signal; *resultPath (when
  // given) receives the result when it is an object path, else "".
  OSStatus runPrompt(const char* promptPath, std::string* resultPath = nullptr);

  BusConnection connection_;
  std::optional<DhKeyPair> keyPair_;
  PendingCall pendingSession_;
  std::optional<Session> session_;
  bool personDeclined_ = false;  // a dialog of this run was dismissed
};

}  // namespace zorbel::secret_service
