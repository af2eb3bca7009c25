// The least that any Secret Service client must do for each operation of the
// programs, with nothing else: blocking libdbus calls on one private
// connection, connected as the programs connect (the session bus's address,
// exit_on_disconnect off, Hello), the "dh-ietf1024-sha256-aes128-cbc-pkcs7"
// session wherever a secret moves, no checks beyond what the next call
// needs. The process benchmark times it as the floor that the programs are
// measured against; it is no product code.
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

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secret_service/session_crypto.h"

namespace {

using zorbel::SecureBytes;
namespace crypto = zorbel::secret_service;

constexpr const char* serviceName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
constexpr const char* promptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* algorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* collectionPrefix = "/org/freedesktop/secrets/collection/";

DBusConnection* connection = nullptr;

struct MessageReleaser {
  void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
struct PendingCallReleaser {
  void operator()(DBusPendingCall* pending) const noexcept { dbus_pending_call_unref(pending); }
};
using Message = std::unique_ptr<DBusMessage, MessageReleaser>;
using PendingCall = std::unique_ptr<DBusPendingCall, PendingCallReleaser>;

struct Session {
  std::string path;
  SecureBytes key;
};

// ---------------------------------------------------------------------------
// Calls, and the arguments they carry.

Message methodCall(const char* path, const char* interface, const char* member) {
  return Message(dbus_message_new_method_call(serviceName, path, interface, member));
}

// Sends a call and waits for its reply; null for an error reply, or when no
// reply came.
Message call(const Message& message) {
  if (!message) return nullptr;
  DBusError error;
  dbus_error_init(&error);
  Message reply(
      dbus_connection_send_with_reply_and_block(connection, message.get(), DBUS_TIMEOUT_USE_DEFAULT, &error));
  dbus_error_free(&error);
  return reply;
}

// Appends a string, an object path or a signature (by type), or a boolean.
bool append(DBusMessageIter& iter, int type, const char* value) {
  return dbus_message_iter_append_basic(&iter, type, &value);
}
bool append(DBusMessageIter& iter, dbus_bool_t value) {
  return dbus_message_iter_append_basic(&iter, DBUS_TYPE_BOOLEAN, &value);
}

bool appendBytes(DBusMessageIter& iter, std::span<const std::uint8_t> bytes) {
  DBusMessageIter array;
  const std::uint8_t* data = bytes.data();
  return dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "y", &array) &&
         dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data,
                                              static_cast<int>(bytes.size())) &&
         dbus_message_iter_close_container(&iter, &array);
}

// Appends a{ss} of the given pairs.
bool appendAttributes(DBusMessageIter& iter,
                      std::initializer_list<std::pair<const char*, const char*>> attributes) {
  DBusMessageIter dict;
  if (!dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{ss}", &dict)) return false;
  for (const auto& [name, value] : attributes) {
    DBusMessageIter entry;
    if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !append(entry, DBUS_TYPE_STRING, name) || !append(entry, DBUS_TYPE_STRING, value) ||
        !dbus_message_iter_close_container(&dict, &entry)) {
      return false;
    }
  }
  return dbus_message_iter_close_container(&iter, &dict);
}

// Steps into the container of type `type` at iter; false when iter holds
// something else.
bool enter(DBusMessageIter& iter, int type, DBusMessageIter& inside) {
  if (dbus_message_iter_get_arg_type(&iter) != type) return false;
  dbus_message_iter_recurse(&iter, &inside);
  return true;
}

// The string, object path or signature (by type) at iter; null when iter
// holds something else.
const char* readString(DBusMessageIter& iter, int type) {
  const char* value = nullptr;
  if (dbus_message_iter_get_arg_type(&iter) == type) dbus_message_iter_get_basic(&iter, &value);
  return value;
}

// The byte array at iter; empty when iter holds something else.
std::optional<std::span<const std::uint8_t>> readBytes(DBusMessageIter& iter) {
  DBusMessageIter array;
  if (dbus_message_iter_get_element_type(&iter) != DBUS_TYPE_BYTE || !enter(iter, DBUS_TYPE_ARRAY, array)) {
    return std::nullopt;
  }
  const std::uint8_t* data = nullptr;
  int count = 0;
  dbus_message_iter_get_fixed_array(&array, &data, &count);
  return std::span(data, static_cast<std::size_t>(count));
}

// The first argument of a reply, when it is a string or object path (by type).
std::optional<std::string> firstString(const Message& reply, int type) {
  DBusMessageIter iter;
  if (!reply || !dbus_message_iter_init(reply.get(), &iter)) return std::nullopt;
  const char* value = readString(iter, type);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The variant a Properties.Get reply carries.
bool enterProperty(const Message& reply, DBusMessageIter& value) {
  DBusMessageIter iter;
  return reply && dbus_message_iter_init(reply.get(), &iter) && enter(iter, DBUS_TYPE_VARIANT, value);
}

Message getProperty(const char* path, const char* interface, const char* name) {
  Message message = methodCall(path, propertiesInterface, "Get");
  if (!dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                DBUS_TYPE_INVALID)) {
    return nullptr;
  }
  return message;
}

// ---------------------------------------------------------------------------
// The Secret Service's calls.

// The first unlocked item whose attributes match, or empty.
std::optional<std::string> search(const char* service, const char* account) {
  Message message = methodCall(servicePath, serviceInterface, "SearchItems");
  DBusMessageIter iter;
  dbus_message_iter_init_append(message.get(), &iter);
  if (!appendAttributes(iter, {{"service", service}, {"account", account}})) return std::nullopt;
  const Message reply = call(message);
  DBusMessageIter unlocked;
  if (!reply || !dbus_message_iter_init(reply.get(), &iter) ||
      dbus_message_iter_get_element_type(&iter) != DBUS_TYPE_OBJECT_PATH ||
      !enter(iter, DBUS_TYPE_ARRAY, unlocked)) {
    return std::nullopt;
  }
  const char* path = readString(unlocked, DBUS_TYPE_OBJECT_PATH);
  return path != nullptr ? std::optional<std::string>(path) : std::nullopt;
}

// Whether any collection is locked (one that is may hide the item): the
// Collections property, then every collection's Locked at once.
bool anyCollectionLocked() {
  const Message reply = call(getProperty(servicePath, serviceInterface, "Collections"));
  if (!reply) return true;
  std::vector<std::string> collections;
  DBusMessageIter value, paths;
  if (enterProperty(reply, value) && dbus_message_iter_get_element_type(&value) == DBUS_TYPE_OBJECT_PATH &&
      enter(value, DBUS_TYPE_ARRAY, paths)) {
    for (const char* path; (path = readString(paths, DBUS_TYPE_OBJECT_PATH)) != nullptr;) {
      collections.emplace_back(path);
      dbus_message_iter_next(&paths);
    }
  }
  std::vector<PendingCall> pending;
  for (const std::string& collection : collections) {
    DBusPendingCall* sent = nullptr;
    const Message get = getProperty(collection.c_str(), collectionInterface, "Locked");
    if (!get || !dbus_connection_send_with_reply(connection, get.get(), &sent, DBUS_TIMEOUT_USE_DEFAULT)) {
      sent = nullptr;
    }
    pending.emplace_back(sent);  // none: taken as locked
  }
  bool locked = false;
  for (const PendingCall& answer : pending) {
    bool answerLocked = true;
    if (answer) {
      dbus_pending_call_block(answer.get());
      const Message lockedReply(dbus_pending_call_steal_reply(answer.get()));
      DBusMessageIter flag;
      dbus_bool_t isLocked = TRUE;
      if (enterProperty(lockedReply, flag) && dbus_message_iter_get_arg_type(&flag) == DBUS_TYPE_BOOLEAN) {
        dbus_message_iter_get_basic(&flag, &isLocked);
      }
      answerLocked = isLocked != 0;
    }
    locked = locked || answerLocked;
  }
  return locked;
}

std::optional<Session> openSession() {
  std::optional<crypto::DhKeyPair> pair = crypto::DhKeyPair::generate();
  if (!pair) return std::nullopt;
  Message message = methodCall(servicePath, serviceInterface, "OpenSession");
  DBusMessageIter iter, input;
  dbus_message_iter_init_append(message.get(), &iter);
  if (!append(iter, DBUS_TYPE_STRING, algorithm) ||
      !dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "ay", &input) ||
      !appendBytes(input, pair->publicKey()) || !dbus_message_iter_close_container(&iter, &input)) {
    return std::nullopt;
  }
  const Message reply = call(message);
  DBusMessageIter output;
  std::optional<std::span<const std::uint8_t>> peer;
  const char* path = nullptr;
  std::optional<Session> session;
  bool again = false;
  if (reply && dbus_message_iter_init(reply.get(), &iter) && enter(iter, DBUS_TYPE_VARIANT, output) &&
      (peer = readBytes(output)) && dbus_message_iter_next(&iter) &&
      (path = readString(iter, DBUS_TYPE_OBJECT_PATH)) != nullptr) {
    crypto::KeyAgreement agreement = pair->agree(*peer);
    // Services disagree on the key of a shared value with a leading zero
    // byte: a client that works with all of them opens another session.
    again = agreement.sharedValueIsShort;
    if (agreement.key && !again) session = Session{path, std::move(*agreement.key)};
  }
  return again ? openSession() : session;
}

// Appends the secret, encrypted: (oayays).
bool appendSecret(DBusMessageIter& iter, const Session& session, const SecureBytes& secret) {
  std::uint8_t iv[crypto::aesBlockBytes];
  SecureBytes ciphertext(crypto::encryptedSize(secret.size()));
  if (!crypto::fillRandom(iv) || !crypto::encryptSecret(session.key, secret, iv, ciphertext)) return false;
  DBusMessageIter fields;
  return dbus_message_iter_open_container(&iter, DBUS_TYPE_STRUCT, nullptr, &fields) &&
         append(fields, DBUS_TYPE_OBJECT_PATH, session.path.c_str()) && appendBytes(fields, iv) &&
         appendBytes(fields, ciphertext) && append(fields, DBUS_TYPE_STRING, "text/plain") &&
         dbus_message_iter_close_container(&iter, &fields);
}

// Runs a prompt ("/" for none) to its Completed signal: KeePassXC answers
// CreateItem and Delete with one. 0 done, 1 dismissed or failed.
int runPrompt(const std::string& prompt) {
  if (prompt == "/") return 0;
  const std::string rule =
      "type='signal',path='" + prompt + "',interface='" + promptInterface + "',member='Completed'";
  DBusError error;
  dbus_error_init(&error);
  dbus_bus_add_match(connection, rule.c_str(), &error);  // waits for the bus's answer
  const bool matched = !dbus_error_is_set(&error);
  dbus_error_free(&error);
  if (!matched) return 1;
  Message message = methodCall(prompt.c_str(), promptInterface, "Prompt");
  const char* window = "";
  if (!dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &window, DBUS_TYPE_INVALID) ||
      !call(message)) {
    return 1;
  }
  // Every message that came in meanwhile waits in the connection's queue.
  int completed = -1;  // then 0 done, 1 dismissed
  while (completed < 0) {
    const Message incoming(dbus_connection_pop_message(connection));
    if (!incoming) {
      if (!dbus_connection_read_write(connection, -1)) return 1;  // disconnected
    } else if (dbus_message_is_signal(incoming.get(), promptInterface, "Completed") &&
               dbus_message_has_path(incoming.get(), prompt.c_str())) {
      dbus_bool_t dismissed = TRUE;
      dbus_message_get_args(incoming.get(), nullptr, DBUS_TYPE_BOOLEAN, &dismissed, DBUS_TYPE_INVALID);
      completed = dismissed ? 1 : 0;
    }
  }
  dbus_bus_remove_match(connection, rule.c_str(), nullptr);  // sent, not waited for
  return completed;
}

int lookup(const std::string& item) {
  const std::optional<Session> session = openSession();
  if (!session) return 1;
  Message message = methodCall(item.c_str(), itemInterface, "GetSecret");
  const char* sessionPath = session->path.c_str();
  if (!dbus_message_append_args(message.get(), DBUS_TYPE_OBJECT_PATH, &sessionPath, DBUS_TYPE_INVALID))
    return 1;
  const Message reply = call(message);
  DBusMessageIter iter, fields;
  std::optional<std::span<const std::uint8_t>> iv, value;
  if (!reply || !dbus_message_iter_init(reply.get(), &iter) || !enter(iter, DBUS_TYPE_STRUCT, fields) ||
      readString(fields, DBUS_TYPE_OBJECT_PATH) == nullptr || !dbus_message_iter_next(&fields) ||
      !(iv = readBytes(fields)) || !dbus_message_iter_next(&fields) || !(value = readBytes(fields))) {
    return 1;
  }
  const std::optional<SecureBytes> secret = crypto::decryptSecret(session->key, *iv, *value);
  return secret &&
                 write(STDOUT_FILENO, secret->data(), secret->size()) == static_cast<ssize_t>(secret->size())
             ? 0
             : 1;
}

// Has kwalletd write the wallet that holds a changed item or collection.
int keep(const std::string& changed) {
  const char* provider = std::getenv("PRIVATE_KEYRING_PROVIDER");
  if (provider == nullptr || std::string_view(provider) != "kwallet") return 0;
  const std::string collection = changed.substr(0, changed.find('/', std::strlen(collectionPrefix)));
  const Message labelReply = call(getProperty(collection.c_str(), collectionInterface, "Label"));
  if (!labelReply) return 1;
  DBusMessageIter value;
  const char* label = nullptr;
  if (enterProperty(labelReply, value)) label = readString(value, DBUS_TYPE_STRING);
  const char* wallet = label != nullptr ? label : "";
  const char* application = "floor client";
  const dbus_int64_t windowId = 0;
  Message open = methodCall("/modules/kwalletd5", "org.kde.KWallet", "open");
  if (!dbus_message_append_args(open.get(), DBUS_TYPE_STRING, &wallet, DBUS_TYPE_INT64, &windowId,
                                DBUS_TYPE_STRING, &application, DBUS_TYPE_INVALID)) {
    return 1;
  }
  const Message opened = call(open);
  dbus_int32_t handle = -1;
  if (!opened || !dbus_message_get_args(opened.get(), nullptr, DBUS_TYPE_INT32, &handle, DBUS_TYPE_INVALID)) {
    return 1;
  }
  Message sync = methodCall("/modules/kwalletd5", "org.kde.KWallet", "sync");
  if (!dbus_message_append_args(sync.get(), DBUS_TYPE_INT32, &handle, DBUS_TYPE_STRING, &application,
                                DBUS_TYPE_INVALID)) {
    return 1;
  }
  return call(sync) ? 0 : 1;
}

int update(const std::string& item, const SecureBytes& secret) {
  const std::optional<Session> session = openSession();
  if (!session) return 1;
  Message message = methodCall(item.c_str(), itemInterface, "SetSecret");
  DBusMessageIter iter;
  dbus_message_iter_init_append(message.get(), &iter);
  if (!appendSecret(iter, *session, secret) || !call(message)) return 1;
  return keep(item);
}

int create(const char* service, const char* account, const SecureBytes& secret) {
  Message readAlias = methodCall(servicePath, serviceInterface, "ReadAlias");
  const char* alias = "default";
  if (!dbus_message_append_args(readAlias.get(), DBUS_TYPE_STRING, &alias, DBUS_TYPE_INVALID)) return 1;
  const Message aliasReply = call(readAlias);
  if (!aliasReply) return 1;
  const std::string collection = firstString(aliasReply, DBUS_TYPE_OBJECT_PATH).value_or("/");
  if (collection == "/") return 1;
  const std::optional<Session> session = openSession();
  if (!session) return 1;
  const std::string label = std::string(account) + " (" + service + ")";
  Message message = methodCall(collection.c_str(), collectionInterface, "CreateItem");
  DBusMessageIter iter, properties, entry, value;
  dbus_message_iter_init_append(message.get(), &iter);
  bool built = dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &properties);
  // The label: s.
  built = built && dbus_message_iter_open_container(&properties, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
          append(entry, DBUS_TYPE_STRING, "org.freedesktop.Secret.Item.Label") &&
          dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &value) &&
          append(value, DBUS_TYPE_STRING, label.c_str()) &&
          dbus_message_iter_close_container(&entry, &value) &&
          dbus_message_iter_close_container(&properties, &entry);
  // The attributes: a{ss}.
  built = built && dbus_message_iter_open_container(&properties, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
          append(entry, DBUS_TYPE_STRING, "org.freedesktop.Secret.Item.Attributes") &&
          dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a{ss}", &value) &&
          appendAttributes(
              value,
              {{"xdg:schema", "local.zorbel.GenericPassword"}, {"service", service}, {"account", account}}) &&
          dbus_message_iter_close_container(&entry, &value) &&
          dbus_message_iter_close_container(&properties, &entry);
  built = built && dbus_message_iter_close_container(&iter, &properties) &&
          appendSecret(iter, *session, secret) && append(iter, dbus_bool_t{TRUE});  // replace
  if (!built) return 1;
  // (o item, o prompt)
  const Message created = call(message);
  DBusMessageIter answer;
  const char* prompt = nullptr;
  if (!created || !dbus_message_iter_init(created.get(), &answer) || !dbus_message_iter_next(&answer) ||
      (prompt = readString(answer, DBUS_TYPE_OBJECT_PATH)) == nullptr) {
    return 1;
  }
  const int status = runPrompt(prompt);
  return status == 0 ? keep(collection) : status;
}

int remove(const std::string& item) {
  // (o prompt)
  const std::optional<std::string> prompt =
      firstString(call(methodCall(item.c_str(), itemInterface, "Delete")), DBUS_TYPE_OBJECT_PATH);
  const int status = prompt ? runPrompt(*prompt) : 1;
  return status == 0 ? keep(item) : status;
}

SecureBytes readAll() {
  SecureBytes all;
  std::uint8_t buffer[65536];
  for (ssize_t count; (count = read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
    all.insert(all.end(), buffer, buffer + count);
  }
  return all;
}

// The session bus's address, found as the programs find it:
// DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in XDG_RUNTIME_DIR.
std::optional<std::string> sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return std::nullopt;
  char* escaped = dbus_address_escape_value((std::string(runtime) + "/bus").c_str());
  if (escaped == nullptr) return std::nullopt;
  std::string address = std::string("unix:path=") + escaped;
  dbus_free(escaped);
  return address;
}

// A private connection to the session bus, registered with it (Hello).
DBusConnection* connect() {
  const std::optional<std::string> address = sessionBusAddress();
  if (!address) return nullptr;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* opened = dbus_connection_open_private(address->c_str(), &error);
  if (opened != nullptr) {
    dbus_connection_set_exit_on_disconnect(opened, FALSE);
    if (!dbus_bus_register(opened, &error)) {
      dbus_connection_close(opened);
      dbus_connection_unref(opened);
      opened = nullptr;
    }
  }
  dbus_error_free(&error);
  return opened;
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
  connection = connect();
  if (connection == nullptr) return 1;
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
    status = remove(*item);
  } else if (operation == "update") {
    status = update(*item, readAll());
  }
  dbus_connection_flush(connection);
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  return status;
}
