#pragma once

// Writing and reading the arguments of a D-Bus message, strictly: a writer
// refuses a text that is not UTF-8 (which libdbus would abort on) and a
// reader refuses any argument of another type than the one asked for, so
// that a malformed or hostile reply is a failure, never a misread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus_library.h"

namespace zorbel::secret_service {

using ObjectPaths = std::vector<std::string>;
using Attributes = std::vector<std::pair<std::string, std::string>>;

class MessageWriter {
 public:
  explicit MessageWriter(DBusMessage* message);
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;
  ~MessageWriter();

  MessageWriter& string(std::string_view text);
  MessageWriter& path(const std::string& objectPath);
  MessageWriter& boolean(bool value);
  MessageWriter& uint32(std::uint32_t value);
  MessageWriter& int32(std::int32_t value);
  MessageWriter& int64(std::int64_t value);
  MessageWriter& bytes(std::span<const std::uint8_t> value);
  MessageWriter& paths(const ObjectPaths& value);      // ao
  MessageWriter& attributes(const Attributes& value);  // a{ss}
  // A container: 'a' (array of signature), 'v' (variant holding
  // signature), 'r' (struct) or 'e' (dict entry); closed by close().
  MessageWriter& open(char type, const char* signature = nullptr);
  MessageWriter& close();

  // Every argument was written.
  bool ok() const noexcept { return ok_ && stack_.size() == 1; }

 private:
  DBusMessageIter& top() noexcept { return stack_.back(); }
  void append(int type, const void* value);
  std::vector<DBusMessageIter> stack_;
  bool ok_ = true;
};

class MessageReader {
 public:
  // Reads message's arguments from the first; a null message reads nothing.
  explicit MessageReader(DBusMessage* message);

  const char* string();
  const char* path();
  bool boolean();
  std::uint32_t uint32();
  std::int32_t int32();
  // An array of bytes: a view into the message's own buffer.
  std::span<const std::uint8_t> bytes();
  ObjectPaths paths();  // ao
  // Into a container of that type ('a', 'v', 'r', 'e'); leave() goes on
  // after it. An array's element type or a variant's content type is
  // checked by the reads inside it.
  MessageReader& enter(char type);
  // Passes over one argument of any type.
  MessageReader& skip();
  MessageReader& leave();
  // Whether anything is left to read at this level (inside an array: more
  // elements).
  bool more();

  // Every read was of the type asked for and, at the top level, nothing
  // is left over.
  bool ok();
  // A read so far was of another type than the one asked for.
  bool failed() const noexcept { return !ok_; }

 private:
  bool take(int type);
  std::vector<DBusMessageIter> stack_;
  bool ok_ = true;
};

}  // namespace zorbel::secret_service
