// How the programs talk to their host: standard input, output and error,
// the exit status, the command line and the protection of the process.

#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "line_reader.h"
#include "utf8.h"

namespace zorbel {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int index = 0; index < argc; ++index) arguments.push_back(repairUtf8(argv[index]));
  return arguments;
}

SecretLine readSecretLine(const LineLimit& limit) { return readSecretLine(STDIN_FILENO, limit); }

SecretLine readSecretLine(int fileDescriptor, const LineLimit& limit) {
  try {
    const std::unique_ptr<ByteSource> source = byteSourceFor(fileDescriptor);
    return readLineFrom(*source, limit);
  } catch (const std::bad_alloc&) {
    return {LineOutcome::outOfMemory, {}};
  }
}

void protectProcessMemory() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // Large blocks go back to the system when they are released, so that the
  // old copies of a growing line never add up (by default the threshold
  // rises with each release and later blocks come from the heap).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void prepareStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != descriptor) {
      dup2(opened, descriptor);
      close(opened);
    }
  }
}

bool writeStdoutBytes(std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void writeStderrText(std::string_view text) {
  const std::size_t end = text.find('\0');
  const std::string_view shown = text.substr(0, end);
  std::size_t written = 0;
  while (written < shown.size()) {
    const ssize_t count = ::write(STDERR_FILENO, shown.data() + written, shown.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

void exitWithStatus(ExitStatus status) {
  std::fflush(stdout);
  std::exit(static_cast<int>(status));
}

}  // namespace zorbel
