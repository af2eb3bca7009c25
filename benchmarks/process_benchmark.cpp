// Whole-process times of the three programs against the nearest peer
// command on an equivalent item in the same keyring, run in turn (A B A B
// ...) so that drift on a shared machine falls on both alike. Prints the
// median of each side and the median of the per-round ratios. Run it only
// inside scripts/with-private-keyring.
//
// Usage: process_benchmark BIN_DIR ROUNDS LINE_FILE

#include <algorithm>
#include <cstdio>
#include <functional>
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
  std::vector<double> oursMs{}, peerMs{}, ratios{};
};

Pair pair(std::string operation, std::string reference, double target, Side ours, Side peer) {
  return Pair{std::move(operation), std::move(reference), target, std::move(ours), std::move(peer)};
}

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
  const ProgramRun run = runProgram(side.path, options);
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
  if (argc != 4) {
    std::fprintf(stderr, "usage: process_benchmark BIN_DIR ROUNDS LINE_FILE\n");
    return 64;
  }
  const std::string bin = argv[1];
  const int rounds = std::stoi(argv[2]);
  const std::string lineFile = argv[3];
  const std::string provider = bin + "/api_key_tools/ZorbelProviderCredentials";
  const std::string accounts = bin + "/account_credentials/ZorbelAccountCredentials";
  const std::string secretTool = "/usr/bin/secret-tool";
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

  std::vector<Pair> pairs;
  pairs.push_back(pair("read, API key program", "secret-tool lookup", 0.4, side(provider, {"read", "openai"}),
                       lookupOpenai));
  pairs.push_back(pair("read, account program", "secret-tool lookup", 0.4, side(accounts, {"read", host}),
                       side(secretTool, {"lookup", "service", accountService, "account", host})));
  pairs.push_back(
      pair("status lookup", "secret-tool lookup", 0.35, side(provider, {"status", "openai"}), lookupOpenai));

  Pair deletion = pair("delete, account program", "secret-tool clear", 0.35,
                       side(accounts, {"delete", "gone.supabase.co"}),
                       side(secretTool, {"clear", "service", peerService, "account", "gone"}));
  deletion.ours.before = [=] { quiet({accounts, "save", "gone.supabase.co"}, "secret\n"); };
  deletion.peer.before = [=] {
    quiet({secretTool, "store", "--label=peer", "service", peerService, "account", "gone"}, "secret");
  };
  pairs.push_back(deletion);

  pairs.push_back(pair("save existing, API key program", "secret-tool store", 0.4,
                       side(provider, {"save", "openai"}, key + "\n"), peerStore("existing")));
  pairs.push_back(pair("save existing, account program", "secret-tool store", 0.4,
                       side(accounts, {"save", host}, key + "\n"), peerStore("existing")));

  Pair newKey = pair("save new, API key program", "secret-tool store", 0.5,
                     side(provider, {"save", "claude"}, key + "\n"), peerStore("new"));
  newKey.ours.before = [=] { quiet({secretTool, "clear", "service", apiService, "account", "claude"}); };
  newKey.peer.before = removePeer("new");
  pairs.push_back(newKey);

  Pair newSecret = pair("save new, account program", "secret-tool store", 0.5,
                        side(accounts, {"save", "new.supabase.co"}, key + "\n"), peerStore("new"));
  newSecret.ours.before = [=] { quiet({accounts, "delete", "new.supabase.co"}); };
  newSecret.peer.before = removePeer("new");
  pairs.push_back(newSecret);

  pairs.push_back(pair("refused command line", "C program exiting at once", 1.5, side(provider, {}, "", 2),
                       side(bin + "/benchmarks/exit_at_once", {})));

  Pair text = pair("decode+trim+count+encode, 16 MiB line", "wc -m (C.UTF-8)", 1.0,
                   side(bin + "/benchmarks/console_pipeline", {}), side("/usr/bin/wc", {"-m"}));
  text.ours.inputFile = lineFile;
  text.peer.inputFile = lineFile;
  text.peer.environment = {{"LC_ALL", "C.UTF-8"}};
  pairs.push_back(text);

  for (int round = 0; round < rounds; ++round) {
    for (Pair& measured : pairs) {
      const double ours = timedRun(measured.ours);
      const double peer = timedRun(measured.peer);
      measured.oursMs.push_back(ours);
      measured.peerMs.push_back(peer);
      measured.ratios.push_back(ours / peer);
    }
  }

  std::printf("%d rounds, medians of whole-process wall time\n\n", rounds);
  std::printf("| operation | ours (ms) | reference | reference (ms) | ratio | target | met |\n");
  std::printf("|---|---:|---|---:|---:|---:|---|\n");
  for (const Pair& measured : pairs) {
    const double ratio = median(measured.ratios);
    std::printf("| %s | %.2f | %s | %.2f | %.2f | %.2f | %s |\n", measured.operation.c_str(),
                median(measured.oursMs), measured.reference.c_str(), median(measured.peerMs), ratio,
                measured.target, ratio <= measured.target ? "yes" : "no");
  }
  return 0;
}
