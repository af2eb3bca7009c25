// The least that any Secret Service client must do for each operation of the
// programs, with nothing else: blocking sd-bus calls on one connection, the
// "dh-ietf1024-sha256-aes128-cbc-pkcs7" session wherever a secret moves, no
// checks beyond what the next call needs. The process benchmark times it as
// the floor that the programs are measured against; it is no product code.
//
// When a search finds nothing, a client that may meet KeePassXC (which shows
// nothing of a locked database) must tell that no locked collection hides
// the item: the Collections property, then every collection's Locked in one
// round trip. That is part of every floor below that finds nothing.
//
// A change is kept only once the provider has written it. gnome-keyring
// writes before it answers and a client cannot hasten KeePassXC, but kwalletd
// writes a wallet on a timer unless asked: on kwalletd (told here by
// PRIVATE_KEYRING_PROVIDER=kwallet, which a real client would have to find
// out) every change ends with the wallet's name (the collection's Label),
// org.kde.KWallet open and sync, with no check that the wallet is open and
// no close.
//
// Usage: floor_client OPERATION SERVICE ACCOUNT
//   search   SearchItems                                  (a status lookup)
//   lookup   SearchItems, OpenSession, GetSecret, decrypt  (a read; the secret on stdout)
//   delete   SearchItems, Delete                           (an account delete)
//   update   SearchItems, OpenSession, SetSecret           (a save of an existing item)
//   create   SearchItems, ReadAlias, OpenSession, CreateItem  (a save of a new item)
// The secret of update and create is the whole of standard input.
// Exit status: 0 done, 3 no item found (search, lookup, delete, update), 1 anything else.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_service/session_crypto.h"

namespace {

using zorbel::SecureBytes;
namespace crypto = zorbel::secret_service;

constexpr const char* serviceName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* algorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* collectionPrefix = "/org/freedesktop/secrets/collection/";

sd_bus* bus = nullptr;

struct Session {
  std::string path;
  SecureBytes key;
};

// The first unlocked item whose attributes match, or empty.
std::optional<std::string> search(const char* service, const char* account) {
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, serviceName, servicePath, serviceInterface, "SearchItems", nullptr, &reply,
                         "a{ss}", 2, "service", service, "account", account) < 0) {
    return std::nullopt;
  }
  std::optional<std::string> found;
  const char* path = nullptr;
  if (sd_bus_message_enter_container(reply, 'a', "o") >= 0 &&
      sd_bus_message_read_basic(reply, 'o', &path) > 0) {
    found = path;
  }
  sd_bus_message_unref(reply);
  return found;
}

// Whether any collection is locked (one that is may hide the item): the
// Collections property, then every collection's Locked at once.
bool anyCollectionLocked() {
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, serviceName, servicePath, "org.freedesktop.DBus.Properties", "Get", nullptr,
                         &reply, "ss", serviceInterface, "Collections") < 0) {
    return true;
  }
  std::vector<std::string> collections;
  const char* path = nullptr;
  if (sd_bus_message_enter_container(reply, 'v', "ao") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "o") >= 0) {
    while (sd_bus_message_read_basic(reply, 'o', &path) > 0) collections.emplace_back(path);
  }
  sd_bus_message_unref(reply);
  struct Answer {
    bool done = false;
    bool locked = true;
  };
  std::vector<Answer> answers(collections.size());
  std::vector<sd_bus_slot*> slots(collections.size(), nullptr);
  const auto onLocked = [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
    auto* answer = static_cast<Answer*>(data);
    int locked = 1;
    if (sd_bus_message_read(m, "v", "b", &locked) >= 0) answer->locked = locked != 0;
    answer->done = true;
    return 0;
  };
  for (std::size_t i = 0; i < collections.size(); ++i) {
    if (sd_bus_call_method_async(bus, &slots[i], serviceName, collections[i].c_str(),
                                 "org.freedesktop.DBus.Properties", "Get", onLocked, &answers[i], "ss",
                                 "org.freedesktop.Secret.Collection", "Locked") < 0) {
      answers[i].done = true;
    }
  }
  bool locked = false;
  for (Answer& answer : answers) {
    while (!answer.done) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0 || (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)) return true;
    }
    locked = locked || answer.locked;
  }
  for (sd_bus_slot* slot : slots) sd_bus_slot_unref(slot);
  return locked;
}

std::optional<Session> openSession() {
  std::optional<crypto::DhKeyPair> pair = crypto::DhKeyPair::generate();
  if (!pair) return std::nullopt;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_call(bus, &call, serviceName, servicePath, serviceInterface, "OpenSession");
  sd_bus_message_append_basic(call, 's', algorithm);
  sd_bus_message_open_container(call, 'v', "ay");
  sd_bus_message_append_array(call, 'y', pair->publicKey().data(), pair->publicKey().size());
  sd_bus_message_close_container(call);
  const int r = sd_bus_call(bus, call, 0, nullptr, &reply);
  sd_bus_message_unref(call);
  if (r < 0) return std::nullopt;
  const void* peer = nullptr;
  std::size_t peerSize = 0;
  const char* path = nullptr;
  std::optional<Session> session;
  bool again = false;
  if (sd_bus_message_enter_container(reply, 'v', "ay") >= 0 &&
      sd_bus_message_read_array(reply, 'y', &peer, &peerSize) >= 0 &&
      sd_bus_message_exit_container(reply) >= 0 && sd_bus_message_read_basic(reply, 'o', &path) >= 0) {
    crypto::KeyAgreement agreement = pair->agree({static_cast<const std::uint8_t*>(peer), peerSize});
    // Services disagree on the key of a shared value with a leading zero
    // byte: a client that works with all of them opens another session.
    again = agreement.sharedValueIsShort;
    if (agreement.key && !again) session = Session{path, std::move(*agreement.key)};
  }
  sd_bus_message_unref(reply);
  return again ? openSession() : session;
}

int appendSecret(sd_bus_message* call, const Session& session, const SecureBytes& secret) {
  std::uint8_t iv[crypto::aesBlockBytes];
  SecureBytes ciphertext(crypto::encryptedSize(secret.size()));
  if (!crypto::fillRandom(iv) || !crypto::encryptSecret(session.key, secret, iv, ciphertext)) return -1;
  int r = sd_bus_message_open_container(call, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_append_basic(call, 'o', session.path.c_str());
  if (r >= 0) r = sd_bus_message_append_array(call, 'y', iv, sizeof iv);
  if (r >= 0) r = sd_bus_message_append_array(call, 'y', ciphertext.data(), ciphertext.size());
  if (r >= 0) r = sd_bus_message_append_basic(call, 's', "text/plain");
  if (r >= 0) r = sd_bus_message_close_container(call);
  return r;
}

// Runs the prompt a call answered with ("/" for none) to its Completed
// signal: KeePassXC answers CreateItem and Delete with one.
int runPrompt(sd_bus_message* reply, const char* skip) {
  const char* prompt = nullptr;
  if ((skip != nullptr && sd_bus_message_skip(reply, skip) < 0) ||
      sd_bus_message_read_basic(reply, 'o', &prompt) < 0) {
    return 1;
  }
  if (std::string_view(prompt) == "/") return 0;
  int completed = -1;  // then 0 done, 1 dismissed
  sd_bus_slot* slot = nullptr;
  const auto onCompleted = [](sd_bus_message* signal, void* data, sd_bus_error*) -> int {
    int dismissed = 1;
    sd_bus_message_read_basic(signal, 'b', &dismissed);
    *static_cast<int*>(data) = dismissed != 0 ? 1 : 0;
    return 0;
  };
  if (sd_bus_match_signal(bus, &slot, nullptr, prompt, "org.freedesktop.Secret.Prompt", "Completed",
                          onCompleted, &completed) < 0 ||
      sd_bus_call_method(bus, serviceName, prompt, "org.freedesktop.Secret.Prompt", "Prompt", nullptr,
                         nullptr, "s", "") < 0) {
    return 1;
  }
  while (completed < 0) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0 || (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)) return 1;
  }
  sd_bus_slot_unref(slot);
  return completed;
}

int lookup(const std::string& item) {
  const std::optional<Session> session = openSession();
  if (!session) return 1;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, serviceName, item.c_str(), "org.freedesktop.Secret.Item", "GetSecret", nullptr,
                         &reply, "o", session->path.c_str()) < 0) {
    return 1;
  }
  const char* sessionPath = nullptr;
  const void* iv = nullptr;
  std::size_t ivSize = 0;
  const void* value = nullptr;
  std::size_t valueSize = 0;
  int status = 1;
  if (sd_bus_message_enter_container(reply, 'r', "oayays") >= 0 &&
      sd_bus_message_read_basic(reply, 'o', &sessionPath) >= 0 &&
      sd_bus_message_read_array(reply, 'y', &iv, &ivSize) >= 0 &&
      sd_bus_message_read_array(reply, 'y', &value, &valueSize) >= 0) {
    const std::optional<SecureBytes> secret =
        crypto::decryptSecret(session->key, {static_cast<const std::uint8_t*>(iv), ivSize},
                              {static_cast<const std::uint8_t*>(value), valueSize});
    if (secret &&
        write(STDOUT_FILENO, secret->data(), secret->size()) == static_cast<ssize_t>(secret->size())) {
      status = 0;
    }
  }
  sd_bus_message_unref(reply);
  return status;
}

// Has kwalletd write the wallet that holds a changed item or collection.
int keep(const std::string& changed) {
  const char* provider = std::getenv("PRIVATE_KEYRING_PROVIDER");
  if (provider == nullptr || std::string_view(provider) != "kwallet") return 0;
  const std::string collection = changed.substr(0, changed.find('/', std::strlen(collectionPrefix)));
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, serviceName, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         nullptr, &reply, "ss", "org.freedesktop.Secret.Collection", "Label") < 0) {
    return 1;
  }
  const char* label = nullptr;
  std::string wallet;
  if (sd_bus_message_read(reply, "v", "s", &label) >= 0) wallet = label;
  reply = sd_bus_message_unref(reply);
  std::int32_t handle = -1;
  if (sd_bus_call_method(bus, serviceName, "/modules/kwalletd5", "org.kde.KWallet", "open", nullptr, &reply,
                         "sxs", wallet.c_str(), std::int64_t{0}, "floor client") < 0 ||
      sd_bus_message_read_basic(reply, 'i', &handle) < 0) {
    sd_bus_message_unref(reply);
    return 1;
  }
  reply = sd_bus_message_unref(reply);
  const int r = sd_bus_call_method(bus, serviceName, "/modules/kwalletd5", "org.kde.KWallet", "sync", nullptr,
                                   &reply, "is", handle, "floor client");
  sd_bus_message_unref(reply);
  return r < 0 ? 1 : 0;
}

int update(const std::string& item, const SecureBytes& secret) {
  const std::optional<Session> session = openSession();
  if (!session) return 1;
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus, &call, serviceName, item.c_str(), "org.freedesktop.Secret.Item",
                                 "SetSecret");
  int r = appendSecret(call, *session, secret);
  if (r >= 0) r = sd_bus_call(bus, call, 0, nullptr, nullptr);
  sd_bus_message_unref(call);
  return r < 0 ? 1 : keep(item);
}

int create(const char* service, const char* account, const SecureBytes& secret) {
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, serviceName, servicePath, serviceInterface, "ReadAlias", nullptr, &reply, "s",
                         "default") < 0) {
    return 1;
  }
  const char* aliasPath = nullptr;
  const std::string collection =
      sd_bus_message_read_basic(reply, 'o', &aliasPath) >= 0 ? std::string(aliasPath) : std::string("/");
  sd_bus_message_unref(reply);
  if (collection == "/") return 1;
  const std::optional<Session> session = openSession();
  if (!session) return 1;
  const std::string label = std::string(account) + " (" + service + ")";
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus, &call, serviceName, collection.c_str(),
                                 "org.freedesktop.Secret.Collection", "CreateItem");
  int r = sd_bus_message_append(call, "a{sv}", 2, "org.freedesktop.Secret.Item.Label", "s", label.c_str(),
                                "org.freedesktop.Secret.Item.Attributes", "a{ss}", 3, "xdg:schema",
                                "local.zorbel.GenericPassword", "service", service, "account", account);
  if (r >= 0) r = appendSecret(call, *session, secret);
  if (r >= 0) r = sd_bus_message_append(call, "b", 1);
  sd_bus_message* created = nullptr;
  if (r >= 0) r = sd_bus_call(bus, call, 0, nullptr, &created);
  sd_bus_message_unref(call);
  const int status = r < 0 ? 1 : runPrompt(created, "o");
  sd_bus_message_unref(created);
  return status == 0 ? keep(collection) : status;
}

SecureBytes readAll() {
  SecureBytes all;
  std::uint8_t buffer[65536];
  for (ssize_t count; (count = read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
    all.insert(all.end(), buffer, buffer + count);
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: floor_client search|lookup|delete|update|create SERVICE ACCOUNT\n");
    return 64;
  }
  const std::string_view operation = argv[1];
  const char* service = argv[2];
  const char* account = argv[3];
  if (sd_bus_open_user(&bus) < 0) return 1;
  const std::optional<std::string> item = search(service, account);
  // The benchmark's keyrings are unlocked: the answer is known, its cost is not.
  if (!item && anyCollectionLocked()) return 1;
  int status = 1;
  if (operation == "create") {
    status = create(service, account, readAll());
  } else if (!item) {
    status = 3;
  } else if (operation == "search") {
    status = 0;
  } else if (operation == "lookup") {
    status = lookup(*item);
  } else if (operation == "delete") {
    sd_bus_message* reply = nullptr;
    status = sd_bus_call_method(bus, serviceName, item->c_str(), "org.freedesktop.Secret.Item", "Delete",
                                nullptr, &reply, "") < 0
                 ? 1
                 : runPrompt(reply, nullptr);
    sd_bus_message_unref(reply);
    if (status == 0) status = keep(*item);
  } else if (operation == "update") {
    status = update(*item, readAll());
  }
  sd_bus_flush_close_unref(bus);
  return status;
}
