// Fills a collection of the keyring with unrelated items, so that the
// process benchmark can time every operation on a keyring that holds many
// items besides the ones it looks up. The items' attributes are ones that
// neither the programs nor the references ever search for
// (service local.zorbel.benchmark-filler, account filler-N), and their
// secrets travel in a plain session: nothing here is a client worth timing.
// It is benchmark tooling, no product code.
//
// Usage: keyring_filler ALIAS COUNT
//   Adds filler items to the collection behind ALIAS ("session" is
//   gnome-keyring's in-memory collection) until it holds at least COUNT
//   items, then prints how many it holds. Exit status 0 done, 1 failure,
//   64 bad usage.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr const char* serviceName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
// Calls in flight at once: the service answers them in turn, and the bus
// never waits on a round trip between two of them.
constexpr int window = 64;

sd_bus* bus = nullptr;

struct Progress {
  long inFlight = 0;
  long failed = 0;
};

std::string readAlias(const char* alias) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::string path;
  const char* read = nullptr;
  if (sd_bus_call_method(bus, serviceName, servicePath, serviceInterface, "ReadAlias", &error, &reply, "s",
                         alias) >= 0 &&
      sd_bus_message_read_basic(reply, 'o', &read) >= 0) {
    path = read;
  } else {
    std::fprintf(stderr, "keyring_filler: ReadAlias(%s) failed: %s\n", alias,
                 error.message != nullptr ? error.message : "bad reply");
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return path;
}

// The number of items the collection holds, or -1.
long itemCount(const std::string& collection) {
  sd_bus_message* reply = nullptr;
  if (sd_bus_get_property(bus, serviceName, collection.c_str(), collectionInterface, "Items", nullptr, &reply,
                          "ao") < 0) {
    return -1;
  }
  long count = 0;
  if (sd_bus_message_enter_container(reply, 'a', "o") < 0) count = -1;
  for (const char* path = nullptr; count >= 0 && sd_bus_message_read_basic(reply, 'o', &path) > 0;) ++count;
  sd_bus_message_unref(reply);
  return count;
}

std::string openPlainSession() {
  sd_bus_message* reply = nullptr;
  std::string path;
  const char* read = nullptr;
  if (sd_bus_call_method(bus, serviceName, servicePath, serviceInterface, "OpenSession", nullptr, &reply,
                         "sv", "plain", "s", "") >= 0 &&
      sd_bus_message_skip(reply, "v") >= 0 && sd_bus_message_read_basic(reply, 'o', &read) >= 0) {
    path = read;
  }
  sd_bus_message_unref(reply);
  return path;
}

int onCreated(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* progress = static_cast<Progress*>(data);
  --progress->inFlight;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    if (progress->failed++ == 0) {
      std::fprintf(stderr, "keyring_filler: CreateItem failed: %s\n",
                   sd_bus_message_get_error(reply)->message);
    }
  }
  return 0;
}

int sendCreate(const std::string& collection, const std::string& session, long number, Progress& progress) {
  const std::string account = "filler-" + std::to_string(number);
  const std::string label = account + " (local.zorbel.benchmark-filler)";
  const std::string secret = "filler secret " + std::to_string(number);
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, serviceName, collection.c_str(), collectionInterface,
                                         "CreateItem");
  if (r >= 0) {
    r = sd_bus_message_append(call, "a{sv}", 2, "org.freedesktop.Secret.Item.Label", "s", label.c_str(),
                              "org.freedesktop.Secret.Item.Attributes", "a{ss}", 2, "service",
                              "local.zorbel.benchmark-filler", "account", account.c_str());
  }
  if (r >= 0) r = sd_bus_message_open_container(call, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_append_basic(call, 'o', session.c_str());
  if (r >= 0) r = sd_bus_message_append_array(call, 'y', nullptr, 0);
  if (r >= 0) r = sd_bus_message_append_array(call, 'y', secret.data(), secret.size());
  if (r >= 0) r = sd_bus_message_append_basic(call, 's', "text/plain");
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_append(call, "b", 0);
  if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, onCreated, &progress, 0);
  sd_bus_message_unref(call);
  if (r >= 0) ++progress.inFlight;
  return r;
}

// Runs the bus until at most `most` calls are in flight.
int drainTo(long most, const Progress& progress) {
  while (progress.inFlight > most) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long wanted = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
  if (argc != 3 || end == argv[2] || *end != '\0' || wanted < 0) {
    std::fprintf(stderr, "usage: keyring_filler ALIAS COUNT\n");
    return 64;
  }
  if (sd_bus_open_user(&bus) < 0) {
    std::fprintf(stderr, "keyring_filler: no session bus\n");
    return 1;
  }
  const std::string collection = readAlias(argv[1]);
  if (collection.empty() || collection == "/") {
    std::fprintf(stderr, "keyring_filler: no collection behind the alias %s\n", argv[1]);
    return 1;
  }
  const long held = itemCount(collection);
  const std::string session = held < wanted ? openPlainSession() : std::string("-");
  if (held < 0 || session.empty()) {
    std::fprintf(stderr, "keyring_filler: cannot read or open %s\n", collection.c_str());
    return 1;
  }
  Progress progress;
  // Numbers go on from the count already held, so that no two items share
  // their attributes.
  for (long number = held; number < wanted && progress.failed == 0; ++number) {
    if (sendCreate(collection, session, number, progress) < 0 || drainTo(window - 1, progress) < 0) {
      std::fprintf(stderr, "keyring_filler: the bus failed\n");
      return 1;
    }
  }
  if (drainTo(0, progress) < 0 || progress.failed != 0) return 1;
  const long now = itemCount(collection);
  sd_bus_flush_close_unref(bus);
  if (now < wanted) {
    std::fprintf(stderr, "keyring_filler: %s holds %ld items, not %ld\n", collection.c_str(), now, wanted);
    return 1;
  }
  std::printf("%ld\n", now);
  return 0;
}
