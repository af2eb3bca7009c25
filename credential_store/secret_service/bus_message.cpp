// Writing and reading message arguments, strictly (bus_message.h).

#include "bus_message.h"

namespace zorbel::secret_service {
namespace {

// libdbus's type of a container written as its signature's letter.
int dbusContainerType(char type) {
  // Only these four letters name containers here; any other letter, such as 'y', gives
  // DBUS_TYPE_INVALID, which open() and enter() turn into a failed write or read.
  switch (type) {
    case 'a':
      return DBUS_TYPE_ARRAY;
    case 'v':
      return DBUS_TYPE_VARIANT;
    case 'r':
      return DBUS_TYPE_STRUCT;
    case 'e':
      return DBUS_TYPE_DICT_ENTRY;
    default:
      return DBUS_TYPE_INVALID;
  }
}

}  // namespace

// The one iterator at the bottom is the message's top level; ok() holds only when the stack is
// back to it, so an open() without its close() reads as a failed write.
MessageWriter::MessageWriter(DBusMessage* message) : stack_(1) {
  db->dbus_message_iter_init_append(message, &stack_.front());
}

MessageWriter::~MessageWriter() {
  // A writer left with open containers (a failed write) leaves no half
  // container behind for libdbus to complain about.
  while (stack_.size() > 1) {
    // Open containers are abandoned from the innermost outward, each against the parent below it
    // on the stack.
    DBusMessageIter child = stack_.back();
    stack_.pop_back();
    db->dbus_message_iter_abandon_container_if_open(&stack_.back(), &child);
  }
}

void MessageWriter::append(int type, const void* value) {
  // Once a write has failed nothing more is appended, so later arguments are left out and never
  // land in the wrong place.
  if (ok_ && !db->dbus_message_iter_append_basic(&top(), type, value)) ok_ = false;
}

MessageWriter& MessageWriter::string(std::string_view text) {
  // The copy gives libdbus the NUL-terminated text it needs and keeps an embedded NUL in view: a
  // 4-byte view "ab\0c" would otherwise be read by libdbus as "ab".
  const std::string copy(text);
  // libdbus aborts on a string that is not UTF-8 or holds a NUL.
  if (copy.find('\0') != std::string::npos || !db->dbus_validate_utf8(copy.c_str(), nullptr)) {
    ok_ = false;
    return *this;
  }
  const char* value = copy.c_str();
  // String-like basic types are appended from the address of the char pointer, not from the
  // characters.
  append(DBUS_TYPE_STRING, &value);
  return *this;
}

MessageWriter& MessageWriter::path(const std::string& objectPath) {
  // Paths written are only ones a service named, which libdbus checked.
  const char* value = objectPath.c_str();
  append(DBUS_TYPE_OBJECT_PATH, &value);
  return *this;
}

MessageWriter& MessageWriter::boolean(bool value) {
  // dbus_bool_t is an integer type, so the bool is written as TRUE or FALSE.
  const dbus_bool_t flag = value ? TRUE : FALSE;
  append(DBUS_TYPE_BOOLEAN, &flag);
  return *this;
}

MessageWriter& MessageWriter::uint32(std::uint32_t value) {
  append(DBUS_TYPE_UINT32, &value);
  return *this;
}

MessageWriter& MessageWriter::int32(std::int32_t value) {
  append(DBUS_TYPE_INT32, &value);
  return *this;
}

MessageWriter& MessageWriter::int64(std::int64_t value) {
  const dbus_int64_t wide = value;
  append(DBUS_TYPE_INT64, &wide);
  return *this;
}

MessageWriter& MessageWriter::bytes(std::span<const std::uint8_t> value) {
  // The byte array goes in as one fixed array inside an "ay" container; an empty span writes an
  // empty array.
  open('a', "y");
  const std::uint8_t* data = value.data();
  if (ok_ && !db->dbus_message_iter_append_fixed_array(&top(), DBUS_TYPE_BYTE, &data,
                                                       static_cast<int>(value.size()))) {
    ok_ = false;
  }
  return close();
}

MessageWriter& MessageWriter::paths(const ObjectPaths& value) {
  open('a', "o");
  for (const std::string& objectPath : value) path(objectPath);
  return close();
}

MessageWriter& MessageWriter::attributes(const Attributes& value) {
  open('a', "{ss}");
  // Each pair becomes a dict entry inside the array; a refused name or value stops every later
  // write.
  for (const auto& [name, text] : value) open('e').string(name).string(text).close();
  return close();
}

MessageWriter& MessageWriter::open(char type, const char* signature) {
  if (!ok_) return *this;
  const int containerType = dbusContainerType(type);
  if (containerType == DBUS_TYPE_INVALID) {
    ok_ = false;
    return *this;
  }
  DBusMessageIter child;
  // The signature is the array's element type or the variant's content type; struct and dict entry
  // take none.
  if (!db->dbus_message_iter_open_container(&top(), containerType, signature, &child)) {
    ok_ = false;
    return *this;
  }
  stack_.push_back(child);
  return *this;
}

MessageWriter& MessageWriter::close() {
  // A close() with no open container is a failure rather than closing the message's top level.
  if (!ok_ || stack_.size() < 2) {
    ok_ = false;
    return *this;
  }
  DBusMessageIter child = stack_.back();
  stack_.pop_back();
  if (!db->dbus_message_iter_close_container(&top(), &child)) ok_ = false;
  return *this;
}

// ---------------------------------------------------------------------------

MessageReader::MessageReader(DBusMessage* message) : stack_(1) {
  // With ok_ false every read fails and more() is false.
  if (message == nullptr) {
    ok_ = false;
    return;
  }
  // A message without arguments reads as one with nothing left.
  if (!db->dbus_message_iter_init(message, &stack_.front())) stack_.clear();
}

bool MessageReader::more() {
  return ok_ && !stack_.empty() && db->dbus_message_iter_get_arg_type(&stack_.back()) != DBUS_TYPE_INVALID;
}

bool MessageReader::take(int type) {
  // Checks the type without moving on; the read that follows advances. A wrong type stays failed
  // for every later read.
  if (!ok_ || stack_.empty() || db->dbus_message_iter_get_arg_type(&stack_.back()) != type) ok_ = false;
  return ok_;
}

namespace {
template <typename T>
T basic(DBusMessageIter& iterator) {
  T value{};
  db->dbus_message_iter_get_basic(&iterator, &value);
  db->dbus_message_iter_next(&iterator);
  return value;
}
}  // namespace

const char* MessageReader::string() {
  // A failed read gives "" (path() gives "/"), a pointer the caller can use without crashing; the
  // text lives in the message, so it lasts only as long as the reply.
  return take(DBUS_TYPE_STRING) ? basic<const char*>(stack_.back()) : "";
}

const char* MessageReader::path() {
  return take(DBUS_TYPE_OBJECT_PATH) ? basic<const char*>(stack_.back()) : "/";
}

bool MessageReader::boolean() {
  return take(DBUS_TYPE_BOOLEAN) && basic<dbus_bool_t>(stack_.back()) != FALSE;
}

std::uint32_t MessageReader::uint32() {
  return take(DBUS_TYPE_UINT32) ? basic<dbus_uint32_t>(stack_.back()) : 0;
}

std::int32_t MessageReader::int32() { return take(DBUS_TYPE_INT32) ? basic<dbus_int32_t>(stack_.back()) : 0; }

std::span<const std::uint8_t> MessageReader::bytes() {
  // Only an array of bytes is accepted: an "ai" fails here.
  if (!take(DBUS_TYPE_ARRAY) || db->dbus_message_iter_get_element_type(&stack_.back()) != DBUS_TYPE_BYTE) {
    ok_ = false;
    return {};
  }
  DBusMessageIter elements;
  db->dbus_message_iter_recurse(&stack_.back(), &elements);
  const std::uint8_t* data = nullptr;
  int size = 0;
  // An empty array has no element to point at.
  if (db->dbus_message_iter_get_arg_type(&elements) == DBUS_TYPE_BYTE) {
    db->dbus_message_iter_get_fixed_array(&elements, &data, &size);
  }
  // Moves past the whole array at the outer level; nothing was pushed for it.
  db->dbus_message_iter_next(&stack_.back());
  return {data, static_cast<std::size_t>(size)};
}

ObjectPaths MessageReader::paths() {
  ObjectPaths value;
  // Each element is checked by path(): an "as" array fails at its first string.
  enter('a');
  while (more()) value.emplace_back(path());
  leave();
  return value;
}

MessageReader& MessageReader::enter(char type) {
  const int containerType = dbusContainerType(type);
  if (containerType == DBUS_TYPE_INVALID) {
    ok_ = false;
    return *this;
  }
  if (!take(containerType)) return *this;
  DBusMessageIter child;
  db->dbus_message_iter_recurse(&stack_.back(), &child);
  stack_.push_back(child);
  return *this;
}

MessageReader& MessageReader::skip() {
  if (more()) {
    db->dbus_message_iter_next(&stack_.back());
  } else {
    ok_ = false;
  }
  return *this;
}

MessageReader& MessageReader::leave() {
  // A container is read whole: whatever is left in it is not of the type
  // that was asked for.
  if (!ok_ || stack_.size() < 2 || more()) {
    ok_ = false;
    return *this;
  }
  stack_.pop_back();
  // After the pop the parent moves past the container just read.
  db->dbus_message_iter_next(&stack_.back());
  return *this;
}

// At the top level nothing may be left over, so a reply with an extra argument fails.
bool MessageReader::ok() { return ok_ && stack_.size() <= 1 && !more(); }

}  // namespace zorbel::secret_service
