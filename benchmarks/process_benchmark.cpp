// Whole-process times of the three programs against two references on an
// equivalent item in the same keyring: the nearest peer command
// (secret-tool), and the floor client (floor_client.cpp), which does the
// least that any client must do for the operation. The sides run in turn
// (A B C A B C ...) so that drift on a shared machine falls on all alike.
// Prints the median of each side and the medians of the per-round ratios.
// Every keystore operation is timed with its item there and with none, at
// each keyring size: before a size is timed, keyring_filler brings the
// provider's "session" collection (gnome-keyring's in-memory one) up to that
// many unrelated items, which every search has to go through. A keystore
// operation is over target when it takes more than 1.10 of the floor or
// more than secret-tool; the two operations that reach no keystore are held
// to their own reference. Run it only inside scripts/with-private-keyring,
// whose provider it names in its headings.
//
// Usage: process_benchmark BIN_DIR ROUNDS LINE_FILE [keystore-only] [sizes=N,N,...]
// keystore-only leaves out the two operations that never reach a keystore;
// sizes gives the numbers of unrelated items, in rising order (default 0).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

using zorbel::test_support::ProgramOptions;
using zorbel::test_support::ProgramRun;
using zorbel::test_support::runProgram;
using zorbel::test_support::StandardInput;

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
  bool keystore = true;  // else held to its reference alone
  std::vector<double> oursMs{}, peerMs{}, floorMs{}, ratios{}, floorRatios{};
};

Pair pair(std::string operation, std::string reference, double target, Side ours, Side peer,
          std::optional<Side> floor = std::nullopt) {
  return Pair{std::move(operation), std::move(reference), target,
              std::move(ours),      std::move(peer),      std::move(floor)};
}

// Every operation on the keystore is held to this ratio of the floor client,
// and to this one of secret-tool.
constexpr double floorTarget = 1.10;
constexpr double peerTarget = 1.00;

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

namespace {

// Runs every pair ROUNDS times. Which side goes first turns with each round,
// so that none always runs right after the previous pair's (the 16 MiB line
// leaves caches cold).
void runRounds(std::vector<Pair>& pairs, int rounds) {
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
}

std::string figure(const std::vector<double>& values) {
  if (values.empty()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", median(values));
  return text;
}

// What a keystore operation is over, or empty when it meets both targets.
std::string overTarget(const Pair& measured) {
  std::string over;
  if (!measured.floorRatios.empty() && median(measured.floorRatios) > floorTarget) over = "floor";
  if (!measured.ratios.empty() && median(measured.ratios) > peerTarget) {
    over += over.empty() ? "secret-tool" : " and secret-tool";
  }
  return over;
}

void printKeystoreTable(const std::vector<Pair>& pairs) {
  std::printf(
      "| operation | ours (ms) | floor (ms) | ours/floor | secret-tool (ms) | ours/secret-tool | "
      "over target |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---|\n");
  for (const Pair& measured : pairs) {
    if (!measured.keystore) continue;
    const std::string over = overTarget(measured);
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", measured.operation.c_str(),
                figure(measured.oursMs).c_str(), figure(measured.floorMs).c_str(),
                figure(measured.floorRatios).c_str(), figure(measured.peerMs).c_str(),
                figure(measured.ratios).c_str(), over.empty() ? "-" : ("**OVER: " + over + "**").c_str());
  }
}

void printOtherTable(const std::vector<Pair>& pairs) {
  std::printf(
      "| operation | ours (ms) | reference | reference (ms) | ours/reference | target | over target |\n");
  std::printf("|---|---:|---|---:|---:|---:|---|\n");
  for (const Pair& measured : pairs) {
    if (measured.keystore) continue;
    const bool over = median(measured.ratios) > measured.target;
    std::printf("| %s | %s | %s | %s | %s | %.2f | %s |\n", measured.operation.c_str(),
                figure(measured.oursMs).c_str(), measured.reference.c_str(), figure(measured.peerMs).c_str(),
                figure(measured.ratios).c_str(), measured.target, over ? "**OVER**" : "-");
  }
}

struct SizeResult {
  long items;
  std::vector<Pair> pairs;
};

// One line per operation: its two ratios at every size.
void printSummary(const char* provider, const std::vector<SizeResult>& results) {
  std::printf("### %s: ratios by keyring size (unrelated items)\n\n| operation |", provider);
  for (const SizeResult& result : results) std::printf(" ours/floor at %ld |", result.items);
  for (const SizeResult& result : results) std::printf(" ours/secret-tool at %ld |", result.items);
  std::printf("\n|---|");
  for (std::size_t column = 0; column < 2 * results.size(); ++column) std::printf("---:|");
  std::printf("\n");
  for (std::size_t row = 0; row < results.front().pairs.size(); ++row) {
    if (!results.front().pairs[row].keystore) continue;
    std::printf("| %s |", results.front().pairs[row].operation.c_str());
    for (const SizeResult& result : results) {
      const Pair& measured = result.pairs[row];
      const bool over = !measured.floorRatios.empty() && median(measured.floorRatios) > floorTarget;
      std::printf(over ? " **%s** |" : " %s |", figure(measured.floorRatios).c_str());
    }
    for (const SizeResult& result : results) {
      const Pair& measured = result.pairs[row];
      const bool over = !measured.ratios.empty() && median(measured.ratios) > peerTarget;
      std::printf(over ? " **%s** |" : " %s |", figure(measured.ratios).c_str());
    }
    std::printf("\n");
  }
  std::printf("\n(bold: over target, more than %.2f of the floor or %.2f of secret-tool)\n", floorTarget,
              peerTarget);
}

std::vector<long> parseSizes(const std::string& list) {
  std::vector<long> sizes;
  std::istringstream words(list);
  for (std::string word; std::getline(words, word, ',');) {
    std::size_t used = 0;
    const long size = std::stol(word, &used);
    if (used != word.size() || size < 0 || (!sizes.empty() && size < sizes.back())) {
      throw std::invalid_argument("sizes must be counts in rising order: " + list);
    }
    sizes.push_back(size);
  }
  if (sizes.empty()) throw std::invalid_argument("no sizes given");
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  bool keystoreOnly = false;
  std::vector<long> sizes{0};
  bool usage = argc < 4;
  for (int index = 4; index < argc && !usage; ++index) {
    const std::string word = argv[index];
    if (word == "keystore-only") {
      keystoreOnly = true;
    } else if (word.starts_with("sizes=")) {
      sizes = parseSizes(word.substr(6));
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: process_benchmark BIN_DIR ROUNDS LINE_FILE [keystore-only] [sizes=N,N,...]\n");
    return 64;
  }
  const std::string bin = argv[1];
  const int rounds = std::stoi(argv[2]);
  const std::string lineFile = argv[3];
  const std::string provider = bin + "/api_key_tools/ZorbelProviderCredentials";
  const std::string accounts = bin + "/account_credentials/ZorbelAccountCredentials";
  const std::string secretTool = "/usr/bin/secret-tool";
  const std::string floorClient = bin + "/benchmarks/floor_client";
  const std::string filler = bin + "/benchmarks/keyring_filler";
  const char* providerEnvironment = std::getenv("PRIVATE_KEYRING_PROVIDER");
  const char* providerName = providerEnvironment != nullptr ? providerEnvironment : "gnome-keyring";
  const std::string apiService = "local.zorbel.provider-credentials";
  const std::string accountService = "local.zorbel.accounts";
  const std::string peerService = "local.zorbel.benchmark-peer";
  const std::string host = "benchmark.supabase.co";
  const std::string absentHost = "absent.supabase.co";  // never stored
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
  // "claude" is the API key program's absent key: a save of a new key
  // stores it, so each run that needs it absent removes it first (untimed).
  const auto removeClaude = [=] { quiet({secretTool, "clear", "service", apiService, "account", "claude"}); };
  const Side lookupOpenai = side(secretTool, {"lookup", "service", apiService, "account", "openai"});
  // The references' absent item is one that nothing ever stores.
  const Side lookupAbsent = side(secretTool, {"lookup", "service", peerService, "account", "absent"}, "", 1);
  const auto floor = [&](const std::string& operation, const std::string& account, std::string input = "",
                         int expectedStatus = 0) {
    return side(floorClient, {operation, peerService, account}, std::move(input), expectedStatus);
  };

  // A fresh set of pairs for each size, in the order they are timed.
  const auto makePairs = [&](bool withOthers) {
    std::vector<Pair> pairs;
    pairs.push_back(pair("read found, API key program", "secret-tool lookup", floorTarget,
                         side(provider, {"read", "openai"}), lookupOpenai, floor("lookup", "existing")));
    pairs.push_back(pair("read found, account program", "secret-tool lookup", floorTarget,
                         side(accounts, {"read", host}),
                         side(secretTool, {"lookup", "service", accountService, "account", host}),
                         floor("lookup", "existing")));
    pairs.push_back(pair("status found, API key program", "secret-tool lookup", floorTarget,
                         side(provider, {"status", "openai"}), lookupOpenai, floor("search", "existing")));

    Pair readAbsent =
        pair("read absent, API key program", "secret-tool lookup", floorTarget,
             side(provider, {"read", "claude"}, "", 3), lookupAbsent, floor("lookup", "absent", "", 3));
    readAbsent.ours.before = removeClaude;
    pairs.push_back(readAbsent);
    pairs.push_back(pair("read absent, account program", "secret-tool lookup", floorTarget,
                         side(accounts, {"read", absentHost}, "", 3), lookupAbsent,
                         floor("lookup", "absent", "", 3)));
    Pair statusAbsent =
        pair("status absent, API key program", "secret-tool lookup", floorTarget,
             side(provider, {"status", "claude"}, "", 3), lookupAbsent, floor("search", "absent", "", 3));
    statusAbsent.ours.before = removeClaude;
    pairs.push_back(statusAbsent);

    Pair deletion = pair("delete found, account program", "secret-tool clear", floorTarget,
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
    pairs.push_back(pair("delete absent, account program", "secret-tool clear", floorTarget,
                         side(accounts, {"delete", absentHost}),
                         side(secretTool, {"clear", "service", peerService, "account", "absent"}, "", 1),
                         floor("delete", "absent", "", 3)));

    pairs.push_back(pair("save existing, API key program", "secret-tool store", floorTarget,
                         side(provider, {"save", "openai"}, key + "\n"), peerStore("existing"),
                         floor("update", "existing", key)));
    pairs.push_back(pair("save existing, account program", "secret-tool store", floorTarget,
                         side(accounts, {"save", host}, key + "\n"), peerStore("existing"),
                         floor("update", "existing", key)));

    Pair newKey = pair("save new, API key program", "secret-tool store", floorTarget,
                       side(provider, {"save", "claude"}, key + "\n"), peerStore("new"),
                       floor("create", "new-floor", key));
    newKey.ours.before = removeClaude;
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

    if (withOthers) {
      Pair refused = pair("refused command line", "C program exiting at once", 1.5, side(provider, {}, "", 2),
                          side(bin + "/benchmarks/exit_at_once", {}));
      refused.keystore = false;
      pairs.push_back(refused);

      Pair text = pair("decode+trim+count+encode, 16 MiB line", "wc -m (C.UTF-8)", 1.0,
                       side(bin + "/benchmarks/console_pipeline", {}), side("/usr/bin/wc", {"-m"}));
      text.keystore = false;
      text.ours.inputFile = lineFile;
      text.peer.inputFile = lineFile;
      text.peer.environment = {{"LC_ALL", "C.UTF-8"}};
      pairs.push_back(text);
    }

    // secret-tool store of an existing item never returns on KeePassXC 2.7.4
    // (its CreateItem prompt with replace set does not complete).
    if (std::string(providerName) == "keepassxc") {
      for (Pair& measured : pairs) {
        if (measured.operation.starts_with("save existing")) measured.peerRuns = false;
      }
    }
    return pairs;
  };

  std::vector<SizeResult> results;
  for (const long size : sizes) {
    // The filler adds only what is missing: the sizes build on each other.
    // Size 0 needs none (and KWallet and KeePassXC have no session collection).
    std::string held = "0";
    double fillSeconds = 0;
    if (size > 0) {
      ProgramOptions fill;
      fill.arguments = {"session", std::to_string(size)};
      fill.timeout = std::chrono::hours(2);
      const ProgramRun filled = runProgram(filler, fill);
      if (filled.exitStatus != 0) {
        std::fprintf(stderr, "process_benchmark: the keyring could not be filled to %ld items: %s\n", size,
                     filled.err.c_str());
        return 1;
      }
      held = filled.out;
      while (!held.empty() && held.back() == '\n') held.pop_back();
      fillSeconds = static_cast<double>(filled.elapsed.count()) / 1e6;
    }

    failedRuns = 0;
    std::vector<Pair> pairs = makePairs(!keystoreOnly && results.empty());
    runRounds(pairs, rounds);

    std::printf("### %s, %ld unrelated items (the session collection holds %s; filled in %.1f s)\n\n",
                providerName, size, held.c_str(), fillSeconds);
    std::printf(
        "%d rounds, medians of whole-process wall time and of per-round ratios; %d failed runs timed "
        "again. Targets: at most %.2f of the floor, at most %.2f of secret-tool.\n\n",
        rounds, failedRuns, floorTarget, peerTarget);
    printKeystoreTable(pairs);
    if (std::any_of(pairs.begin(), pairs.end(), [](const Pair& measured) { return !measured.keystore; })) {
      std::printf("\nOperations that reach no keystore:\n\n");
      printOtherTable(pairs);
    }
    std::printf("\n");
    std::fflush(stdout);
    results.push_back(SizeResult{size, std::move(pairs)});
  }
  if (results.size() > 1) printSummary(providerName, results);
  return 0;
}
