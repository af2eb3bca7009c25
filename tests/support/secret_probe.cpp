// A Secret Service client for tests that look at items as any other client of
// the keyring sees them: one connection, a "plain" session (the secret moves
// unencrypted, which every provider offers), blocking sd-bus calls. It is no
// product code and does no checks beyond what the next call needs.
//
// Usage: secret_probe OPERATION ARGUMENT...
//   items ATTRIBUTE=VALUE...     the path of every matching item in any
//                                collection, one a line, unlocked ones first
//   secrets ATTRIBUTE=VALUE...   for each unlocked match, one line:
//                                PATH <tab> CONTENT-TYPE <tab> SECRET-AS-HEX
//   names ATTRIBUTE=VALUE...     for each unlocked match, one line: PATH <tab>
//                                LABEL, then <tab> NAME=VALUE for each of its
//                                attributes, sorted by name
//   create LABEL CONTENT-TYPE ATTRIBUTE=VALUE...
//                                a new item in the collection behind the
//                                "default" alias (replace not set), its secret
//                                the whole of standard input; prints its path
// Exit status: 0 done, 1 a call failed (the reason on standard error), 64 usage.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The Secret Service's well-known bus name, root object and interface; items, collections and
// prompts are reached under the same bus name through their own object paths.
constexpr const char* serviceName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";

// The single connection for the whole run: main opens it after the arguments check out, every
// helper uses it, and main closes it at the end.
sd_bus* bus = nullptr;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Returns true and prints a reason only for a negative r. When the bus error carries a message,
// that message is printed instead of strerror(-r), so a refusal from the service is shown in the
// service's own words.
bool failed(int r, const char* what, const sd_bus_error* error = nullptr) {
  if (r >= 0) return false;
  std::fprintf(stderr, "secret_probe: %s: %s\n", what,
               error != nullptr && error->message != nullptr ? error->message : std::strerror(-r));
  return true;
}

// Writes the attributes as one a{ss} dictionary, in the order given. Each step runs only while the
// earlier ones succeeded, so the first negative result is the one returned. An empty list still
// writes a valid empty dictionary.
int appendAttributes(sd_bus_message* m, const Attributes& attributes) {
  int r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (const auto& [name, value] : attributes) {
    if (r >= 0) r = sd_bus_message_append(m, "{ss}", name.c_str(), value.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Reads one ao array from the message's current position, appending each path. read_basic returns
// 0 at the array's end, which ends the loop without an error.
int readPaths(sd_bus_message* m, std::vector<std::string>& paths) {
  int r = sd_bus_message_enter_container(m, 'a', "o");
  const char* path = nullptr;
  while (r >= 0 && (r = sd_bus_message_read_basic(m, 'o', &path)) > 0) paths.emplace_back(path);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

// SearchItems: unlocked matches, then locked ones. False on failure.
bool search(const Attributes& attributes, std::vector<std::string>& unlocked,
            std::vector<std::string>& locked) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r =
      sd_bus_message_new_method_call(bus, &call, serviceName, servicePath, serviceInterface, "SearchItems");
  if (r >= 0) r = appendAttributes(call, attributes);
  // Waits up to 60 seconds (the timeout is given in microseconds) for the reply.
  if (r >= 0) r = sd_bus_call(bus, call, 60'000'000, &error, &reply);
  // SearchItems answers with two arrays, one after the other, so the unlocked paths must be read
  // before the locked ones.
  if (r >= 0) r = readPaths(reply, unlocked);
  if (r >= 0) r = readPaths(reply, locked);
  const bool ok = !failed(r, "SearchItems", &error);
  sd_bus_error_free(&error);
  // Both messages are released on every path. A message that was never created is still null, and
  // unref does nothing with null.
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  return ok;
}

std::string openPlainSession() {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Asks for the "plain" algorithm with an empty string as its input variant. The reply starts
  // with the output variant, which is skipped, and the session path follows it.
  int r = sd_bus_call_method(bus, serviceName, servicePath, serviceInterface, "OpenSession", &error, &reply,
                             "sv", "plain", "s", "");
  const char* path = nullptr;
  if (r >= 0) r = sd_bus_message_skip(reply, "v");
  if (r >= 0) r = sd_bus_message_read_basic(reply, 'o', &path);
  // The path points into the reply, so it is copied into the string before the reply is released.
  // An empty result tells the callers the session could not be opened.
  std::string session = failed(r, "OpenSession", &error) ? "" : path;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return session;
}

// Runs the prompt a call answered with ("/" for none) to its Completed
// signal: KeePassXC answers CreateItem with one. 0 done, 1 dismissed or failed.
int runPrompt(const std::string& prompt) {
  // "/" is how a Secret Service call says no prompt is needed.
  if (prompt == "/") return 0;
  int completed = -1;  // then 0 done, 1 dismissed
  sd_bus_slot* slot = nullptr;
  // Reads the signal's dismissed flag. If that read fails, the flag stays 1, so an unreadable
  // signal counts as dismissed.
  const auto onCompleted = [](sd_bus_message* signal, void* data, sd_bus_error*) -> int {
    int dismissed = 1;
    sd_bus_message_read_basic(signal, 'b', &dismissed);
    *static_cast<int*>(data) = dismissed != 0 ? 1 : 0;
    return 0;
  };
  // The match is added before Prompt is called, so a Completed signal sent right after the call
  // cannot slip past.
  int r = sd_bus_match_signal(bus, &slot, nullptr, prompt.c_str(), "org.freedesktop.Secret.Prompt",
                              "Completed", onCompleted, &completed);
  if (r >= 0) {
    // The empty string is the window id; no reply is kept.
    r = sd_bus_call_method(bus, serviceName, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Prompt",
                           nullptr, nullptr, "s", "");
  }
  // Handles pending messages, and when none was handled (r == 0), waits up to 60 seconds for more.
  // The loop leaves once the handler has set completed or a bus step fails.
  while (r >= 0 && completed < 0) {
    r = sd_bus_process(bus, nullptr);
    if (r == 0) r = sd_bus_wait(bus, 60'000'000);
  }
  sd_bus_slot_unref(slot);
  // A failed bus step gives 1 even when the prompt completed.
  if (failed(r, "Prompt")) return 1;
  if (completed != 0) std::fprintf(stderr, "secret_probe: the prompt was dismissed\n");
  return completed;
}

// A search with no match prints nothing and still ends with 0.
int items(const Attributes& attributes) {
  std::vector<std::string> unlocked, locked;
  if (!search(attributes, unlocked, locked)) return 1;
  for (const std::string& path : unlocked) std::printf("%s\n", path.c_str());
  for (const std::string& path : locked) std::printf("%s\n", path.c_str());
  return 0;
}

int secrets(const Attributes& attributes) {
  std::vector<std::string> unlocked, locked;
  if (!search(attributes, unlocked, locked)) return 1;
  // A session is opened only when there is an unlocked item to read, so a search with no unlocked
  // match needs none.
  const std::string session = unlocked.empty() ? std::string() : openPlainSession();
  if (!unlocked.empty() && session.empty()) return 1;
  for (const std::string& path : unlocked) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, serviceName, path.c_str(), "org.freedesktop.Secret.Item", "GetSecret",
                               &error, &reply, "o", session.c_str());
    const void* value = nullptr;
    std::size_t size = 0;
    const char* contentType = nullptr;
    // The reply is one struct: session, parameters, value and content type. With a plain session
    // the parameters are empty, so they are skipped together with the session.
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "oayays");
    if (r >= 0) r = sd_bus_message_skip(reply, "oay");
    if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &value, &size);
    if (r >= 0) r = sd_bus_message_read_basic(reply, 's', &contentType);
    if (!failed(r, "GetSecret", &error)) {
      std::string hex;
      // Each byte becomes two lowercase hex digits; for example, the bytes 0x0a 0xff print as
      // "0aff". digits holds the two digits and the terminator.
      for (std::size_t i = 0; i < size; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<const unsigned char*>(value)[i]);
        hex += digits;
      }
      std::printf("%s\t%s\t%s\n", path.c_str(), contentType, hex.c_str());
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // A failure on one item ends the run with 1; lines already printed for earlier items stay
    // printed.
    if (r < 0) return 1;
  }
  return 0;
}

// An item's property, read into reply; false on failure.
bool itemProperty(const std::string& path, const char* name, sd_bus_message** reply) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus, serviceName, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                   &error, reply, "ss", "org.freedesktop.Secret.Item", name);
  const bool ok = !failed(r, name, &error);
  sd_bus_error_free(&error);
  return ok;
}

int names(const Attributes& attributes) {
  std::vector<std::string> unlocked, locked;
  if (!search(attributes, unlocked, locked)) return 1;
  for (const std::string& path : unlocked) {
    sd_bus_message* label = nullptr;
    sd_bus_message* stored = nullptr;
    const char* text = nullptr;
    std::map<std::string, std::string> sorted;
    // Label and Attributes are both fetched before anything is read; if Label fails, Attributes is
    // not fetched. Setting -EINVAL keeps every reading step below from running.
    bool ok = itemProperty(path, "Label", &label) && itemProperty(path, "Attributes", &stored);
    int r = ok ? sd_bus_message_read(label, "v", "s", &text) : -EINVAL;
    // Attributes is a variant around an a{ss} dictionary, so two containers are entered.
    if (r >= 0) r = sd_bus_message_enter_container(stored, 'v', "a{ss}");
    if (r >= 0) r = sd_bus_message_enter_container(stored, 'a', "{ss}");
    const char* name = nullptr;
    const char* value = nullptr;
    while (r >= 0 && (r = sd_bus_message_read(stored, "{ss}", &name, &value)) > 0) sorted[name] = value;
    // These steps parse the reply locally, so there is no bus error to pass on. When ok is already
    // false, the property call has printed its reason already.
    ok = ok && !failed(r, "reading an item's names");
    if (ok) {
      std::printf("%s\t%s", path.c_str(), text);
      for (const auto& [key, attribute] : sorted) std::printf("\t%s=%s", key.c_str(), attribute.c_str());
      std::printf("\n");
    }
    sd_bus_message_unref(label);
    sd_bus_message_unref(stored);
    if (!ok) return 1;
  }
  return 0;
}

int create(const char* label, const char* contentType, const Attributes& attributes) {
  std::string secret;
  char buffer[65536];
  // Reads standard input in 64 KiB chunks until end of input. A read error stops the loop the same
  // way end of input does, keeping the bytes read so far.
  for (ssize_t count; (count = read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) secret.append(buffer, count);

  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // ReadAlias answers "/" when no collection carries the "default" alias.
  int r = sd_bus_call_method(bus, serviceName, servicePath, serviceInterface, "ReadAlias", &error, &reply,
                             "s", "default");
  const char* aliasPath = nullptr;
  if (r >= 0) r = sd_bus_message_read_basic(reply, 'o', &aliasPath);
  // aliasPath points into the reply, so it is copied before the reply is released below.
  const std::string collection = r >= 0 ? aliasPath : "/";
  sd_bus_message_unref(reply);
  reply = nullptr;
  if (failed(r, "ReadAlias", &error)) return 1;
  sd_bus_error_free(&error);
  if (collection == "/") {
    std::fprintf(stderr, "secret_probe: no default collection\n");
    return 1;
  }
  const std::string session = openPlainSession();
  if (session.empty()) return 1;

  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(bus, &call, serviceName, collection.c_str(),
                                     "org.freedesktop.Secret.Collection", "CreateItem");
  // The properties are an a{sv} dictionary. The label goes in through the append shorthand. The
  // attributes entry is built by hand, because its value is a variant holding a dictionary: open
  // the entry, write the key, open the variant, write the dictionary, then close the variant, the
  // entry and the array, in that order.
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "org.freedesktop.Secret.Item.Label", "s", label);
  if (r >= 0) r = sd_bus_message_open_container(call, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(call, 's', "org.freedesktop.Secret.Item.Attributes");
  if (r >= 0) r = sd_bus_message_open_container(call, 'v', "a{ss}");
  if (r >= 0) r = appendAttributes(call, attributes);
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_close_container(call);
  // The secret struct: session path, empty parameters (plain needs none), the secret's bytes and
  // its content type.
  if (r >= 0) r = sd_bus_message_open_container(call, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_append_basic(call, 'o', session.c_str());
  if (r >= 0) r = sd_bus_message_append_array(call, 'y', "", 0);
  if (r >= 0) r = sd_bus_message_append_array(call, 'y', secret.data(), secret.size());
  if (r >= 0) r = sd_bus_message_append_basic(call, 's', contentType);
  if (r >= 0) r = sd_bus_message_close_container(call);
  // The last argument is the replace flag, sent as false.
  if (r >= 0) r = sd_bus_message_append(call, "b", 0);
  if (r >= 0) r = sd_bus_call(bus, call, 60'000'000, &error, &reply);
  sd_bus_message_unref(call);
  const char* item = nullptr;
  const char* prompt = nullptr;
  // The reply holds the item path and a prompt path. The item path is "/" when a prompt must
  // finish the creation.
  if (r >= 0) r = sd_bus_message_read(reply, "oo", &item, &prompt);
  int status = failed(r, "CreateItem", &error) ? 1 : 0;
  sd_bus_error_free(&error);
  if (status == 0) {
    const std::string created = item;
    // When the prompt is dismissed or fails, status becomes 1 and no path is printed.
    status = runPrompt(prompt);
    // A prompted creation names its item in the Completed signal; the item
    // is found again by its attributes below in that case.
    if (status == 0 && created != "/") std::printf("%s\n", created.c_str());
  }
  sd_bus_message_unref(reply);
  return status;
}

// Splits each argument at its first '=', so a value may itself contain '='; for example, "a=b=c"
// gives the name "a" and the value "b=c". An argument without any '=' makes the call a usage
// error.
bool parseAttributes(int count, char** arguments, Attributes& attributes) {
  for (int i = 0; i < count; ++i) {
    const std::string_view argument = arguments[i];
    const std::size_t equals = argument.find('=');
    if (equals == std::string_view::npos) return false;
    attributes.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view operation = argc > 1 ? argv[1] : "";
  // fixed counts the argv entries before the attributes: the program name and the operation, plus
  // LABEL and CONTENT-TYPE for create. Zero attributes still pass; for example, "secret_probe
  // items" has argc 2 and fixed 2.
  const int fixed = operation == "create" ? 4 : 2;
  Attributes attributes;
  if ((operation != "items" && operation != "secrets" && operation != "names" && operation != "create") ||
      argc < fixed || !parseAttributes(argc - fixed, argv + fixed, attributes)) {
    std::fprintf(stderr,
                 "usage: secret_probe items|secrets|names ATTRIBUTE=VALUE...\n"
                 "       secret_probe create LABEL CONTENT-TYPE ATTRIBUTE=VALUE...\n");
    return 64;
  }
  // The bus is opened only after the arguments check out, so a usage error ends with 64 without
  // connecting.
  if (failed(sd_bus_open_user(&bus), "connecting to the session bus")) return 1;
  int status = 1;
  if (operation == "items") {
    status = items(attributes);
  } else if (operation == "secrets") {
    status = secrets(attributes);
  } else if (operation == "names") {
    status = names(attributes);
  } else {
    // argc is at least 4 here, so argv[2] and argv[3] exist.
    status = create(argv[2], argv[3], attributes);
  }
  // Flushes queued messages before the connection closes.
  sd_bus_flush_close_unref(bus);
  return status;
}
