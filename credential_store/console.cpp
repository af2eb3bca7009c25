#include "console.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include "line_reader.h"
#include "utf8.h"

namespace zorbel {
namespace {

bool isWhitespaceOrNewline(char32_t c) noexcept {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  if (c == 0x85) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace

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

SecureText trimWhitespaceAndNewlines(SecureText text) {
  const std::string_view view = text.view();
  std::size_t start = 0;
  while (start < view.size()) {
    const CodePoint c = codePointAt(view, start);
    if (!isWhitespaceOrNewline(c.value)) break;
    start += c.length;
  }
  std::size_t end = view.size();
  while (end > start) {
    const CodePoint c = codePointBefore(view, end);
    if (!isWhitespaceOrNewline(c.value)) break;
    end -= c.length;
  }
  // Erasing shifts the kept bytes down in place; the freed tail stays inside
  // the buffer, which is wiped when it is released.
  text.utf8.erase(text.utf8.begin() + static_cast<std::ptrdiff_t>(end), text.utf8.end());
  text.utf8.erase(text.utf8.begin(), text.utf8.begin() + static_cast<std::ptrdiff_t>(start));
  return text;
}

void CharacterCounter::add(char32_t codePoint) noexcept {
  if (codePoint < 0x80 && previous_ < 0x80) {
    // Between two ASCII characters the only non-break is CR LF, and no
    // break rule carries state past an ASCII character.
    if (!(previous_ == U'\r' && codePoint == U'\n')) ++count_;
    state_ = 0;
  } else if (!started_ ||
             utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous_),
                                              static_cast<utf8proc_int32_t>(codePoint), &state_)) {
    ++count_;
  }
  previous_ = codePoint;
  started_ = true;
}

std::int64_t characterCount(std::string_view text) noexcept {
  CharacterCounter counter;
  std::size_t index = 0;
  const std::size_t size = text.size();
  while (index < size) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte < 0x80) {
      counter.add(byte);
      ++index;
      continue;
    }
    const CodePoint c = codePointAt(text, index);
    counter.add(c.value);
    index += c.length;
  }
  return counter.count();
}

bool endsWithCharacters(std::string_view text, std::string_view suffix) noexcept {
  if (!text.ends_with(suffix)) return false;
  // The bytes match; the suffix is a run of whole characters only when the
  // text breaks where it begins, which is when no character spans the seam.
  const std::string_view head = text.substr(0, text.size() - suffix.size());
  return characterCount(text) == characterCount(head) + characterCount(suffix);
}

SecureBytes utf8Bytes(SecureText text) { return std::move(text.utf8); }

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
