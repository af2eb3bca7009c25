// A scriptable stand-in for a Secret Service provider, for tests only: it
// owns org.freedesktop.secrets on the bus it is started on and keeps items in
// memory, in one collection ("login", behind the "default" alias), with plain
// and dh-ietf1024-sha256-aes128-cbc-pkcs7 sessions. Its flags make it
// misbehave the ways real providers may:
//
//   --dh-not-supported      OpenSession with the DH algorithm answers NotSupported
//   --foreign-session       GetSecret answers with another session's path
//   --create-item-root      CreateItem answers ("/", "/")
//   --create-prompt=root    CreateItem answers ("/", a prompt) and the prompt
//   --create-prompt=item      completes with "/" (and nothing is stored) or
//                             with the new item's path
//   --malformed=MEMBER      calls of MEMBER are answered with one string
//   --unknown-method-first  the first call of each client is answered UnknownMethod
//   --silent                at the first call, stops answering anything (pings too)
//   --hold-first=SECONDS    the first call is answered after SECONDS; pings at once
//   --delay=SECONDS         every call is answered after SECONDS; pings at once
//   --extra-matches=N       SearchItems adds N more unlocked matches, all
//                           standing for one empty item
//   --locked-hiding=ANSWER  the collection starts locked and, like KeePassXC's
//                           locked database, shows no items (SearchItems and its
//                           Items property find nothing); Unlock, and CreateItem
//                           as KeePassXC does, answer with a prompt that a person
//                           answers "unlock" or "dismiss"
//
//   --seed=SECRET           starts with one item (service "local.zorbel.test",
//                           account "fake.example") holding SECRET, named as
//                           earlier versions of the programs named their items:
//                           labelled "fake.example (local.zorbel.test)", with
//                           service, account and "xdg:schema" only
//   --seed-label=LABEL      the seed is labelled LABEL instead
//   --foreign-seed=SECRET   also one item of another client with the same service
//                           and account but no "xdg:schema", labelled "Another
//                           client's item", listed first
//   --in-vault=WHICH        the seed ("seed") or the other client's item
//                           ("foreign") lives in a second collection, "vault",
//                           that is locked and, like gnome-keyring's locked
//                           keyring, lists its items as locked ones to a search;
//                           GetSecret and SetSecret on them answer IsLocked
//   --vault-answer=ANSWER   Unlock of the vault, or of an item in it, answers
//                           with a prompt that a person answers "unlock" or
//                           "dismiss" (the default)
//   --prompt-log=FILE       appends a line "prompt" to FILE for each prompt shown
//   --call-log=FILE         appends a line to FILE for each call: its member, and
//                           for Get the property's interface and name; for
//                           org.kde.KWallet, "KWallet MEMBER PATH"
//   --kwallet=5|6           also serves kwalletd's own interface (org.kde.KWallet)
//                           at /modules/kwalletd5 or /modules/kwalletd6, as
//                           kwalletd of Plasma 5 or 6 does on the connection of
//                           its Secret Service, with one wallet, "kdewallet",
//                           open: the collection's Label
//   --kwallet-busy          its open is never answered, as when kwalletd shows
//                           a dialog
//
// It also answers org.freedesktop.DBus.Properties.Get for the service's
// Collections, a collection's Locked and Items, and an item's Label and
// Attributes, and Properties.Set for an item's Label and Attributes (which
// replaces them all, as gnome-keyring and kwalletd do).
//
// It writes "ready" on standard output once it owns the name.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "secret_service/session_crypto.h"

namespace {

using namespace zorbel;
using namespace zorbel::secret_service;
using Clock = std::chrono::steady_clock;
using Attributes = std::map<std::string, std::string>;

// Runs a scriptable Secret Service on the user bus from one process. main parses the flags into
// Options, seeds items, takes the well-known name and then loops. onMessage, a bus filter, picks
// out calls to the Secret, Properties and KWallet interfaces and hands them to answer, which
// changes the shared Service state and builds one reply plus any signals. Replies and signals are
// not sent at once: they are queued in Service::outgoing with a due time, and the main loop sends
// them in arrival order once they are due. Items, sessions and prompts are kept in Service maps
// keyed by object path, and every new path takes its number from one shared counter.
constexpr std::string_view collectionPath = "/org/freedesktop/secrets/collection/login";
// Paths with this prefix (match0, match1, …) are never stored in items. GetSecret, SetSecret and
// Delete treat any path that starts with it as an existing, empty, unlocked item.
constexpr std::string_view extraMatchPrefix = "/org/freedesktop/secrets/collection/login/match";
// The second collection exists only when --in-vault is given. It is never a target of CreateItem,
// which only answers on the login collection.
constexpr std::string_view vaultPath = "/org/freedesktop/secrets/collection/vault";

// Holds the parsed command-line flags. Strings that are empty mean the flag was not given. parse
// checks the values of --kwallet, --in-vault and --vault-answer, but it stores the values of
// --create-prompt and --locked-hiding as given.
struct Options {
  bool dhNotSupported = false;
  bool foreignSession = false;
  bool createItemRoot = false;
  std::string createPrompt;  // "", "root" or "item"
  std::string malformed;
  bool unknownMethodFirst = false;
  bool silent = false;
  double holdFirst = 0;
  double delay = 0;
  long extraMatches = 0;
  std::string lockedHiding;  // "", "unlock" or "dismiss"
  std::string seed;
  std::string promptLog;
  std::string foreignSeed;
  std::string callLog;
  std::string kwallet;  // "", "5" or "6"
  bool kwalletBusy = false;
  std::string seedLabel = "fake.example (local.zorbel.test)";
  std::string inVault;  // "", "seed" or "foreign"
  std::string vaultAnswer = "dismiss";
};

// The attributes map is compared whole for CreateItem's replacement and replaced whole by
// Properties.Set.
struct Item {
  Attributes attributes;
  SecureBytes secret;
  std::string label;
};

// A session with no key is a plain session, and its secrets cross the bus unencrypted. A key is
// present only for the DH algorithm.
struct Session {
  std::optional<SecureBytes> key;
};

// The message holds its own reference until the main loop sends it and unrefs it. Due times come
// from onMessage, one per call, shared by that call's reply and signals.
struct Outgoing {
  sd_bus_message* message;
  Clock::time_point due;
};

// Holds all mutable state, shared between main, onMessage and answer through the filter's userdata
// pointer. The std::map containers keep paths in lexicographic order, and that is the order in
// which SearchItems and Items list them.
struct Service {
  Options options;
  sd_bus* bus = nullptr;
  std::map<std::string, Item> items;
  std::map<std::string, Session> sessions;
  std::map<std::string, std::string> prompts;  // prompt path -> result path
  std::map<std::string, Item> pending;         // prompt path -> item it creates
  // Unique bus names of senders already seen; only --unknown-method-first consults this set.
  std::set<std::string> clients;
  std::deque<Outgoing> outgoing;
  // Shared by every newPath call, so items, sessions and prompts number in one sequence.
  int counter = 0;
  // Set after the first call of any client, so --hold-first delays one reply in the process's
  // whole life.
  bool firstCallSeen = false;
  // Login collection locked. It starts true only with --locked-hiding and is cleared only by an
  // "unlock" answer to a prompt.
  bool locked = false;
  // Vault locked. It starts true whenever a vault is used and is cleared only when a vault prompt
  // is answered "unlock".
  bool vaultLocked = false;

  // Increments before appending. With a seed, the seed takes ".../item1" and the first OpenSession
  // then gets ".../session/s2".
  std::string newPath(const std::string& prefix) { return prefix + std::to_string(++counter); }
  bool usesVault() const { return !options.inVault.empty(); }
  // Matches the vault path itself or anything below it. A path such as ".../vault2" is not
  // matched, because the character after the prefix is '2', not '/'. Indexing is in range because
  // starts_with without equality means the path is longer than the prefix.
  static bool inVault(std::string_view path) {
    return path == vaultPath || (path.starts_with(vaultPath) && path[vaultPath.size()] == '/');
  }
  // Unlock also uses this check on the vault's own path, so asking to unlock the collection itself
  // yields a prompt.
  bool lockedItem(std::string_view path) const { return vaultLocked && inVault(path); }
};

// Reads an a{ss} into the caller's map without clearing it, so a repeated key keeps its last
// value. It returns a negative errno from sd-bus on a malformed array.
int readAttributes(sd_bus_message* m, Attributes& attributes) {
  int r = sd_bus_message_enter_container(m, 'a', "{ss}");
  if (r < 0) return r;
  const char* key = nullptr;
  const char* value = nullptr;
  while ((r = sd_bus_message_read(m, "{ss}", &key, &value)) > 0) attributes[key] = value;
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Reads a secret struct; false when its session is unknown or it does not
// decrypt.
bool readSecret(Service& service, sd_bus_message* m, SecureBytes& secret) {
  const char* session = nullptr;
  const void* parameters = nullptr;
  std::size_t parametersSize = 0;
  const void* value = nullptr;
  std::size_t valueSize = 0;
  const char* type = nullptr;
  int r = sd_bus_message_enter_container(m, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_read_basic(m, 'o', &session);
  if (r >= 0) r = sd_bus_message_read_array(m, 'y', &parameters, &parametersSize);
  if (r >= 0) r = sd_bus_message_read_array(m, 'y', &value, &valueSize);
  if (r >= 0) r = sd_bus_message_read_basic(m, 's', &type);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return false;
  const auto found = service.sessions.find(session);
  if (found == service.sessions.end()) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(value);
  if (!found->second.key) {
    secret.assign(bytes, bytes + valueSize);
    return true;
  }
  auto plain = decryptSecret(
      *found->second.key, {static_cast<const std::uint8_t*>(parameters), parametersSize}, {bytes, valueSize});
  if (!plain) return false;
  secret = std::move(*plain);
  return true;
}

// pathToName becomes the struct's session path. GetSecret passes a foreign path here with
// --foreign-session, while the encryption still uses the caller's real session. The content type
// is always "text/plain".
int appendSecret(sd_bus_message* reply, const Session& session, const SecureBytes& secret,
                 const std::string& pathToName) {
  int r = sd_bus_message_open_container(reply, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', pathToName.c_str());
  if (!session.key) {
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', nullptr, 0);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', secret.data(), secret.size());
  } else {
    // A fresh random IV is drawn for every reply, so the same secret gives different ciphertext
    // each time. The -EIO returns leave the container open, and answer turns that into a Failed
    // error.
    std::uint8_t iv[aesBlockBytes];
    if (!fillRandom(iv)) return -EIO;
    std::vector<std::uint8_t> ciphertext(encryptedSize(secret.size()));
    if (!encryptSecret(*session.key, secret, iv, ciphertext)) return -EIO;
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', iv, sizeof iv);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', ciphertext.data(), ciphertext.size());
  }
  if (r >= 0) r = sd_bus_message_append_basic(reply, 's', "text/plain");
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// Builds the reply to one call (or an error); null when it was sent already.
sd_bus_message* answer(Service& service, sd_bus_message* m, std::vector<sd_bus_message*>& after) {
  const std::string member = sd_bus_message_get_member(m);
  const std::string path = sd_bus_message_get_path(m);
  sd_bus_message* reply = nullptr;
  auto error = [&](const char* name, const char* text) {
    sd_bus_message_new_method_errorf(m, &reply, name, "%s", text);
    return reply;
  };
  // The success reply is created before the checks below, so a malformed answer and each branch
  // only append to it.
  if (sd_bus_message_new_method_return(m, &reply) < 0) return nullptr;
  // The file is opened and closed per call so that lines are on disk while the service keeps
  // running. onMessage only passes calls with an interface, so get_interface is non-null here.
  if (FILE* log =
          service.options.callLog.empty() ? nullptr : std::fopen(service.options.callLog.c_str(), "a")) {
    const char* interface = nullptr;
    const char* name = nullptr;
    if (std::string_view(sd_bus_message_get_interface(m)) == "org.kde.KWallet") {
      std::fprintf(log, "KWallet %s %s\n", member.c_str(), path.c_str());
    } else if ((member == "Get" || member == "Set") && sd_bus_message_read(m, "ss", &interface, &name) >= 0) {
      std::fprintf(log, "%s %s.%s\n", member.c_str(), interface, name);
      // The log read consumed the two strings, and the Get/Set branches must read them again, so
      // the whole message is rewound.
      sd_bus_message_rewind(m, 1);
    } else {
      std::fprintf(log, "%s\n", member.c_str());
    }
    std::fclose(log);
  }
  // This check runs before any interface check. --malformed=Get therefore breaks every
  // Properties.Get, and it works for KWallet members too. The reply carries one string whatever
  // signature the caller expects.
  if (member == service.options.malformed) {
    sd_bus_message_append(reply, "s", "malformed");
    return reply;
  }
  int r = 0;
  if (std::string_view(sd_bus_message_get_interface(m)) == "org.kde.KWallet") {
    // KWallet calls are answered only on the module path matching --kwallet, e.g.
    // "/modules/kwalletd6" for --kwallet=6. Any other path, or no flag at all, gives
    // UnknownObject.
    if (service.options.kwallet.empty() || path != "/modules/kwalletd" + service.options.kwallet) {
      return error("org.freedesktop.DBus.Error.UnknownObject", "no such object");
    }
    if (member == "isEnabled" || member == "isOpen") {
      r = sd_bus_message_append(reply, "b", 1);
    } else if (member == "open") {
      // Dropping the reply means the caller gets nothing until its own timeout, while later calls
      // are still answered.
      if (service.options.kwalletBusy) {  // queued behind a dialog nobody answers
        sd_bus_message_unref(reply);
        return nullptr;
      }
      r = sd_bus_message_append(reply, "i", 7);
    } else if (member == "sync" || member == "close") {
      r = sd_bus_message_append(reply, "i", 0);
    } else {
      return error("org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  } else if (member == "OpenSession") {
    const char* algorithm = nullptr;
    r = sd_bus_message_read_basic(m, 's', &algorithm);
    if (r < 0) return error("org.freedesktop.DBus.Error.InvalidArgs", "no algorithm");
    // The path number is taken before the algorithm is checked, so a rejected OpenSession still
    // uses up a counter value.
    const std::string sessionPath = service.newPath("/org/freedesktop/secrets/session/s");
    if (std::string_view(algorithm) == "plain") {
      service.sessions[sessionPath] = Session{};
      r = sd_bus_message_append(reply, "vo", "s", "", sessionPath.c_str());
    } else if (std::string_view(algorithm) == "dh-ietf1024-sha256-aes128-cbc-pkcs7" &&
               !service.options.dhNotSupported) {
      const void* peer = nullptr;
      std::size_t peerSize = 0;
      r = sd_bus_message_enter_container(m, 'v', "ay");
      if (r >= 0) r = sd_bus_message_read_array(m, 'y', &peer, &peerSize);
      // The service's key pair is generated per session. The shared secret of the peer's public
      // key and this pair becomes the AES key, and only the public half is returned, in a variant
      // of ay.
      std::optional<DhKeyPair> pair = DhKeyPair::generate();
      if (r < 0 || !pair) return error("org.freedesktop.DBus.Error.InvalidArgs", "bad public key");
      auto key = pair->deriveSessionKey({static_cast<const std::uint8_t*>(peer), peerSize});
      if (!key) return error("org.freedesktop.DBus.Error.InvalidArgs", "bad public key");
      service.sessions[sessionPath] = Session{std::move(key)};
      r = sd_bus_message_open_container(reply, 'v', "ay");
      if (r >= 0)
        r = sd_bus_message_append_array(reply, 'y', pair->publicKey().data(), pair->publicKey().size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', sessionPath.c_str());
    } else {
      return error("org.freedesktop.DBus.Error.NotSupported", "algorithm not supported");
    }
  } else if (member == "SearchItems") {
    // An empty attribute set matches every visible item.
    Attributes wanted;
    if (readAttributes(m, wanted) < 0) return error("org.freedesktop.DBus.Error.InvalidArgs", "attributes");
    std::vector<std::string> unlocked, locked;
    for (const auto& [itemPath, item] : service.items) {
      // A locked login collection hides its items; the vault lists them.
      bool matches = !service.locked || Service::inVault(itemPath);
      for (const auto& [key, value] : wanted) {
        const auto found = item.attributes.find(key);
        matches = matches && found != item.attributes.end() && found->second == value;
      }
      // Only vault items are ever listed as locked, and only while the vault is locked. A hidden
      // login item appears in neither list.
      if (matches) (service.lockedItem(itemPath) ? locked : unlocked).push_back(itemPath);
    }
    // The extra matches are appended after the real unlocked items and appear even while the login
    // collection is locked.
    for (long i = 0; i < service.options.extraMatches; ++i) {
      unlocked.push_back(std::string(extraMatchPrefix) + std::to_string(i));
    }
    // The reply is two arrays in a fixed order, unlocked first, then locked.
    for (const std::vector<std::string>* list : {&unlocked, &locked}) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "o");
      for (const std::string& itemPath : *list) {
        if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', itemPath.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
  } else if (member == "Get") {
    const char* interface = nullptr;
    const char* name = nullptr;
    r = sd_bus_message_read(m, "ss", &interface, &name);
    const std::string property = r >= 0 ? std::string(interface) + "." + name : std::string();
    // The item lookup happens for every Get, and only the Item.* branches use it. Extra match
    // paths are not in items, so their properties give UnknownProperty.
    const auto item = service.items.find(path);
    // The collection's Label is served only on the login path and is always "kdewallet", the
    // wallet name the KWallet side reports as open.
    if (property == "org.freedesktop.Secret.Collection.Label" && path == collectionPath) {
      r = sd_bus_message_append(reply, "v", "s", "kdewallet");
    } else if (property == "org.freedesktop.Secret.Service.Collections" && service.usesVault()) {
      r = sd_bus_message_append(reply, "v", "ao", 2, std::string(collectionPath).c_str(),
                                std::string(vaultPath).c_str());
    } else if (property == "org.freedesktop.Secret.Service.Collections") {
      r = sd_bus_message_append(reply, "v", "ao", 1, std::string(collectionPath).c_str());
    } else if (property == "org.freedesktop.Secret.Collection.Locked" && path == collectionPath) {
      r = sd_bus_message_append(reply, "v", "b", service.locked ? 1 : 0);
    } else if (property == "org.freedesktop.Secret.Collection.Locked" && path == vaultPath) {
      r = sd_bus_message_append(reply, "v", "b", service.vaultLocked ? 1 : 0);
    } else if (property == "org.freedesktop.Secret.Collection.Items" &&
               (path == collectionPath || path == vaultPath)) {
      // The vault's Items lists its items whether or not the vault is locked. The login collection
      // lists none while it is locked.
      const bool vault = path == vaultPath;
      r = sd_bus_message_open_container(reply, 'v', "ao");
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "o");
      for (const auto& [itemPath, listed] : service.items) {
        const bool shown =
            vault ? Service::inVault(itemPath) : !Service::inVault(itemPath) && !service.locked;
        if (r >= 0 && shown) r = sd_bus_message_append_basic(reply, 'o', itemPath.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    } else if (property == "org.freedesktop.Secret.Item.Label" && item != service.items.end()) {
      r = sd_bus_message_append(reply, "v", "s", item->second.label.c_str());
    } else if (property == "org.freedesktop.Secret.Item.Attributes" && item != service.items.end()) {
      r = sd_bus_message_open_container(reply, 'v', "a{ss}");
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{ss}");
      for (const auto& [key, value] : item->second.attributes) {
        if (r >= 0) r = sd_bus_message_append(reply, "{ss}", key.c_str(), value.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    } else {
      return error("org.freedesktop.DBus.Error.UnknownProperty", "no such property");
    }
  } else if (member == "Set") {
    const char* interface = nullptr;
    const char* name = nullptr;
    r = sd_bus_message_read(m, "ss", &interface, &name);
    const std::string property = r >= 0 ? std::string(interface) + "." + name : std::string();
    // Set applies to items only. Existence is checked before lock state, so a missing path gives
    // NoSuchObject even on a vault path, and the property name is only looked at after both
    // checks.
    const auto item = service.items.find(path);
    if (item == service.items.end())
      return error("org.freedesktop.Secret.Error.NoSuchObject", "no such item");
    if (service.lockedItem(path)) return error("org.freedesktop.Secret.Error.IsLocked", "locked");
    if (property == "org.freedesktop.Secret.Item.Label") {
      const char* label = nullptr;
      r = sd_bus_message_read(m, "v", "s", &label);
      if (r < 0) return error("org.freedesktop.DBus.Error.InvalidArgs", "label");
      item->second.label = label;
    } else if (property == "org.freedesktop.Secret.Item.Attributes") {
      Attributes attributes;
      r = sd_bus_message_enter_container(m, 'v', "a{ss}");
      if (r >= 0) r = readAttributes(m, attributes);
      if (r < 0) return error("org.freedesktop.DBus.Error.InvalidArgs", "attributes");
      // The old attributes are dropped entirely, so any key not sent is gone afterwards.
      item->second.attributes = std::move(attributes);
    } else {
      return error("org.freedesktop.DBus.Error.PropertyReadOnly", "not writable");
    }
  } else if (member == "Unlock" && service.locked) {
    const std::string prompt = service.newPath("/org/freedesktop/secrets/prompt/u");
    service.prompts[prompt] = "unlock";
    r = sd_bus_message_append(reply, "aoo", 0, prompt.c_str());
  } else if (member == "Unlock") {
    std::vector<std::string> paths;
    r = sd_bus_message_enter_container(m, 'a', "o");
    const char* p = nullptr;
    while (r >= 0 && (r = sd_bus_message_read_basic(m, 'o', &p)) > 0) paths.emplace_back(p);
    // One locked vault path among the requested ones is enough for the whole call to get a prompt
    // marked "vault", and no path is reported unlocked.
    if (std::any_of(paths.begin(), paths.end(),
                    [&](const std::string& q) { return service.lockedItem(q); })) {
      const std::string prompt = service.newPath("/org/freedesktop/secrets/prompt/v");
      service.prompts[prompt] = "vault";
      r = sd_bus_message_append(reply, "aoo", 0, prompt.c_str());
      return r < 0 ? error("org.freedesktop.DBus.Error.Failed", std::strerror(-r)) : reply;
    }
    // Nothing needs unlocking, so every requested path, known or not, is echoed back as unlocked
    // with "/" as the prompt.
    r = sd_bus_message_open_container(reply, 'a', "o");
    for (const std::string& p2 : paths) {
      if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', p2.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', "/");
  } else if (member == "ReadAlias") {
    // Every alias name resolves to the login collection; the argument is not read.
    r = sd_bus_message_append_basic(reply, 'o', std::string(collectionPath).c_str());
  } else if (member == "CreateItem" && path == collectionPath) {
    Attributes attributes;
    std::string label;
    // Walks the a{sv} of properties, keeping Attributes and Label and skipping any other entry's
    // variant. A missing Label leaves the item labelled "".
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* name = nullptr;
      r = sd_bus_message_read_basic(m, 's', &name);
      if (r >= 0 && std::string_view(name) == "org.freedesktop.Secret.Item.Attributes") {
        r = sd_bus_message_enter_container(m, 'v', "a{ss}");
        if (r >= 0) r = readAttributes(m, attributes);
        if (r >= 0) r = sd_bus_message_exit_container(m);
      } else if (r >= 0 && std::string_view(name) == "org.freedesktop.Secret.Item.Label") {
        const char* text = nullptr;
        r = sd_bus_message_read(m, "v", "s", &text);
        if (r >= 0) label = text;
      } else if (r >= 0) {
        r = sd_bus_message_skip(m, "v");
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    SecureBytes secret;
    // An unknown session or a secret that does not decrypt rejects the whole call before anything
    // is stored.
    if (r < 0 || !readSecret(service, m, secret)) {
      return error("org.freedesktop.DBus.Error.InvalidArgs", "bad item");
    }
    // --create-item-root wins over locking and prompts, and nothing is stored.
    if (service.options.createItemRoot) {
      r = sd_bus_message_append(reply, "oo", "/", "/");
    } else if (service.locked) {
      // Unlocked by the prompt, then created.
      const std::string prompt = service.newPath("/org/freedesktop/secrets/prompt/c");
      // The item waits in pending under the prompt's path, and Prompt stores it only if the answer
      // is "unlock".
      service.prompts[prompt] = "unlock";
      service.pending[prompt] = Item{attributes, std::move(secret), label};
      r = sd_bus_message_append(reply, "oo", "/", prompt.c_str());
    } else {
      std::string itemPath;
      // An item whose attributes equal the new ones exactly is overwritten at its path. Of several
      // such items, the last in path order is taken. Otherwise a new ".../login/itemN" path is
      // made.
      for (const auto& [existing, item] : service.items) {
        if (item.attributes == attributes) itemPath = existing;
      }
      if (itemPath.empty()) itemPath = service.newPath(std::string(collectionPath) + "/item");
      // A prompt completing with "/" created nothing.
      if (service.options.createPrompt != "root")
        service.items[itemPath] = Item{attributes, std::move(secret), label};
      if (service.options.createPrompt.empty()) {
        r = sd_bus_message_append(reply, "oo", itemPath.c_str(), "/");
      } else {
        const std::string prompt = service.newPath("/org/freedesktop/secrets/prompt/p");
        // The prompt's result is the path its Completed signal will carry: "/" for root, where
        // nothing was stored, or the item's path.
        service.prompts[prompt] = service.options.createPrompt == "root" ? "/" : itemPath;
        r = sd_bus_message_append(reply, "oo", "/", prompt.c_str());
      }
    }
  } else if (member == "Prompt") {
    // Prompts are looked up by the call's object path, and entries are never removed, so a prompt
    // can be called again.
    const auto found = service.prompts.find(path);
    if (found == service.prompts.end())
      return error("org.freedesktop.Secret.Error.NoSuchObject", "no prompt");
    if (FILE* log = service.options.promptLog.empty() ? nullptr
                                                      : std::fopen(service.options.promptLog.c_str(), "a")) {
      std::fputs("prompt\n", log);
      std::fclose(log);
    }
    sd_bus_message* signal = nullptr;
    // The Completed signal is emitted from the prompt's own path. Its body is (dismissed, result),
    // with the result variant typed "o" for create prompts and "ao" for unlock prompts.
    r = sd_bus_message_new_signal(service.bus, &signal, path.c_str(), "org.freedesktop.Secret.Prompt",
                                  "Completed");
    // The value stored for a prompt selects the outcome. "vault" and "unlock" are markers; any
    // other value is a literal result path from --create-prompt.
    if (found->second == "vault") {
      const bool unlocked = service.options.vaultAnswer == "unlock";
      if (unlocked) service.vaultLocked = false;
      if (r >= 0 && unlocked)
        r = sd_bus_message_append(signal, "bv", 0, "ao", 1, std::string(vaultPath).c_str());
      if (r >= 0 && !unlocked) r = sd_bus_message_append(signal, "bv", 1, "ao", 0);
    } else if (found->second != "unlock") {
      if (r >= 0) r = sd_bus_message_append(signal, "bv", 0, "o", found->second.c_str());
    } else if (service.options.lockedHiding == "unlock" && service.pending.contains(path)) {
      service.locked = false;
      // The pending item gets a fresh path, not one found by matching attributes, and the
      // collection stays unlocked for later calls.
      const std::string itemPath = service.newPath(std::string(collectionPath) + "/item");
      service.items[itemPath] = std::move(service.pending[path]);
      if (r >= 0) r = sd_bus_message_append(signal, "bv", 0, "o", itemPath.c_str());
    } else if (service.options.lockedHiding == "unlock") {
      service.locked = false;
      if (r >= 0) r = sd_bus_message_append(signal, "bv", 0, "ao", 1, std::string(collectionPath).c_str());
    } else if (service.pending.contains(path)) {
      if (r >= 0) r = sd_bus_message_append(signal, "bv", 1, "o", "/");
    } else {
      if (r >= 0) r = sd_bus_message_append(signal, "bv", 1, "ao", 0);
    }
    // The signal is queued after the reply, with the same due time, so a client sees the Prompt
    // call's empty reply before Completed.
    if (r >= 0) after.push_back(signal);
  } else if (member == "GetSecret" || member == "SetSecret" || member == "Delete") {
    const bool extra = path.starts_with(extraMatchPrefix);
    const auto item = service.items.find(path);
    if (!extra && item == service.items.end()) {
      return error("org.freedesktop.Secret.Error.NoSuchObject", "no such item");
    }
    // Delete works even on a locked vault item. GetSecret and SetSecret answer IsLocked there, but
    // only after the item is found.
    if (member != "Delete" && service.lockedItem(path)) {
      return error("org.freedesktop.Secret.Error.IsLocked", "the item's collection is locked");
    }
    if (member == "GetSecret") {
      const char* sessionPath = nullptr;
      r = sd_bus_message_read_basic(m, 'o', &sessionPath);
      // A failed read leaves sessionPath unset, so it is treated like an unknown session instead
      // of being looked up.
      const auto session = r >= 0 ? service.sessions.find(sessionPath) : service.sessions.end();
      if (session == service.sessions.end())
        return error("org.freedesktop.Secret.Error.NoSession", "no session");
      const std::string named =
          service.options.foreignSession ? "/org/freedesktop/secrets/session/foreign" : sessionPath;
      // An extra match always yields an empty secret. The item iterator is used only for real
      // items, since it is end() for extra paths.
      r = appendSecret(reply, session->second, extra ? SecureBytes{} : item->second.secret, named);
    } else if (member == "SetSecret") {
      SecureBytes secret;
      if (!readSecret(service, m, secret))
        return error("org.freedesktop.DBus.Error.InvalidArgs", "bad secret");
      // SetSecret on an extra match decodes the secret and then discards it.
      if (!extra) item->second.secret = std::move(secret);
    } else {
      if (!extra) service.items.erase(item);
      // Delete always answers "/", meaning no prompt, including for extra match paths that were
      // never stored.
      r = sd_bus_message_append_basic(reply, 'o', "/");
    }
  } else {
    return error("org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
  if (r < 0) return error("org.freedesktop.DBus.Error.Failed", std::strerror(-r));
  return reply;
}

// Filters every incoming message. Returning 0 leaves it to sd-bus's own handling, so signals, Peer
// pings and other interfaces are never queued or delayed here. Returning 1 marks the call as
// handled by this service. Replies are only queued here; the main loop sends them once due.
int onMessage(sd_bus_message* m, void* data, sd_bus_error*) {
  auto& service = *static_cast<Service*>(data);
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
  const char* interface = sd_bus_message_get_interface(m);
  if (interface == nullptr || (!std::string_view(interface).starts_with("org.freedesktop.Secret.") &&
                               std::string_view(interface) != "org.freedesktop.DBus.Properties" &&
                               std::string_view(interface) != "org.kde.KWallet")) {
    return 0;
  }
  if (service.options.silent) {
    // Blocking inside the filter stops the whole process loop, so even pings that sd-bus would
    // answer itself go unanswered.
    for (;;) pause();  // a stopped service: nothing is read or answered any more
  }
  const char* sender = sd_bus_message_get_sender(m);
  // insert reports true only the first time a sender name is seen, so each client gets exactly one
  // UnknownMethod before normal answers.
  const bool firstOfClient = sender != nullptr && service.clients.insert(sender).second;
  sd_bus_message* reply = nullptr;
  std::vector<sd_bus_message*> after;
  if (service.options.unknownMethodFirst && firstOfClient) {
    sd_bus_message_new_method_errorf(m, &reply, "org.freedesktop.DBus.Error.UnknownMethod", "not yet");
  } else {
    reply = answer(service, m, after);
  }
  // Example: --delay=1 --hold-first=3 makes the first call due after 4 seconds and later calls
  // after 1 second. Because the queue is sent strictly in order, replies behind a held one also
  // wait for it.
  double delay = service.options.delay;
  if (!service.firstCallSeen) delay += service.options.holdFirst;
  service.firstCallSeen = true;
  const auto due =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
  if (reply != nullptr) service.outgoing.push_back({reply, due});
  for (sd_bus_message* signal : after) service.outgoing.push_back({signal, due});
  return 1;
}

// Flags and their values are matched exactly. An unknown flag, or a --kwallet, --in-vault or
// --vault-answer value outside its allowed set, fails the parse. An empty value such as "--seed="
// is accepted and means the flag was not given.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      // Requiring '=' right after the name keeps prefixes apart. For "--seed-label=x",
      // value("--seed") sees '-' at that position and returns nullopt, so the argument reaches the
      // --seed-label branch.
      if (!argument.starts_with(name) || argument.size() <= name.size() || argument[name.size()] != '=') {
        return std::nullopt;
      }
      return std::string(argument.substr(name.size() + 1));
    };
    if (argument == "--dh-not-supported") {
      options.dhNotSupported = true;
    } else if (argument == "--foreign-session") {
      options.foreignSession = true;
    } else if (argument == "--create-item-root") {
      options.createItemRoot = true;
    } else if (auto prompt = value("--create-prompt")) {
      options.createPrompt = *prompt;
    } else if (auto member = value("--malformed")) {
      options.malformed = *member;
    } else if (argument == "--unknown-method-first") {
      options.unknownMethodFirst = true;
    } else if (argument == "--silent") {
      options.silent = true;
    } else if (auto hold = value("--hold-first")) {
      // std::stod and std::stol take the leading number; a value that does not start with one
      // makes them throw.
      options.holdFirst = std::stod(*hold);
    } else if (auto delay = value("--delay")) {
      options.delay = std::stod(*delay);
    } else if (auto extra = value("--extra-matches")) {
      options.extraMatches = std::stol(*extra);
    } else if (auto answer = value("--locked-hiding")) {
      options.lockedHiding = *answer;
    } else if (auto seed = value("--seed")) {
      options.seed = *seed;
    } else if (auto log = value("--prompt-log")) {
      options.promptLog = *log;
    } else if (auto label = value("--seed-label")) {
      options.seedLabel = *label;
    } else if (auto foreign = value("--foreign-seed")) {
      options.foreignSeed = *foreign;
    } else if (auto calls = value("--call-log")) {
      options.callLog = *calls;
    } else if (auto kwallet = value("--kwallet"); kwallet && (*kwallet == "5" || *kwallet == "6")) {
      options.kwallet = *kwallet;
    } else if (argument == "--kwallet-busy") {
      options.kwalletBusy = true;
    } else if (auto which = value("--in-vault"); which && (*which == "seed" || *which == "foreign")) {
      options.inVault = *which;
    } else if (auto vault = value("--vault-answer"); vault && (*vault == "unlock" || *vault == "dismiss")) {
      options.vaultAnswer = *vault;
    } else {
      std::fprintf(stderr, "fake_secret_service: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

// Seeds state from the options, joins the user bus and then alternates between processing one
// message and sending due replies, waiting only when neither has work.
int main(int argc, char** argv) {
  Service service;
  if (!parse(argc, argv, service.options)) return 64;
  service.locked = !service.options.lockedHiding.empty();
  // The vault starts locked whenever one is used, and only a vault prompt answered "unlock" opens
  // it.
  service.vaultLocked = service.usesVault();
  // Gives the vault path to the item named by --in-vault and the login path to any other.
  const auto home = [&service](const char* which) {
    return std::string(service.options.inVault == which ? vaultPath : collectionPath);
  };
  if (!service.options.seed.empty()) {
    // The seed is created first, so its path is ".../item1" in its collection.
    service.items[service.newPath(home("seed") + "/item")] =
        Item{{{"xdg:schema", "local.zorbel.GenericPassword"},
              {"service", "local.zorbel.test"},
              {"account", "fake.example"}},
             secureBytesOf(service.options.seed),
             service.options.seedLabel};
  }
  if (!service.options.foreignSeed.empty()) {
    // Listed before the seed: paths are listed in their order.
    service.items[home("foreign") + "/foreign"] =
        Item{{{"service", "local.zorbel.test"}, {"account", "fake.example"}},
             secureBytesOf(service.options.foreignSeed),
             "Another client's item"};
  }
  int r = sd_bus_open_user(&service.bus);
  // The filter sees every incoming message before sd-bus dispatches it, which is why no objects or
  // vtables are registered.
  if (r >= 0) r = sd_bus_add_filter(service.bus, nullptr, onMessage, &service);
  if (r >= 0) {
    // With these flags the service takes the name from any current owner and lets a later one take
    // it away.
    r = sd_bus_request_name(service.bus, "org.freedesktop.secrets",
                            SD_BUS_NAME_REPLACE_EXISTING | SD_BUS_NAME_ALLOW_REPLACEMENT);
  }
  if (r < 0) {
    std::fprintf(stderr, "fake_secret_service: %s\n", std::strerror(-r));
    return 70;
  }
  // The flush makes the line visible at once to a test reading the pipe.
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    // A positive result means a message was handled, and more may be waiting.
    r = sd_bus_process(service.bus, nullptr);
    if (r < 0) return 70;
    const auto now = Clock::now();
    // Only the front is checked, so a later entry with an earlier due time still waits for the
    // ones ahead of it.
    while (!service.outgoing.empty() && service.outgoing.front().due <= now) {
      sd_bus_send(service.bus, service.outgoing.front().message, nullptr);
      sd_bus_message_unref(service.outgoing.front().message);
      service.outgoing.pop_front();
    }
    // After real work, the loop processes again before waiting, so queued input is drained first.
    if (r > 0) continue;
    // With nothing queued, the wait has no timeout and lasts until the bus has traffic. Otherwise
    // it lasts until the front entry is due, in microseconds, or 0 if that time has already
    // passed.
    std::uint64_t timeout = UINT64_MAX;
    if (!service.outgoing.empty()) {
      const auto left = service.outgoing.front().due - Clock::now();
      timeout = left.count() <= 0 ? 0
                                  : static_cast<std::uint64_t>(
                                        std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    }
    if (sd_bus_wait(service.bus, timeout) < 0) return 70;
  }
}
