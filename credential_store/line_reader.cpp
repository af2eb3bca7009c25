// Reading the first line of an input, bounded, without consuming anything
// after it; the sources that let bytes be looked at before they are taken,
// and the count of a line's characters as its bytes arrive.

#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "utf8.h"

namespace zorbel {
namespace {

constexpr std::size_t smallLook = std::size_t{64} << 10;
constexpr std::size_t largeLook = std::size_t{1} << 20;

// Waits until a descriptor opened non-blocking has something to read.
void awaitInput(int fileDescriptor) {
  pollfd input{fileDescriptor, POLLIN, 0};
  while (poll(&input, 1, -1) < 0 && errno == EINTR) {
  }
}

// Runs a read-like call until it gives bytes, the end or a real error.
template <typename Call>
std::size_t retrying(int fileDescriptor, Call call) {
  for (;;) {
    const ssize_t count = call();
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      awaitInput(fileDescriptor);
      continue;
    }
    return 0;
  }
}

// Reads exactly count bytes (fewer only at the end or on an error).
void readFully(int fileDescriptor, std::uint8_t* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t got =
        retrying(fileDescriptor, [&] { return ::read(fileDescriptor, buffer + done, count - done); });
    if (got == 0) return;
    done += got;
  }
}

// A regular file, a block device or anything else that can seek: read, then
// seek back over what does not belong to the line.
class SeekableSource final : public ByteSource {
 public:
  SeekableSource(int fileDescriptor, std::size_t remaining) : fd_(fileDescriptor), remaining_(remaining) {}

  std::size_t lookSize(std::size_t taken, bool counting) const override {
    // A short first look finds a short line without reading far past it;
    // after that a file's known size lets its line come in one piece.
    if (taken == 0 || counting) return smallLook;
    if (remaining_ > 0) return remaining_ + 1;
    return ByteSource::lookSize(taken, counting);
  }

  std::size_t look(std::uint8_t* buffer, std::size_t size) override {
    looked_ = retrying(fd_, [&] { return ::read(fd_, buffer, size); });
    return looked_;
  }

  void take(std::uint8_t*, std::size_t count) override {
    if (count < looked_) lseek(fd_, -static_cast<off_t>(looked_ - count), SEEK_CUR);
    remaining_ -= std::min(remaining_, count);
  }

 private:
  int fd_;
  std::size_t remaining_;  // what the file holds past the taken bytes, when known
  std::size_t looked_ = 0;
};

// A pipe: tee duplicates its bytes into a pipe of our own without consuming
// them; only the bytes of the line are then read from it.
class PipeSource final : public ByteSource {
 public:
  PipeSource(int fileDescriptor, int copyRead, int copyWrite)
      : fd_(fileDescriptor), copyRead_(copyRead), copyWrite_(copyWrite) {
    const int size = fcntl(fd_, F_GETPIPE_SZ);
    if (size > 0 && size > fcntl(copyWrite_, F_GETPIPE_SZ)) fcntl(copyWrite_, F_SETPIPE_SZ, size);
  }
  ~PipeSource() override {
    close(copyRead_);
    close(copyWrite_);
  }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  std::size_t look(std::uint8_t* buffer, std::size_t size) override {
    if (!teeWorks_) return retrying(fd_, [&] { return ::read(fd_, buffer, 1); });
    const std::size_t copied = retrying(fd_, [&] {
      const ssize_t count = ::tee(fd_, copyWrite_, size, 0);
      if (count < 0 && errno == EINVAL) {
        // Not a pipe tee can read after all: fall back to single bytes.
        teeWorks_ = false;
        return ::read(fd_, buffer, 1);
      }
      return count;
    });
    if (teeWorks_) readFully(copyRead_, buffer, copied);
    return copied;
  }

  void take(std::uint8_t* buffer, std::size_t count) override {
    // The same bytes again, now consumed.
    if (teeWorks_) readFully(fd_, buffer, count);
  }

 private:
  int fd_;
  int copyRead_;
  int copyWrite_;
  bool teeWorks_ = true;
};

// A stream socket: peek, then receive only the bytes of the line.
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(int fileDescriptor) : fd_(fileDescriptor) {}

  std::size_t look(std::uint8_t* buffer, std::size_t size) override {
    return retrying(fd_, [&] { return ::recv(fd_, buffer, size, MSG_PEEK); });
  }

  void take(std::uint8_t* buffer, std::size_t count) override { readFully(fd_, buffer, count); }

 private:
  int fd_;
};

// A terminal in canonical mode hands out at most one line per read; any
// other input is read one byte at a time, so that nothing past the line
// feed is consumed.
class ReadingSource final : public ByteSource {
 public:
  ReadingSource(int fileDescriptor, bool linePerRead) : fd_(fileDescriptor), linePerRead_(linePerRead) {}

  std::size_t lookSize(std::size_t taken, bool counting) const override {
    return linePerRead_ ? ByteSource::lookSize(taken, counting) : 1;
  }

  std::size_t look(std::uint8_t* buffer, std::size_t size) override {
    return retrying(fd_, [&] { return ::read(fd_, buffer, size); });
  }

  void take(std::uint8_t*, std::size_t) override {}

 private:
  int fd_;
  bool linePerRead_;
};

// Counts the characters of a line as its bytes arrive, to tell as early as
// possible that it holds more than a limit. A break between two characters
// found once stays a break however the text goes on, so the count of what
// has arrived never exceeds the count of the whole line, except that a
// carriage return at the end may still turn out to be part of the line's
// terminator.
class ArrivingCharacters {
 public:
  explicit ArrivingCharacters(std::int64_t maximum) : maximum_(maximum) {}

  // Counts the line's bytes up to end. Returns the end of the code point at
  // which the line is known to be over the limit, or 0 while it is not.
  std::size_t countUpTo(const std::uint8_t* line, std::size_t end) {
    const std::string_view bytes(reinterpret_cast<const char*>(line), end);
    while (counted_ < end) {
      const Utf8Sequence sequence = utf8SequenceAt(bytes, counted_);
      if (sequence.cutShort) break;  // its remaining bytes have not arrived yet
      counter_.add(sequence.wellFormed ? codePointAt(bytes, counted_).value : U'\uFFFD');
      counted_ += sequence.length;
      const std::int64_t atLeast = counter_.count() - (counter_.last() == U'\r' ? 1 : 0);
      if (atLeast > maximum_) return counted_;
    }
    return 0;
  }

 private:
  std::int64_t maximum_;
  CharacterCounter counter_;
  std::size_t counted_ = 0;
};

SecretLine tooLong() { return {LineOutcome::tooLong, {}}; }

SecretLine assembleLine(ByteSource& source, const LineLimit& limit) {
  // The most bytes that can be taken before the line is known to be too
  // long: the line, a carriage return and the line feed.
  const std::size_t most = limit.maximumBytes > std::numeric_limits<std::size_t>::max() - 2
                               ? std::numeric_limits<std::size_t>::max()
                               : limit.maximumBytes + 2;
  std::optional<ArrivingCharacters> characters;
  if (limit.maximumCharacters) characters.emplace(*limit.maximumCharacters);

  // One buffer, grown by doubling up to the most it may need, so that the
  // line is never held twice over but while the buffer grows.
  SecureBytes line;
  std::size_t taken = 0;
  bool ended = false;
  while (!ended) {
    const std::size_t want = std::min(source.lookSize(taken, characters.has_value()), most - taken);
    if (line.size() < taken + want) {
      // Doubling that would end just short of the most grows to the most.
      std::size_t grown = std::max(2 * line.capacity(), taken + want);
      if (grown > most - most / 4) grown = most;
      line.resize(taken);
      line.reserve(grown);
      line.resize(line.capacity());
    }
    const std::size_t looked = source.look(line.data() + taken, want);
    if (looked == 0) break;
    std::size_t end = taken + looked;
    if (const void* feed = std::memchr(line.data() + taken, '\n', looked)) {
      end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - line.data()) + 1;
      ended = true;
    } else if (end == most) {
      source.take(line.data() + taken, looked);
      return tooLong();
    } else if (characters) {
      if (const std::size_t known = characters->countUpTo(line.data(), end)) {
        source.take(line.data() + taken, known - taken);
        return tooLong();
      }
    }
    source.take(line.data() + taken, end - taken);
    taken = end;
  }
  if (taken == 0) return {LineOutcome::absent, {}};
  line.resize(taken);

  if (line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (line.size() > limit.maximumBytes) return tooLong();
  const std::string_view bytes = asText(line);
  if (wellFormedUtf8Prefix(bytes) != bytes.size()) {
    if (repairedUtf8Size(bytes) > limit.maximumBytes) return tooLong();
    line = repairUtf8(std::move(line));
  }
  if (limit.maximumCharacters && characterCount(asText(line)) > *limit.maximumCharacters) return tooLong();
  return {LineOutcome::line, SecureText{std::move(line)}};
}

}  // namespace

std::size_t ByteSource::lookSize(std::size_t taken, bool counting) const {
  if (counting) return smallLook;
  return std::clamp(taken, smallLook, largeLook);
}

std::unique_ptr<ByteSource> byteSourceFor(int fileDescriptor) {
  struct stat status {};
  if (fstat(fileDescriptor, &status) == 0) {
    if (S_ISFIFO(status.st_mode)) {
      int copy[2];
      if (pipe2(copy, O_CLOEXEC) == 0) return std::make_unique<PipeSource>(fileDescriptor, copy[0], copy[1]);
    } else if (S_ISSOCK(status.st_mode)) {
      int type = 0;
      socklen_t length = sizeof type;
      if (getsockopt(fileDescriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
        return std::make_unique<SocketSource>(fileDescriptor);
      }
    } else if (termios mode{}; tcgetattr(fileDescriptor, &mode) == 0) {
      return std::make_unique<ReadingSource>(fileDescriptor, (mode.c_lflag & ICANON) != 0);
    } else if (const off_t at = lseek(fileDescriptor, 0, SEEK_CUR); at >= 0) {
      const std::size_t remaining =
          S_ISREG(status.st_mode) && status.st_size > at ? static_cast<std::size_t>(status.st_size - at) : 0;
      return std::make_unique<SeekableSource>(fileDescriptor, remaining);
    }
  }
  return std::make_unique<ReadingSource>(fileDescriptor, false);
}

SecretLine readLineFrom(ByteSource& source, const LineLimit& limit) {
  try {
    return assembleLine(source, limit);
  } catch (const std::bad_alloc&) {
    return {LineOutcome::outOfMemory, {}};
  }
}

}  // namespace zorbel
