// Another process that holds the programs' turn at changing the keyring: it
// owns a well-known name on the session bus, as a running save of ours does,
// for as long as the test wants. Its connection answers
// org.freedesktop.DBus.Peer.Ping as any live process on the bus does (sd-bus
// answers it for every object); a test that stops it with SIGSTOP makes it a
// holder that is there but silent, and one that kills it makes the bus give
// the name to the next in line.
//
// Usage: turn_holder NAME
//   Owns NAME (not queued: someone else owning it is a failure), writes
//   "owned" and a line feed to standard output once it is NAME's owner, then
//   answers the bus until anything arrives on standard input or it ends;
//   then gives NAME back (ReleaseName), writes "released" and a line feed, and
//   ends with 0.
// Exit status: 0 done, 1 NAME not owned or a bus failure (the reason on
// standard error), 64 usage.

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t doNotQueue = 4;
constexpr std::uint32_t primaryOwner = 1;

int fail(const char* what, int r, const sd_bus_error* error = nullptr) {
  std::fprintf(stderr, "turn_holder: %s: %s\n", what,
               error != nullptr && error->message != nullptr ? error->message : std::strerror(-r));
  return 1;
}

int ownedOrFailed(sd_bus* bus, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName", &error, &reply, "su", name, doNotQueue);
  std::uint32_t answer = 0;
  if (r >= 0) r = sd_bus_message_read_basic(reply, 'u', &answer);
  sd_bus_message_unref(reply);
  if (r < 0) {
    const int status = fail("RequestName", r, &error);
    sd_bus_error_free(&error);
    return status;
  }
  if (answer != primaryOwner) {
    std::fprintf(stderr, "turn_holder: RequestName answered %u: someone else owns %s\n", answer, name);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: turn_holder NAME\n");
    return 64;
  }
  const char* name = argv[1];
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return fail("connecting to the session bus", r);
  if (ownedOrFailed(bus, name) != 0) return 1;
  std::printf("owned\n");
  std::fflush(stdout);

  // The bus's messages (pings among them) answered until standard input
  // has something to say or ends.
  for (;;) {
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return fail("processing the bus", r);
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll", -errno);
    }
    if (fds[1].revents != 0) break;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", &error, nullptr, "s", name);
  if (r < 0) return fail("ReleaseName", r, &error);
  std::printf("released\n");
  std::fflush(stdout);
  sd_bus_flush_close_unref(bus);
  return 0;
}
