// Whole-process times of the three programs against two references on an
// equivalent item in the same keyring: the nearest peer command
// (secret-tool), and the floor client (floor_client.cpp), which does the
// least that any client must do for the operation. The sides run in turn
// (A B C A B C ...) so that drift on a shared machine falls on all alike.
// Prints the median of each side and the medians of the per-round ratios;
// an operation's target is a ratio to the floor where it has one, else to
// the peer. Run it only inside scripts/with-private-keyring, whose provider
// it names in its heading.
//
// Usage: process_benchmark BIN_DIR ROUNDS LINE_FILE [keystore-only]
// keystore-only leaves out the two operations that never reach a keystore.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

using zorbel::testing::ProgramOptions;
using zorbel::testing::ProgramRun;
using zorbel::testing::runProgram;
using zorbel::testing::StandardInput;

struct Side {
  std::string path;
  std::vector<std::string> arguments;
  std::string input;
  int expectedStatus = 0;
  std::function<void()> before = [] {};  // not timed
  std::string inputFile;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

Side side(std::string path, std::vector<std::string> arguments, std::string input = "",
          int expectedStatus = 0) {
  Side made;
  made.path = std::move(path);
  made.arguments = std::move(arguments);
  made.input = std::move(input);
  made.expectedStatus = expectedStatus;
  return made;
}

struct Pair {
  std::string operation;
  std::string reference;
  double target;
  Side ours;
  Side peer;
  std::optional<Side> floor{};
  bool peerRuns = true;
  std::vector<double> oursMs{}, peerMs{}, floorMs{}, ratios{}, floorRatios{};
};

Pair pair(std::string operation, std::string reference, double target, Side ours, Side peer,
          std::optional<Side> floor = std::nullopt) {
  return Pair{std::move(operation), std::move(reference), target,
              std::move(ours),      std::move(peer),      std::move(floor)};
}

// Every operation on the keystore is held to this ratio of the floor client.
constexpr double floorTarget = 1.10;

int failedRuns = 0;

double timedRun(const Side& side) {
  side.before();
  ProgramOptions options;
  options.arguments = side.arguments;
  options.input = side.input;
  options.environment = side.environment;
  if (!side.inputFile.empty()) {
    options.inputKind = StandardInput::file;
    options.inputPath = side.inputFile;
  }
  ProgramRun run = runProgram(side.path, options);
  // secret-tool fails on KWallet in about one session in 256 (it sends a
  // public value shorter than 128 bytes): such a run is timed again, once.
  if (run.exitStatus != side.expectedStatus) {
    ++failedRuns;
    side.before();
    run = runProgram(side.path, options);
  }
  if (run.exitStatus != side.expectedStatus) {
    throw std::runtime_error(side.path + " ended with " + std::to_string(run.exitStatus) + ": " + run.err);
  }
  return static_cast<double>(run.elapsed.count()) / 1000.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void quiet(const std::vector<std::string>& command, const std::string& input = "") {
  ProgramOptions options;
  options.arguments.assign(command.begin() + 1, command.end());
  options.input = input;
  runProgram(command.front(), options);
}

}  // namespace

int main(int argc, char** argv) {
  const bool keystoreOnly = argc == 5 && std::string(argv[4]) == "keystore-only";
  if (argc != 4 && !keystoreOnly) {
    std::fprintf(stderr, "usage: process_benchmark BIN_DIR ROUNDS LINE_FILE [keystore-only]\n");
    return 64;
  }
  const std::string bin = argv[1];
  const int rounds = std::stoi(argv[2]);
  const std::string lineFile = argv[3];
  const std::string provider = bin + "/api_key_tools/ZorbelProviderCredentials";
  const std::string accounts = bin + "/account_credentials/ZorbelAccountCredentials";
  const std::string secretTool = "/usr/bin/secret-tool";
  const std::string floorClient = bin + "/benchmarks/floor_client";
  const char* providerName = std::getenv("PRIVATE_KEYRING_PROVIDER");
  const std::string apiService = "local.zorbel.provider-credentials";
  const std::string accountService = "local.zorbel.accounts";
  const std::string peerService = "local.zorbel.benchmark-peer";
  const std::string host = "benchmark.supabase.co";
  const std::string key = "sk-benchmark-0123456789abcdef";

  // The items the lookups find.
  quiet({provider, "save", "openai"}, key + "\n");
  quiet({accounts, "save", host}, key + "\n");
  quiet({secretTool, "store", "--label=peer", "service", peerService, "account", "existing"}, key);

  const auto peerStore = [&](const std::string& account) {
    return side(secretTool, {"store", "--label=peer", "service", peerService, "account", account}, key);
  };
  const auto removePeer = [&](const std::string& account) {
    return [=] { quiet({secretTool, "clear", "service", peerService, "account", account}); };
  };
  const Side lookupOpenai = side(secretTool, {"lookup", "service", apiService, "account", "openai"});
  const auto floor = [&](const std::string& operation, const std::string& account, std::string input = "") {
    return side(floorClient, {operation, peerService, account}, std::move(input));
  };

  std::vector<Pair> pairs;
  pairs.push_back(pair("read, API key program", "secret-tool lookup", floorTarget,
                       side(provider, {"read", "openai"}), lookupOpenai, floor("lookup", "existing")));
  pairs.push_back(pair(
      "read, account program", "secret-tool lookup", floorTarget, side(accounts, {"read", host}),
      side(secretTool, {"lookup", "service", accountService, "account", host}), floor("lookup", "existing")));
  pairs.push_back(pair("status lookup", "secret-tool lookup", floorTarget,
                       side(provider, {"status", "openai"}), lookupOpenai, floor("search", "existing")));

  Pair deletion = pair("delete, account program", "secret-tool clear", floorTarget,
                       side(accounts, {"delete", "gone.supabase.co"}),
                       side(secretTool, {"clear", "service", peerService, "account", "gone"}),
                       floor("delete", "gone-floor"));
  deletion.ours.before = [=] { quiet({accounts, "save", "gone.supabase.co"}, "secret\n"); };
  deletion.peer.before = [=] {
    quiet({secretTool, "store", "--label=peer", "service", peerService, "account", "gone"}, "secret");
  };
  deletion.floor->before = [=] {
    quiet({secretTool, "store", "--label=peer", "service", peerService, "account", "gone-floor"}, "secret");
  };
  pairs.push_back(deletion);

  pairs.push_back(pair("save existing, API key program", "secret-tool store", floorTarget,
                       side(provider, {"save", "openai"}, key + "\n"), peerStore("existing"),
                       floor("update", "existing", key)));
  pairs.push_back(pair("save existing, account program", "secret-tool store", floorTarget,
                       side(accounts, {"save", host}, key + "\n"), peerStore("existing"),
                       floor("update", "existing", key)));

  Pair newKey = pair("save new, API key program", "secret-tool store", floorTarget,
                     side(provider, {"save", "claude"}, key + "\n"), peerStore("new"),
                     floor("create", "new-floor", key));
  newKey.ours.before = [=] { quiet({secretTool, "clear", "service", apiService, "account", "claude"}); };
  newKey.peer.before = removePeer("new");
  newKey.floor->before = removePeer("new-floor");
  pairs.push_back(newKey);

  Pair newSecret = pair("save new, account program", "secret-tool store", floorTarget,
                        side(accounts, {"save", "new.supabase.co"}, key + "\n"), peerStore("new"),
                        floor("create", "new-floor", key));
  newSecret.ours.before = [=] { quiet({accounts, "delete", "new.supabase.co"}); };
  newSecret.peer.before = removePeer("new");
  newSecret.floor->before = removePeer("new-floor");
  pairs.push_back(newSecret);

  if (!keystoreOnly) {
    pairs.push_back(pair("refused command line", "C program exiting at once", 1.5, side(provider, {}, "", 2),
                         side(bin + "/benchmarks/exit_at_once", {})));

    Pair text = pair("decode+trim+count+encode, 16 MiB line", "wc -m (C.UTF-8)", 1.0,
                     side(bin + "/benchmarks/console_pipeline", {}), side("/usr/bin/wc", {"-m"}));
    text.ours.inputFile = lineFile;
    text.peer.inputFile = lineFile;
    text.peer.environment = {{"LC_ALL", "C.UTF-8"}};
    pairs.push_back(text);
  }

  // secret-tool store of an existing item never returns on KeePassXC 2.7.4
  // (its CreateItem prompt with replace set does not complete).
  if (providerName != nullptr && std::string(providerName) == "keepassxc") {
    for (Pair& measured : pairs) {
      if (measured.operation.starts_with("save existing")) measured.peerRuns = false;
    }
  }

  // Which side goes first turns with each round, so that none always runs
  // right after the previous pair's (the 16 MiB line leaves caches cold).
  for (int round = 0; round < rounds; ++round) {
    for (Pair& measured : pairs) {
      std::vector<const Side*> sides{&measured.ours};
      if (measured.peerRuns) sides.push_back(&measured.peer);
      if (measured.floor) sides.push_back(&*measured.floor);
      std::rotate(sides.begin(), sides.begin() + round % static_cast<int>(sides.size()), sides.end());
      std::map<const Side*, double> ms;
      for (const Side* timed : sides) ms[timed] = timedRun(*timed);
      const double ours = ms[&measured.ours];
      measured.oursMs.push_back(ours);
      if (measured.peerRuns) {
        measured.peerMs.push_back(ms[&measured.peer]);
        measured.ratios.push_back(ours / ms[&measured.peer]);
      }
      if (measured.floor) {
        measured.floorMs.push_back(ms[&*measured.floor]);
        measured.floorRatios.push_back(ours / ms[&*measured.floor]);
      }
    }
  }

  std::printf("provider %s; %d rounds, medians of whole-process wall time; %d failed runs timed again\n\n",
              providerName != nullptr ? providerName : "gnome-keyring", rounds, failedRuns);
  std::printf(
      "| operation | ours (ms) | peer | peer (ms) | ratio to peer | floor (ms) | ratio to floor | target | "
      "met |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|---:|---|\n");
  for (const Pair& measured : pairs) {
    char peerMs[32] = "-", peerRatio[32] = "-", floorMs[32] = "-", floorRatio[32] = "-";
    double held = 0;
    if (measured.peerRuns) {
      held = median(measured.ratios);
      std::snprintf(peerMs, sizeof peerMs, "%.2f", median(measured.peerMs));
      std::snprintf(peerRatio, sizeof peerRatio, "%.2f", held);
    }
    if (measured.floor) {
      held = median(measured.floorRatios);
      std::snprintf(floorMs, sizeof floorMs, "%.2f", median(measured.floorMs));
      std::snprintf(floorRatio, sizeof floorRatio, "%.2f", held);
    }
    std::printf("| %s | %.2f | %s | %s | %s | %s | %s | %.2f of %s | %s |\n", measured.operation.c_str(),
                median(measured.oursMs), measured.reference.c_str(), peerMs, peerRatio, floorMs, floorRatio,
                measured.target, measured.floor ? "floor" : "peer", held <= measured.target ? "yes" : "no");
  }
  return 0;
}
