#include "console.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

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

// Reads until the first line feed or the end of input. Returns false when
// the input ended or failed before a single byte.
//
// The line is read in pieces that grow to 1 MiB and no further, and joined
// once at the end, so that a long line is never copied into ever larger
// buffers: at most about twice its size is held at once, and only the line
// itself afterwards. A file's size is known, so a file's line of up to
// 64 MiB comes in one piece.
bool readLineBytes(int fileDescriptor, SecureBytes& line) {
  constexpr std::size_t largestFirstPiece = (std::size_t{64} << 20) + 1;
  constexpr std::size_t largestLaterPiece = std::size_t{1} << 20;
  std::size_t pieceSize = 4096;
  struct stat status {};
  if (fstat(fileDescriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    pieceSize = std::min(static_cast<std::size_t>(status.st_size) + 1, largestFirstPiece);
  }
  std::vector<SecureBytes> pieces;
  std::size_t total = 0;
  bool ended = false;
  while (!ended) {
    SecureBytes piece(pieceSize);
    std::size_t filled = 0;
    while (filled < piece.size()) {
      const ssize_t count = ::read(fileDescriptor, piece.data() + filled, piece.size() - filled);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        ended = true;
        break;
      }
      const void* feed = std::memchr(piece.data() + filled, '\n', static_cast<std::size_t>(count));
      filled += static_cast<std::size_t>(count);
      if (feed != nullptr) {
        filled = static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - piece.data()) + 1;
        ended = true;
        break;
      }
    }
    piece.resize(filled);
    total += filled;
    pieces.push_back(std::move(piece));
    pieceSize = std::min(pieceSize * 2, largestLaterPiece);
  }
  if (pieces.size() == 1) {
    line = std::move(pieces.front());
  } else {
    line.reserve(total);
    for (SecureBytes& piece : pieces) {
      line.insert(line.end(), piece.begin(), piece.end());
      SecureBytes().swap(piece);  // wiped and released as soon as it is copied
    }
  }
  return total > 0;
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int index = 0; index < argc; ++index) arguments.push_back(repairUtf8(argv[index]));
  return arguments;
}

std::optional<SecureText> readSecretLine() { return readSecretLine(STDIN_FILENO); }

std::optional<SecureText> readSecretLine(int fileDescriptor) {
  SecureBytes line;
  if (!readLineBytes(fileDescriptor, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return SecureText{repairUtf8(std::move(line))};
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

std::int64_t characterCount(std::string_view text) noexcept {
  std::int64_t count = 0;
  utf8proc_int32_t state = 0;
  char32_t previous = 0;
  std::size_t index = 0;
  const std::size_t size = text.size();
  while (index < size) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte < 0x80 && (index == 0 || previous < 0x80)) {
      // Between two ASCII characters the only non-break is CR LF, and no
      // break rule carries state past an ASCII character.
      if (!(previous == U'\r' && byte == '\n')) ++count;
      previous = byte;
      state = 0;
      ++index;
      continue;
    }
    const CodePoint c = codePointAt(text, index);
    if (index == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                       static_cast<utf8proc_int32_t>(c.value), &state)) {
      ++count;
    }
    previous = c.value;
    index += c.length;
  }
  return count;
}

bool endsWithCharacters(std::string_view text, std::string_view suffix) noexcept {
  if (!text.ends_with(suffix)) return false;
  // The bytes match; the suffix is a run of whole characters only when the
  // text breaks where it begins, which is when no character spans the seam.
  const std::string_view head = text.substr(0, text.size() - suffix.size());
  return characterCount(text) == characterCount(head) + characterCount(suffix);
}

SecureBytes utf8Bytes(SecureText text) { return std::move(text.utf8); }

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
