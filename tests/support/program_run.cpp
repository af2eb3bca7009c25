/*
 * Spawns a program with a chosen arrangement of standard input and output, feeds it input and
 * collects its standard output and error in one poll loop until it ends or a timeout kills it,
 * then reports its status, signal, elapsed time and what input it left. runProgram does the work;
 * run, runCommand, runMeasuringMemory and runWithBusTrap only build ProgramOptions and call it.
 * The keyring helpers take script paths from environment variables and run them through
 * runProgram, the dialog helpers on their own threads. ListeningTrap is a temporary Unix socket
 * given to the program as its session bus address, to tell afterwards whether it tried to connect.
 */
#include "program_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace zorbel::test_support {
namespace {

// Must be called straight after the failing call, while errno still holds that call's error.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Each inherited variable named in options.environment is dropped, then each change that has a
// value is appended, so a change without a value removes the variable. With HOME=/old inherited
// and a change HOME to x, the child gets only HOME=x.
std::vector<std::string> childEnvironment(const ProgramOptions& options) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    bool replaced = false;
    for (const auto& change : options.environment) replaced = replaced || change.first == name;
    if (!replaced) result.push_back(variable);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The pointers point into the strings, so the vector must stay unchanged while they are used; the
// trailing null ends the list as execve expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Adds O_NONBLOCK while keeping the descriptor's other status flags.
void setNonBlocking(int fd) { check(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0, "fcntl"); }

}  // namespace

ProgramRun run(const std::string& path, std::vector<std::string> arguments, std::string input,
               StandardInput inputKind) {
  ProgramOptions options;
  options.arguments = std::move(arguments);
  options.input = std::move(input);
  options.inputKind = inputKind;
  return runProgram(path, options);
}

// Every descriptor made here is close-on-exec; the child receives only the copies duplicated onto
// 0, 1 and 2, which do not carry that flag.
ProgramRun runProgram(const std::string& path, const ProgramOptions& options) {
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int inWrite = -1;  // where the test writes the input
  int inRest = -1;   // where the test reads what the program left of it
  int inFile = -1;   // a file whose offset the program shares
  check(pipe2(errPipe, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }

  // For pipes and sockets the test keeps the program's read end as inRest, so that once the
  // program ends it can read what was left unread.
  switch (options.inputKind) {
    case StandardInput::pipe:
    case StandardInput::endlessPipe: {
      int inPipe[2];
      check(pipe2(inPipe, O_CLOEXEC) == 0, "pipe");
      posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
      inRest = inPipe[0];
      inWrite = inPipe[1];
      break;
    }
    case StandardInput::socket: {
      int pair[2];
      check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
      posix_spawn_file_actions_adddup2(&actions, pair[0], 0);
      inRest = pair[0];
      inWrite = pair[1];
      break;
    }
    // The pseudo-terminal's master is where the test writes; its slave becomes the program's
    // input, with echo turned off so typed input is not sent back through the master.
    case StandardInput::terminal: {
      inWrite = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      check(inWrite >= 0 && grantpt(inWrite) == 0 && unlockpt(inWrite) == 0, "posix_openpt");
      inRest = open(ptsname(inWrite), O_RDWR | O_NOCTTY | O_CLOEXEC);
      check(inRest >= 0, "open terminal");
      termios mode{};
      check(tcgetattr(inRest, &mode) == 0, "tcgetattr");
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      check(tcsetattr(inRest, TCSANOW, &mode) == 0, "tcsetattr");
      posix_spawn_file_actions_adddup2(&actions, inRest, 0);
      break;
    }
    case StandardInput::closed:
      posix_spawn_file_actions_addclose(&actions, 0);
      break;
    case StandardInput::devNull:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    // The test keeps its own descriptor on the same open file, so after the run its offset shows
    // how far the program read.
    case StandardInput::file:
      inFile = open(options.inputPath.c_str(), O_RDONLY | O_CLOEXEC);
      check(inFile >= 0, "open input");
      posix_spawn_file_actions_adddup2(&actions, inFile, 0);
      break;
  }
  switch (options.outputKind) {
    case StandardOutput::pipe:
      check(pipe2(outPipe, O_CLOEXEC) == 0, "pipe");
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
      break;
    case StandardOutput::closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case StandardOutput::devFull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
  }
  // Standard error is always captured, whatever the output kind.
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  // ZORBEL_TEST_PROGRAM_WRAPPER (words split at spaces) runs the programs
  // under test inside a checker such as valgrind; helper tools run as they are.
  std::vector<std::string> argvStrings;
  const char* wrapper = std::getenv("ZORBEL_TEST_PROGRAM_WRAPPER");
  // With no slash, rfind gives npos and npos + 1 is 0, so the whole path is tested:
  // "/build/ZorbelSave" and "ZorbelSave" both count as under test.
  const bool underTest = path.substr(path.rfind('/') + 1).starts_with("Zorbel");
  if (wrapper != nullptr && *wrapper != '\0' && underTest) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) argvStrings.push_back(word);
  }
  argvStrings.push_back(path);
  argvStrings.insert(argvStrings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> envStrings = childEnvironment(options);
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, argvStrings.front().c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so it is copied there for
  // check.
  if (spawned != 0) {
    errno = spawned;
    check(false, "posix_spawn");
  }
  // Closing the test's copies of the write ends lets reads see end of file once the program closes
  // its own.
  close(errPipe[1]);
  if (outPipe[1] >= 0) close(outPipe[1]);

  ProgramRun run;
  std::size_t inputWritten = 0;
  // Empty input never counts as endless. Otherwise the input is repeated to at least 64 KiB: "y\n"
  // becomes 32768 copies, 65536 bytes.
  const bool endless = options.inputKind == StandardInput::endlessPipe && !options.input.empty();
  // Endless input goes out in large writes of the repeated bytes.
  std::string input = options.input;
  while (endless && input.size() < 65536) input += options.input;
  // A terminal's input is never ended: closing it would hang it up.
  const bool keepOpen = options.keepInputOpen || options.inputKind == StandardInput::terminal;
  bool signalSent = false;
  // Closing the write end is what tells the program its input has ended.
  const auto finishInput = [&] {
    if (keepOpen) return;
    close(inWrite);
    inWrite = -1;
  };
  // Input remains while the write end is open and bytes are unwritten, or always when endless.
  const auto moreInput = [&] { return inWrite >= 0 && (endless || inputWritten < input.size()); };
  const auto writeInput = [&] {
    // Endless input starts the buffer over once all of it has been written.
    if (endless && inputWritten == input.size()) inputWritten = 0;
    const ssize_t n = write(inWrite, input.data() + inputWritten, input.size() - inputWritten);
    if (n > 0) inputWritten += static_cast<std::size_t>(n);
    // A write error other than EAGAIN or EINTR gives up on input by closing the write end.
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      close(inWrite);
      inWrite = -1;
    } else if (!endless && inputWritten == input.size()) {
      finishInput();
    }
  };
  if (inWrite >= 0) setNonBlocking(inWrite);
  // Hand over as much input as the pipe holds before the program can end,
  // so that what it leaves unread can be told afterwards.
  if (inWrite >= 0 && input.empty()) {
    finishInput();
  } else if (inWrite >= 0) {
    writeInput();
  }
  // Either descriptor is -1 once closed, which leaves it out of later polls.
  int outRead = outPipe[0], errRead = errPipe[0];
  const auto deadline = started + options.timeout;
  char buffer[65536];
  // Returns true only when bytes were appended; end of file or a real error closes the descriptor
  // and sets it to -1, while EAGAIN and EINTR leave it open.
  const auto readInto = [&](int& fd, std::string& sink) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close(fd);
      fd = -1;
    }
    return n > 0;
  };
  // A descriptor that becomes readable the moment the program ends, so that
  // the wait below never sleeps past it.
  const int exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    // The loop ends only when the program is reaped; after a timeout it is killed once and the
    // loop goes on until waitpid collects it.
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() >= deadline && !run.timedOut) {
      kill(pid, SIGKILL);
      run.timedOut = true;
    }
    // Sent once, when all input has been handed over and FIONREAD shows nothing unread on the
    // program's end, that is, when the program has consumed it all.
    if (options.signalOnceInputRead != 0 && !signalSent && inRest >= 0 && !moreInput()) {
      int unread = 0;
      if (ioctl(inRest, FIONREAD, &unread) == 0 && unread == 0) {
        kill(pid, options.signalOnceInputRead);
        signalSent = true;
      }
    }
    std::vector<pollfd> fds;
    if (moreInput()) fds.push_back({inWrite, POLLOUT, 0});
    if (outRead >= 0) fds.push_back({outRead, POLLIN, 0});
    if (errRead >= 0) fds.push_back({errRead, POLLIN, 0});
    if (exitFd >= 0) fds.push_back({exitFd, POLLIN, 0});
    const bool waitingToSignal = options.signalOnceInputRead != 0 && !signalSent;
    // Waits 5 ms while the signal condition must be polled, and 50 ms when the exit descriptor
    // will wake the poll; without one, 5 ms keeps the exit from going unnoticed long.
    poll(fds.data(), fds.size(), waitingToSignal ? 5 : exitFd >= 0 ? 50 : 5);
    for (const pollfd& p : fds) {
      // The exit descriptor only wakes the poll; waitpid at the top of the loop does the reaping.
      if (p.revents == 0 || p.fd == exitFd) continue;
      if (p.fd == inWrite) {
        writeInput();
      } else if (p.fd == outRead) {
        readInto(outRead, run.out);
      } else {
        readInto(errRead, run.err);
      }
    }
  }
  // Measured at the reap, before the remaining output is drained.
  run.elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  // What the program wrote just before it ended is still in the pipes.
  if (outRead >= 0) setNonBlocking(outRead);
  if (errRead >= 0) setNonBlocking(errRead);
  // Non-blocking reads stop at EAGAIN instead of waiting on a writer that may outlive the program.
  while (outRead >= 0 && readInto(outRead, run.out)) {
  }
  while (errRead >= 0 && readInto(errRead, run.err)) {
  }
  if (outRead >= 0) close(outRead);
  if (errRead >= 0) close(errRead);
  if (inRest >= 0) {
    // The program has ended; whatever it did not read is still there.
    setNonBlocking(inRest);
    ssize_t n;
    while ((n = read(inRest, buffer, sizeof buffer)) > 0)
      run.inputLeftUnread.append(buffer, static_cast<std::size_t>(n));
    close(inRest);
  }
  if (inWrite >= 0) close(inWrite);
  if (inFile >= 0) {
    // The offset of the shared open file shows how many bytes the program consumed.
    run.inputOffset = lseek(inFile, 0, SEEK_CUR);
    close(inFile);
  }
  if (exitFd >= 0) close(exitFd);
  // A status is recorded only for a normal exit within the timeout; otherwise exitStatus stays as
  // ProgramRun initialises it.
  if (WIFEXITED(status) && !run.timedOut) run.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
    run.coreDumped = WCOREDUMP(status);
  }
  return run;
}

// Runs the peak_memory tool as REPORT_FILE PROGRAM ARGUMENTS; mkstemp creates the report file to
// reserve its name. Returns -1 as the peak when the report cannot be read.
std::pair<ProgramRun, long> runMeasuringMemory(const std::string& peakMemory, const std::string& path,
                                               ProgramOptions options) {
  char report[] = "/tmp/peak-memory.XXXXXX";
  const int fd = mkstemp(report);
  check(fd >= 0, "mkstemp");
  close(fd);
  options.arguments.insert(options.arguments.begin(), {report, path});
  const ProgramRun run = runProgram(peakMemory, options);
  long peak = -1;
  if (std::FILE* file = std::fopen(report, "r")) {
    if (std::fscanf(file, "%ld", &peak) != 1) peak = -1;
    std::fclose(file);
  }
  unlink(report);
  return {run, peak};
}

// The command must not be empty. A bare name is looked up in three directories, the first
// executable match winning; if none matches, the name is spawned unchanged, posix_spawn fails and
// check throws.
int runCommand(const std::vector<std::string>& command) {
  ProgramOptions options;
  options.arguments.assign(command.begin() + 1, command.end());
  std::string path = command.front();
  if (path.find('/') == std::string::npos) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
      if (access((dir + path).c_str(), X_OK) == 0) {
        path = dir + path;
        break;
      }
    }
  }
  return runProgram(path, options).exitStatus;
}

// Empty when the variable is unset.
std::string testKeyringProvider() {
  const char* provider = std::getenv("PRIVATE_KEYRING_PROVIDER");
  return provider == nullptr ? "" : provider;
}

namespace {

// Throws when the variable is unset or empty, so tests fail with a hint instead of spawning
// nothing.
std::string helperScript(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') {
    throw std::runtime_error(std::string(variable) + " is not set: run inside scripts/with-private-keyring");
  }
  return path;
}

}  // namespace

// Throws, with the script's standard error, when the lock script exits with a nonzero status.
void lockTestKeyring() {
  ProgramOptions options;
  const ProgramRun run = runProgram(helperScript("PRIVATE_KEYRING_LOCK"), options);
  if (run.exitStatus != 0) throw std::runtime_error("could not lock the test keyring: " + run.err);
}

// The script runs on its own thread so the dialog can be answered while the test drives the
// program; options and path are captured by value because the thread outlives this call. The
// timeout allows the window wait and delay plus 20 s.
std::future<DialogResult> answerDialog(const std::string& title, std::chrono::seconds delay,
                                       DialogAnswer answer, std::chrono::seconds waitForWindow) {
  const char* action = answer == DialogAnswer::password ? "password"
                       : answer == DialogAnswer::escape ? "escape"
                                                        : "return";
  ProgramOptions options;
  options.arguments = {title, std::to_string(waitForWindow.count()), std::to_string(delay.count()), action};
  options.timeout = waitForWindow + delay + std::chrono::seconds(20);
  return std::async(std::launch::async, [script = helperScript("PRIVATE_KEYRING_ANSWER_DIALOG"), options] {
    const ProgramRun run = runProgram(script, options);
    return DialogResult{run.exitStatus == 0, run.err};
  });
}

// Resolves to the count printed by the script, or -1 when it fails.
std::future<int> countWindows(const std::string& title, std::chrono::seconds during) {
  ProgramOptions options;
  options.arguments = {"--count", title, std::to_string(during.count())};
  options.timeout = during + std::chrono::seconds(20);
  return std::async(std::launch::async, [script = helperScript("PRIVATE_KEYRING_ANSWER_DIALOG"), options] {
    const ProgramRun run = runProgram(script, options);
    return run.exitStatus == 0 ? std::atoi(run.out.c_str()) : -1;
  });
}

// A fresh temporary directory holds the socket "bus"; the socket is non-blocking so
// anyoneConnected never waits.
ListeningTrap::ListeningTrap() {
  char pattern[] = "/tmp/listening-trap.XXXXXX";
  check(mkdtemp(pattern) != nullptr, "mkdtemp");
  directory_ = pattern;
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  check(socket_ >= 0, "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = directory_ + "/bus";
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  check(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(listen(socket_, 16) == 0, "listen");
}

ListeningTrap::~ListeningTrap() {
  close(socket_);
  unlink((directory_ + "/bus").c_str());
  rmdir(directory_.c_str());
}

std::string ListeningTrap::busAddress() const { return "unix:path=" + directory_ + "/bus"; }

// True when a connection is waiting in the backlog; it takes and closes one of them.
bool ListeningTrap::anyoneConnected() const {
  const int connection = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection >= 0) {
    close(connection);
    return true;
  }
  return false;
}

// The program's session bus points at the trap, and after the run the trap tells whether it tried
// to connect; the trap removes its socket and directory on return.
TrappedRun runWithBusTrap(const std::string& path, std::vector<std::string> arguments, std::string input) {
  ListeningTrap trap;
  ProgramOptions options;
  options.arguments = std::move(arguments);
  options.input = std::move(input);
  options.environment = {{"DBUS_SESSION_BUS_ADDRESS", trap.busAddress()}};
  TrappedRun trapped;
  trapped.run = runProgram(path, options);
  trapped.connected = trap.anyoneConnected();
  return trapped;
}

}  // namespace zorbel::test_support
