#pragma once

// Starts a built program the way a host application does, and captures
// everything it gives back.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorbel::test_support {

enum class StandardInput {
  pipe,         // the given bytes, then end of input
  closed,       // descriptor 0 not open at all
  devNull,      // /dev/null
  file,         // the file at inputPath, its offset shared with the test
  socket,       // a stream socket: the given bytes, then end of input
  terminal,     // a pseudo-terminal in canonical mode, without echo: the given bytes
  endlessPipe,  // a pipe carrying the given bytes over and over, never ending
};

enum class StandardOutput {
  pipe,     // captured
  closed,   // descriptor 1 not open at all
  devFull,  // /dev/full: every write fails with ENOSPC
};

struct ProgramOptions {
  std::vector<std::string> arguments;  // after the program name
  std::string input;
  std::string inputPath;
  StandardInput inputKind = StandardInput::pipe;
  StandardOutput outputKind = StandardOutput::pipe;
  // Environment changes: a value sets the variable, no value removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  std::chrono::milliseconds timeout{20'000};
  std::string workingDirectory;  // empty: the test's own
  // The input is not ended after its last byte, for a program that must
  // still be waiting on it...
  bool keepInputOpen = false;
  // ...when it receives this signal, once it has read every byte (0: none).
  int signalOnceInputRead = 0;
};

struct ProgramRun {
  int exitStatus = -1;  // -1 when ended by a signal or the timeout
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
  bool coreDumped = false;
  // Bytes of the input pipe, socket or terminal the program never read.
  std::string inputLeftUnread;
  long long inputOffset = -1;  // for a file: where the next reader starts
  std::chrono::microseconds elapsed{0};
};

// Runs the program through tests/support/peak_memory (path given) and
// returns its run and its own peak resident memory in KiB.
std::pair<ProgramRun, long> runMeasuringMemory(const std::string& peakMemory, const std::string& path,
                                               ProgramOptions options);

ProgramRun runProgram(const std::string& path, const ProgramOptions& options);

// The program with these arguments and this input, everything else as
// ProgramOptions has it.
ProgramRun run(const std::string& path, std::vector<std::string> arguments, std::string input = "",
               StandardInput inputKind = StandardInput::pipe);

// Runs a helper command to the end and returns its exit status.
int runCommand(const std::vector<std::string>& command);

// The provider scripts/with-private-keyring started (PRIVATE_KEYRING_PROVIDER):
// "gnome-keyring", "kwallet", "keepassxc", or "" when there is none.
std::string testKeyringProvider();

// Locks the default collection of the test keyring, as its provider's own
// lock does (scripts/private-keyring-lock).
void lockTestKeyring();

// The person at the test display (PRIVATE_KEYRING_DISPLAY=1), through
// scripts/answer-dialog: waits for a window whose title contains the text,
// looks at it for the delay, then answers it. Runs in the background; the
// result tells whether such a window appeared and was answered.
enum class DialogAnswer { password, escape, enter };
struct DialogResult {
  bool answered = false;
  std::string err;
};
std::future<DialogResult> answerDialog(const std::string& title, std::chrono::seconds delay,
                                       DialogAnswer answer,
                                       std::chrono::seconds waitForWindow = std::chrono::seconds(60));

// How many different windows whose title contains the text appear on the
// test display within the time; counted in the background.
std::future<int> countWindows(const std::string& title, std::chrono::seconds during);

// A bus address that accepts connections nobody answers; tells whether any
// process tried to connect to it.
class ListeningTrap {
 public:
  ListeningTrap();
  ListeningTrap(const ListeningTrap&) = delete;
  ListeningTrap& operator=(const ListeningTrap&) = delete;
  ~ListeningTrap();
  std::string busAddress() const;
  bool anyoneConnected() const;

 private:
  std::string directory_;
  int socket_ = -1;
};

// Runs the program with its bus address pointed at a ListeningTrap, for the
// runs that must end before they ever connect.
struct TrappedRun {
  ProgramRun run;
  bool connected = false;
};
TrappedRun runWithBusTrap(const std::string& path, std::vector<std::string> arguments, std::string input);

}  // namespace zorbel::test_support
