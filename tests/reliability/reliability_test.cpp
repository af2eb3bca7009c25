// The three programs under concurrency, keystore faults, hostile standard
// streams and very large input, against a private keyring of each provider,
// gnome-keyring, KWallet and KeePassXC (scripts/with-private-keyring); very
// large input, a missing default collection and a busy keyring on
// gnome-keyring alone, no Secret Service on a bare bus. Every run must end by
// itself, report a truthful status, and leave each item either as it was or
// as one complete save left it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "program_messages.h"
#include "program_run.h"

namespace zorbel {
namespace {

using namespace std::chrono_literals;
using test_support::ProgramOptions;
using test_support::ProgramRun;
using test_support::run;
using test_support::runProgram;
using test_support::saveFailureMessage;
using test_support::saveFailurePrefix;
using test_support::StandardInput;
using test_support::StandardOutput;

const std::string provider = ZORBEL_PROVIDER_CREDENTIALS;
const std::string groq = ZORBEL_CREDENTIALS;
const std::string accounts = ZORBEL_ACCOUNT_CREDENTIALS;
const std::string peakMemory = ZORBEL_PEAK_MEMORY;

// Memory figures mean nothing under AddressSanitizer, whose shadow memory and
// quarantine the programs carry too; there only the behaviour is checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memoryIsMeasured = false;
#else
constexpr bool memoryIsMeasured = true;
#endif

// How many items the keyring holds for the service and account.
int itemCount(const std::string& service, const std::string& account) {
  ProgramOptions search;
  search.arguments = {"search", "--all", "service", service, "account", account};
  const std::string out = runProgram("/usr/bin/secret-tool", search).out;
  int count = 0;
  for (std::size_t at = out.find("[/"); at != std::string::npos; at = out.find("[/", at + 1)) ++count;
  return count;
}

pid_t keyringPid() {
  const char* pid = std::getenv("PRIVATE_KEYRING_PID");
  return pid == nullptr ? 0 : static_cast<pid_t>(std::atoi(pid));
}

// ---------------------------------------------------------------------------
// Concurrency

struct Operation {
  std::vector<std::string> arguments;
  std::string input;    // the secret line, for a save
  bool lookup = false;  // may end with 3
  bool read = false;    // writes the secret on 0
};

struct Program {
  std::string path = "";
  std::string service = "";
  std::string account = "";
  std::vector<std::string> save = {};
  std::vector<std::string> read = {};
  std::vector<std::string> other = {};  // a status lookup or a delete
  bool otherIsDelete = false;
  std::string secretPrefix = "";
};

// 32 processes at once on one item, saving distinct secrets, reading it and
// deleting it (or looking up its status), round after round.
TEST(Concurrency, ManyProcessesOnOneItemLeaveOneWholeItem) {
  // KeePassXC 2.7.4 fails two ways under this load, with any client: it
  // crashes (SIGSEGV) when one client deletes an item while others create
  // and read it, and of two CreateItem prompts run at once one never
  // completes. There the item is created before the rounds, which then only
  // update, read and look it up.
  const bool deletesRace = test_support::testKeyringProvider() != "keepassxc";
  const std::vector<std::string> accountOther = deletesRace
                                                    ? std::vector<std::string>{"delete", "race.supabase.co"}
                                                    : std::vector<std::string>{"read", "race.supabase.co"};
  const std::vector<Program> programs = {
      {.path = provider,
       .service = "local.zorbel.provider-credentials",
       .account = "openai",
       .save = {"save", "openai"},
       .read = {"read", "openai"},
       .other = {"status", "openai"},
       .secretPrefix = "sk-"},
      {.path = groq,
       .service = "local.zorbel.credentials",
       .account = "groq",
       .save = {"save"},
       .read = {"read"},
       .other = {"status"},
       .secretPrefix = "gsk_"},
      {.path = accounts,
       .service = "local.zorbel.accounts",
       .account = "race.supabase.co",
       .save = {"save", "race.supabase.co"},
       .read = {"read", "race.supabase.co"},
       .other = accountOther,
       .otherIsDelete = deletesRace},
  };
  constexpr int processes = 32;
  constexpr int rounds = 6;
  int failures = 0;
  int runs = 0;
  for (const Program& program : programs) {
    SCOPED_TRACE(program.path);
    std::set<std::string> written;
    if (!deletesRace) {
      const std::string first = program.secretPrefix + "created-before-the-rounds";
      ASSERT_EQ(run(program.path, program.save, first + "\n").exitStatus, 0);
      written.insert(first);
    }
    for (int round = 0; round < rounds; ++round) {
      std::vector<Operation> operations;
      for (int i = 0; i < processes; ++i) {
        Operation operation;
        switch (i % 4) {
          case 0:
          case 1: {
            const std::string secret =
                program.secretPrefix + "concurrent-secret-" + std::to_string(round) + "-" + std::to_string(i);
            written.insert(secret);
            operation.arguments = program.save;
            operation.input = secret + "\n";
            break;
          }
          case 2:
            operation.arguments = program.read;
            operation.lookup = operation.read = true;
            break;
          default:
            operation.arguments = program.other;
            operation.lookup = !program.otherIsDelete;
            break;
        }
        operations.push_back(operation);
      }
      std::vector<std::future<ProgramRun>> started;
      for (const Operation& operation : operations) {
        started.push_back(std::async(std::launch::async, [&program, &operation] {
          ProgramOptions options;
          options.arguments = operation.arguments;
          options.input = operation.input;
          options.timeout = 20s;
          return runProgram(program.path, options);
        }));
      }
      for (std::size_t i = 0; i < started.size(); ++i) {
        const ProgramRun result = started[i].get();
        const Operation& operation = operations[i];
        ++runs;
        SCOPED_TRACE(::testing::PrintToString(operation.arguments) + " " + result.err);
        EXPECT_FALSE(result.timedOut);
        if (result.exitStatus == 1) ++failures;
        if (operation.lookup) {
          EXPECT_TRUE(result.exitStatus == 0 || result.exitStatus == 3) << result.exitStatus;
        } else {
          EXPECT_EQ(result.exitStatus, 0);
        }
        if (operation.read && result.exitStatus == 0) {
          EXPECT_TRUE(written.count(result.out) == 1) << "a read returned " << result.out;
        }
      }
      EXPECT_LE(itemCount(program.service, program.account), 1);
      const ProgramRun last = run(program.path, program.read);
      if (last.exitStatus == 0) {
        EXPECT_EQ(written.count(last.out), 1u) << last.out;
      }
    }
  }
  std::printf("concurrency: %d runs in rounds of %d at once, %d ended with status 1\n", runs, processes,
              failures);
  EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------
// Faults of the keystore

class KeystoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run(provider, {"save", "openai"}, "sk-before-the-fault\n").exitStatus, 0);
    ASSERT_EQ(run(accounts, {"save", "fault.supabase.co"}, "before the fault\n").exitStatus, 0);
  }
  void expectUnchanged() {
    EXPECT_EQ(run(provider, {"read", "openai"}).out, "sk-before-the-fault");
    EXPECT_EQ(run(accounts, {"read", "fault.supabase.co"}).out, "before the fault");
  }
};

TEST_F(KeystoreFaultTest, NoSessionBus) {
  for (const auto& environment : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}) {
    ProgramOptions options;
    options.environment = {environment, {"XDG_RUNTIME_DIR", std::nullopt}};
    options.arguments = {"save", "openai"};
    options.input = "sk-during-the-fault\n";
    ProgramRun saved = runProgram(provider, options);
    EXPECT_EQ(saved.exitStatus, 1);
    EXPECT_EQ(saved.err, saveFailureMessage(-25291));
    EXPECT_LT(saved.elapsed, 3s);  // no wait on a timeout
    options.arguments = {"read", "fault.supabase.co"};
    const ProgramRun read = runProgram(accounts, options);
    EXPECT_EQ(read.exitStatus, 1);
    EXPECT_EQ(read.out + read.err, "");
  }
  expectUnchanged();
}

// The service stops answering (SIGSTOP) while runs wait on it: each gives up
// after its bounded wait with status 1 and changes nothing.
TEST_F(KeystoreFaultTest, StoppedServiceGivesABoundedWaitThenFailure) {
  const pid_t keyring = keyringPid();
  ASSERT_GT(keyring, 0);
  ASSERT_EQ(kill(keyring, SIGSTOP), 0);
  auto save = std::async(std::launch::async, [] {
    return run(provider, {"save", "openai"}, "sk-while-stopped\n");
  });
  auto read = std::async(std::launch::async, [] { return run(accounts, {"read", "fault.supabase.co"}); });
  auto remove = std::async(std::launch::async, [] { return run(accounts, {"delete", "fault.supabase.co"}); });
  const ProgramRun saved = save.get();
  const ProgramRun readBack = read.get();
  const ProgramRun removed = remove.get();
  kill(keyring, SIGCONT);
  for (const ProgramRun* result : {&saved, &readBack, &removed}) {
    EXPECT_EQ(result->exitStatus, 1);
    EXPECT_GE(result->elapsed, 4s);
    EXPECT_LT(result->elapsed, 12s);
    EXPECT_EQ(result->out, "");
  }
  EXPECT_EQ(saved.err, saveFailureMessage(-2070));
  EXPECT_EQ(readBack.err + removed.err, "");
  expectUnchanged();
}

// The program's own streams: closed, empty, or a full device.
TEST_F(KeystoreFaultTest, HostileStandardStreams) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    StandardInput input;
    StandardOutput output;
    int status;
    std::string err;
  };
  const std::string invalidKey = "Enter a valid API key beginning with sk-.";
  const std::vector<Case> cases = {
      {provider, {"save", "openai"}, StandardInput::closed, StandardOutput::pipe, 2, invalidKey},
      {provider, {"save", "openai"}, StandardInput::devNull, StandardOutput::pipe, 2, invalidKey},
      {accounts, {"save", "fault.supabase.co"}, StandardInput::closed, StandardOutput::pipe, 2, ""},
      {accounts, {"save", "fault.supabase.co"}, StandardInput::devNull, StandardOutput::pipe, 2, ""},
      // A secret that cannot be delivered is a failure...
      {provider, {"read", "openai"}, StandardInput::pipe, StandardOutput::closed, 1, ""},
      {provider, {"read", "openai"}, StandardInput::pipe, StandardOutput::devFull, 1, ""},
      {accounts, {"read", "fault.supabase.co"}, StandardInput::pipe, StandardOutput::closed, 1, ""},
      {accounts, {"read", "fault.supabase.co"}, StandardInput::pipe, StandardOutput::devFull, 1, ""},
      // ...while the status lookup's answer is its exit status.
      {provider, {"status", "openai"}, StandardInput::pipe, StandardOutput::closed, 0, ""},
      {provider, {"status", "openai"}, StandardInput::pipe, StandardOutput::devFull, 0, ""},
      {accounts, {"delete", "other.supabase.co"}, StandardInput::closed, StandardOutput::closed, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + " in " + std::to_string(static_cast<int>(c.input)) +
                 " out " + std::to_string(static_cast<int>(c.output)));
    ProgramOptions options;
    options.arguments = c.arguments;
    options.inputKind = c.input;
    options.outputKind = c.output;
    const ProgramRun result = runProgram(c.program, options);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.err, c.err);
  }
  expectUnchanged();
}

// The secret reaches no argument, environment variable, message or file in
// the clear, even while a run is held up mid-save.
TEST_F(KeystoreFaultTest, SecretStaysOutOfArgumentsEnvironmentMessagesAndFiles) {
  const std::string secret = "sk-distinctive-0f4c2a9e7b1d";
  const pid_t keyring = keyringPid();
  ASSERT_EQ(kill(keyring, SIGSTOP), 0);
  ProgramOptions options;
  options.arguments = {"save", "openai"};
  options.input = secret + "\n";
  auto save = std::async(std::launch::async, [&] { return runProgram(provider, options); });
  std::this_thread::sleep_for(500ms);
  // The run is now waiting on the service, holding the secret.
  int inspected = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream exe(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(exe)), std::istreambuf_iterator<char>());
    if (cmdline.find("ZorbelProviderCredentials") == std::string::npos) continue;
    ++inspected;
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    std::ifstream environ(entry.path() / "environ");
    std::string environment((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    EXPECT_EQ(environment.find(secret), std::string::npos);
  }
  EXPECT_GE(inspected, 1);
  const ProgramRun stopped = save.get();
  kill(keyring, SIGCONT);
  EXPECT_EQ(stopped.err.find(secret), std::string::npos);
  EXPECT_EQ(stopped.out.find(secret), std::string::npos);

  ASSERT_EQ(runProgram(provider, options).exitStatus, 0);
  ASSERT_EQ(run(accounts, {"save", "fault.supabase.co"}, secret + "\n").exitStatus, 0);
  // Every file of the private home, runtime and data folders, keyring included.
  const std::filesystem::path root = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")).parent_path();
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 1);
}

// ---------------------------------------------------------------------------
// Size

std::string repeatedKey(std::size_t lineBytes) {
  std::string line = "sk-";
  line.resize(lineBytes - 1, 'k');
  line.push_back('\n');
  return line;
}

// A 64 MiB key line is stored and read back whole, or refused with a status
// and nothing stored; either way the program's memory stays within four
// times the key's size.
TEST(LargeInput, SixtyFourMebibyteKeyIsStoredWholeOrRefusedCleanly) {
  const std::size_t lineBytes = std::size_t{64} << 20;
  const std::string line = repeatedKey(lineBytes);
  const std::string key = line.substr(0, line.size() - 1);
  ProgramOptions options;
  options.arguments = {"save", "claude"};
  options.input = line;
  options.timeout = 120s;
  const auto [saved, savePeakKiB] = test_support::runMeasuringMemory(peakMemory, provider, options);
  const long budgetKiB = static_cast<long>(4 * key.size() / 1024);
  std::printf("64 MiB key: save ended with %d, peak memory %ld KiB (%.2f x the key)\n", saved.exitStatus,
              savePeakKiB, static_cast<double>(savePeakKiB) * 1024 / static_cast<double>(key.size()));
  EXPECT_GT(savePeakKiB, 0);
  EXPECT_TRUE(!memoryIsMeasured || savePeakKiB <= budgetKiB) << savePeakKiB << " KiB";
  options.arguments = {"read", "claude"};
  options.input.clear();
  const auto [read, readPeakKiB] = test_support::runMeasuringMemory(peakMemory, provider, options);
  if (saved.exitStatus == 0) {
    EXPECT_EQ(saved.out, "saved\n");
    EXPECT_EQ(read.exitStatus, 0);
    EXPECT_TRUE(read.out == key) << "read back " << read.out.size() << " bytes";
    std::printf("64 MiB key: read ended with %d, peak memory %ld KiB (%.2f x the key)\n", read.exitStatus,
                readPeakKiB, static_cast<double>(readPeakKiB) * 1024 / static_cast<double>(key.size()));
    EXPECT_TRUE(!memoryIsMeasured || readPeakKiB <= budgetKiB) << readPeakKiB << " KiB";
  } else {
    EXPECT_EQ(saved.exitStatus, 1);
    EXPECT_EQ(saved.err.rfind(saveFailurePrefix, 0), 0u) << saved.err.substr(0, 200);
    EXPECT_EQ(read.exitStatus, 3) << "nothing may be stored half-way";
  }
}

TEST(LargeInput, AccountProgramRefusesAHugeLineWithinItsMemory) {
  const std::size_t lineBytes = std::size_t{64} << 20;
  ProgramOptions options;
  options.arguments = {"save", "huge.supabase.co"};
  options.input.assign(lineBytes - 1, 'a');
  options.input.push_back('\n');
  options.timeout = 60s;
  const auto [saved, peakKiB] = test_support::runMeasuringMemory(peakMemory, accounts, options);
  EXPECT_EQ(saved.exitStatus, 2);
  std::printf("64 MiB account line: refused with %d, peak memory %ld KiB (%.2f x the line)\n",
              saved.exitStatus, peakKiB,
              static_cast<double>(peakKiB) * 1024 / static_cast<double>(lineBytes));
  EXPECT_GT(peakKiB, 0);
  EXPECT_TRUE(!memoryIsMeasured || peakKiB <= static_cast<long>(3 * lineBytes / 2 / 1024))
      << "the line was copied before its length was checked";
  EXPECT_EQ(run(accounts, {"read", "huge.supabase.co"}).exitStatus, 3);
}

// ---------------------------------------------------------------------------
// Standard input of every kind

// A file in a folder of its own, removed with it.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& content, std::size_t sparseSize = 0) {
    char pattern[] = "/tmp/zorbel-input.XXXXXX";
    const int fd = mkstemp(pattern);
    path_ = pattern;
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = write(fd, content.data() + written, content.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    if (sparseSize > 0 && ftruncate(fd, static_cast<off_t>(sparseSize)) != 0) path_.clear();
    close(fd);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::size_t largestKeyBytes = (std::size_t{1} << 26) - 1;
constexpr std::size_t gibibyte = std::size_t{1} << 30;
const std::string tooLongKey = "The key is too long to save: at most 67108863 bytes.";
const std::string invalidGroqKey = "Enter a valid Groq key beginning with gsk_.";

struct InputCase {
  std::string name = "";
  std::string program = "";
  std::vector<std::string> arguments = {};
  StandardInput kind = StandardInput::pipe;
  std::string input = "";  // the bytes, the endlessly repeated bytes, or a file's content
  int status = 0;
  std::string err = "";
  // What the next reader finds: how many bytes, ending with which; not
  // checked for an input that never ends.
  std::optional<std::size_t> leftBytes = std::nullopt;
  std::string leftEnd = "";
  long peakKiB = 0;  // the most memory the run may take
};

void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

// The key programs may hold a line of the most the keystore carries, and
// its copy while it grows; the account program refuses a line as soon as
// it holds more than 15,999 characters.
constexpr long keyProgramPeakKiB = static_cast<long>(5 * largestKeyBytes / 2 / 1024);
constexpr long accountProgramPeakKiB = 16 * 1024;

std::vector<InputCase> inputCases() {
  std::vector<InputCase> cases;
  struct Kind {
    std::string name;
    StandardInput kind;
  };
  const std::vector<Kind> readable = {{"Pipe", StandardInput::pipe},
                                      {"File", StandardInput::file},
                                      {"Socket", StandardInput::socket},
                                      {"Terminal", StandardInput::terminal}};
  struct Saver {
    std::string name = "";
    std::string path = "";
    std::vector<std::string> arguments = {};
    std::string refusedLine = "";
    std::string acceptedLine = "";
    int refusedStatus = 0;
    std::string refusedErr = "";
    std::string acceptedOut = "";
    std::string tooLongErr = "";
    std::string absentErr = "";
    std::size_t tooLongRead = 0;  // what a line with no end is read up to
    long peakKiB = 0;
  };
  const std::vector<Saver> programs = {
      {.name = "KeyProgram",
       .path = groq,
       .arguments = {"save"},
       .refusedLine = "gsk_short\n",
       .acceptedLine = "gsk_0123456789abcdef\n",
       .refusedStatus = 2,
       .refusedErr = invalidGroqKey,
       .acceptedOut = "saved\n",
       .tooLongErr = tooLongKey,
       .absentErr = invalidGroqKey,
       .tooLongRead = largestKeyBytes + 2,
       .peakKiB = keyProgramPeakKiB},
      {.name = "AccountProgram",
       .path = accounts,
       .arguments = {"save", "stdin.supabase.co"},
       .refusedLine = "\n",
       .acceptedLine = "a secret line\n",
       .refusedStatus = 2,
       .tooLongRead = 16'000,
       .peakKiB = accountProgramPeakKiB},
  };
  for (const Saver& p : programs) {
    for (const Kind& k : readable) {
      cases.push_back({.name = p.name + k.name + "Refused",
                       .program = p.path,
                       .arguments = p.arguments,
                       .kind = k.kind,
                       .input = p.refusedLine + "NEXT\n",
                       .status = p.refusedStatus,
                       .err = p.refusedErr,
                       .leftBytes = 5,
                       .leftEnd = "NEXT\n",
                       .peakKiB = p.peakKiB});
      cases.push_back({.name = p.name + k.name + "Accepted",
                       .program = p.path,
                       .arguments = p.arguments,
                       .kind = k.kind,
                       .input = p.acceptedLine + "NEXT\n",
                       .leftBytes = 5,
                       .leftEnd = "NEXT\n",
                       .peakKiB = p.peakKiB});
    }
    cases.push_back({.name = p.name + "DevZero",
                     .program = p.path,
                     .arguments = p.arguments,
                     .kind = StandardInput::file,
                     .input = "/dev/zero",
                     .status = 2,
                     .err = p.tooLongErr,
                     .peakKiB = p.peakKiB});
    cases.push_back({.name = p.name + "EndlessPipe",
                     .program = p.path,
                     .arguments = p.arguments,
                     .kind = StandardInput::endlessPipe,
                     .input = "k",
                     .status = 2,
                     .err = p.tooLongErr,
                     .peakKiB = p.peakKiB});
    cases.push_back({.name = p.name + "GibibyteFileWithoutLineFeed",
                     .program = p.path,
                     .arguments = p.arguments,
                     .kind = StandardInput::file,
                     .status = 2,
                     .err = p.tooLongErr,
                     .leftBytes = gibibyte - p.tooLongRead,
                     .peakKiB = p.peakKiB});
    cases.push_back({.name = p.name + "Closed",
                     .program = p.path,
                     .arguments = p.arguments,
                     .kind = StandardInput::closed,
                     .status = 2,
                     .err = p.absentErr,
                     .peakKiB = p.peakKiB});
  }
  return cases;
}

class StandardInputTest : public ::testing::TestWithParam<InputCase> {};

// Exactly the first line is read, whatever standard input is; a line over
// the limit is refused in bounded memory; nothing ends with a signal.
TEST_P(StandardInputTest, ReadsExactlyTheFirstLineBounded) {
  const InputCase& c = GetParam();
  ProgramOptions options;
  options.arguments = c.arguments;
  options.inputKind = c.kind;
  options.timeout = 60s;
  std::optional<TemporaryFile> file;
  if (c.kind == StandardInput::file && c.input == "/dev/zero") {
    options.inputPath = c.input;
  } else if (c.kind == StandardInput::file) {
    file.emplace(c.input, c.input.empty() ? gibibyte : 0);
    ASSERT_FALSE(file->path().empty());
    options.inputPath = file->path();
  } else {
    options.input = c.input;
  }
  const auto [result, peakKiB] = test_support::runMeasuringMemory(peakMemory, c.program, options);
  std::printf("%s: status %d, peak memory %ld KiB\n", c.name.c_str(), result.exitStatus, peakKiB);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, c.status == 0 && c.program == groq ? "saved\n" : "");
  EXPECT_GT(peakKiB, 0);
  EXPECT_TRUE(!memoryIsMeasured || peakKiB <= c.peakKiB) << peakKiB << " KiB";
  if (c.leftBytes) {
    std::size_t left = result.inputLeftUnread.size();
    std::string leftEnd = result.inputLeftUnread;
    if (file) {
      ASSERT_GE(result.inputOffset, 0);
      const std::size_t size = std::filesystem::file_size(file->path());
      left = size - static_cast<std::size_t>(result.inputOffset);
      leftEnd = c.input.substr(std::min(c.input.size(), static_cast<std::size_t>(result.inputOffset)));
    }
    EXPECT_EQ(left, *c.leftBytes);
    EXPECT_TRUE(leftEnd.ends_with(c.leftEnd)) << leftEnd;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StandardInputTest, ::testing::ValuesIn(inputCases()),
                         [](const auto& param) { return param.param.name; });

// Memory that runs out, wherever it runs out, ends the run with status 1,
// never a signal, and stores nothing half-way.
TEST(StandardInput, MemoryThatRunsOutEndsWithFailureAndStoresNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#else
  ASSERT_EQ(run(groq, {"save"}, "gsk_before-memory-ran-out\n").exitStatus, 0);
  std::string key = "gsk_";
  key.resize(largestKeyBytes, 'k');
  const TemporaryFile file(key + "\n");
  int ranOut = 0;
  for (const int mebibytes : {24, 48, 80, 112, 144, 176}) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB of address space");
    ProgramOptions options;
    options.arguments = {"--as=" + std::to_string(mebibytes << 20), "--", groq, "save"};
    options.inputKind = StandardInput::file;
    options.inputPath = file.path();
    options.timeout = 60s;
    const ProgramRun saved = runProgram("/usr/bin/prlimit", options);
    std::printf("%d MiB: status %d, %s\n", mebibytes, saved.exitStatus, saved.err.c_str());
    EXPECT_EQ(saved.signal, 0);
    EXPECT_TRUE(saved.exitStatus == 0 || saved.exitStatus == 1) << saved.exitStatus;
    if (saved.exitStatus == 1) {
      ++ranOut;
      EXPECT_TRUE(saved.err == "Not enough memory to save the key." ||
                  saved.err.starts_with(saveFailurePrefix))
          << saved.err;
      const ProgramRun read = run(groq, {"read"});
      EXPECT_EQ(read.exitStatus, 0);
      EXPECT_TRUE(read.out == "gsk_before-memory-ran-out") << read.out.size() << " bytes";
    }
  }
  EXPECT_GE(ranOut, 2);
  // Endless input within a limit that once ended such runs with SIGABRT.
  ProgramOptions endless;
  endless.arguments = {"--as=" + std::to_string(std::size_t{2} << 30), "--", groq, "save"};
  endless.inputKind = StandardInput::endlessPipe;
  endless.input = "k";
  const ProgramRun refused = runProgram("/usr/bin/prlimit", endless);
  EXPECT_EQ(refused.signal, 0);
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_EQ(refused.err, tooLongKey);
#endif
}

// A run killed while it holds a secret leaves no core file: the programs
// make themselves non-dumpable before they read one. A program that does
// not (cat) shows that this system writes core files at all.
TEST(StandardInput, NoCoreDumpHoldsASecret) {
  rlimit core{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max == 0) GTEST_SKIP() << "core files are disabled for this test process";
  core.rlim_cur = core.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
  char pattern[] = "/tmp/zorbel-core.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  const auto killedHolding = [&](const std::string& program, std::vector<std::string> arguments, int signal) {
    ProgramOptions options;
    options.arguments = std::move(arguments);
    options.input = "gsk_core-dump-secret-7c1e";  // no line feed: the program waits for more
    options.keepInputOpen = true;
    options.signalOnceInputRead = signal;
    options.workingDirectory = folder;
    return runProgram(program, options);
  };
  const ProgramRun control = killedHolding("/bin/cat", {}, SIGABRT);
  const bool systemDumps = control.coreDumped;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  if (!systemDumps) {
    std::filesystem::remove_all(folder);
    GTEST_SKIP() << "this system writes no core file even for cat";
  }
  std::vector<int> signals = {SIGABRT, SIGQUIT};
#if !defined(__SANITIZE_ADDRESS__)
  signals.push_back(SIGSEGV);  // AddressSanitizer turns SIGSEGV into a report and an exit
#endif
  for (const int signal : signals) {
    for (const auto& [program, arguments] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {groq, {"save"}}, {provider, {"save", "openai"}}, {accounts, {"save", "core.supabase.co"}}}) {
      SCOPED_TRACE(program + " " + strsignal(signal));
      const ProgramRun killed = killedHolding(program, arguments, signal);
      EXPECT_EQ(killed.signal, signal);
      EXPECT_FALSE(killed.coreDumped);
      EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
  }
  std::filesystem::remove_all(folder);
}

// ---------------------------------------------------------------------------
// Faults that need a bus of their own

TEST(NoSecretService, EveryProgramFailsPromptlyAndTruthfully) {
  const ProgramRun saved = run(groq, {"save"}, "gsk_0123456789\n");
  EXPECT_EQ(saved.exitStatus, 1);
  EXPECT_EQ(saved.err, saveFailureMessage(-25291));
  EXPECT_LT(saved.elapsed, 3s);  // no wait on a timeout
  for (const auto& [program, arguments] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{groq, {"read"}},
                                                                     {provider, {"status", "openai"}},
                                                                     {accounts, {"delete", "x.supabase.co"}},
                                                                     {accounts, {"read", "x.supabase.co"}}}) {
    const ProgramRun result = run(program, arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_LT(result.elapsed, 3s);
  }
}

// The keyring has no default collection to add an item to.
TEST(NoDefaultCollection, SavesOfNewItemsFailWithTheirStatus) {
  ASSERT_EQ(test_support::runCommand(
                {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                 "/org/freedesktop/secrets/collection/login", "org.freedesktop.Secret.Collection.Delete"}),
            0);
  const ProgramRun added = run(provider, {"save", "claude"}, "sk-no-collection-for-it\n");
  EXPECT_EQ(added.exitStatus, 1);
  EXPECT_EQ(added.err, saveFailureMessage(-25307));
  EXPECT_EQ(run(accounts, {"save", "new.supabase.co"}, "x\n").exitStatus, 1);
  EXPECT_EQ(run(provider, {"status", "claude"}).exitStatus, 3);
  EXPECT_EQ(run(accounts, {"read", "new.supabase.co"}).exitStatus, 3);
}

// The service is killed while runs wait on it.
TEST(KilledKeyring, RunsWaitingOnTheServiceFailPromptly) {
  ASSERT_EQ(run(accounts, {"save", "killed.supabase.co"}, "secret\n").exitStatus, 0);
  const pid_t keyring = keyringPid();
  ASSERT_EQ(kill(keyring, SIGSTOP), 0);
  auto read = std::async(std::launch::async, [] { return run(accounts, {"read", "killed.supabase.co"}); });
  auto save = std::async(std::launch::async, [] {
    return run(provider, {"save", "openai"}, "sk-0123456789\n");
  });
  std::this_thread::sleep_for(500ms);
  const auto killedAt = std::chrono::steady_clock::now();
  kill(keyring, SIGKILL);
  const ProgramRun readBack = read.get();
  const ProgramRun saved = save.get();
  for (const ProgramRun* result : {&readBack, &saved}) {
    EXPECT_EQ(result->exitStatus, 1);
    EXPECT_EQ(result->out, "");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 2s);
  EXPECT_EQ(saved.err.rfind(saveFailurePrefix, 0), 0u);
  EXPECT_EQ(readBack.err, "");
}

// A busy service is not a silent one: 512 runs started at once against one
// keyring (saves, reads, status lookups) all end as they would alone.
TEST(BusyKeyring, FiveHundredTwelveRunsAtOnceAllSucceed) {
  constexpr int processes = 512;
  constexpr int rounds = 2;
  ASSERT_EQ(run(provider, {"save", "claude"}, "sk-ant-busy-keyring-secret\n").exitStatus, 0);
  double worstRound = 0;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::future<ProgramRun>> started;
    const auto roundStart = std::chrono::steady_clock::now();
    for (int i = 0; i < processes; ++i) {
      started.push_back(std::async(std::launch::async, [i] {
        ProgramOptions options;
        options.timeout = 120s;  // hang detection only
        switch (i % 3) {
          case 0:
            options.arguments = {"save", "busy" + std::to_string(i) + ".supabase.co"};
            options.input = "busy secret " + std::to_string(i) + "\n";
            return runProgram(accounts, options);
          case 1:
            options.arguments = {"read", "claude"};
            return runProgram(provider, options);
          default:
            options.arguments = {"status", "claude"};
            return runProgram(provider, options);
        }
      }));
    }
    for (int i = 0; i < processes; ++i) {
      const ProgramRun result = started[static_cast<std::size_t>(i)].get();
      SCOPED_TRACE("run " + std::to_string(i) + ": " + result.err);
      EXPECT_FALSE(result.timedOut);
      EXPECT_EQ(result.exitStatus, 0);
      if (result.exitStatus != 0) ++failures;
      if (i % 3 == 1) {
        EXPECT_EQ(result.out, "sk-ant-busy-keyring-secret");
      }
    }
    worstRound = std::max(
        worstRound, std::chrono::duration<double>(std::chrono::steady_clock::now() - roundStart).count());
  }
  std::printf("busy keyring: %d rounds of %d runs at once, worst round %.2f s, %d failed\n", rounds,
              processes, worstRound, failures);
}

}  // namespace
}  // namespace zorbel
