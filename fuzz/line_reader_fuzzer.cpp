// The line reader on arbitrary input: absent only for no input, the first
// line less one LF or CR LF, repaired as ICU repairs it.

#include <sys/mman.h>
#include <unistd.h>

#include "console.h"
#include "icu_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("line", MFD_CLOEXEC);
  zorbel::fuzz::failIf(fd < 0, "memfd_create");
  zorbel::fuzz::failIf(write(fd, data, size) != static_cast<ssize_t>(size), "write");
  lseek(fd, 0, SEEK_SET);
  const std::optional<zorbel::SecureText> line = zorbel::readSecretLine(fd);
  close(fd);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zorbel::fuzz::failIf(line.has_value() != (size > 0), "absent line");
  if (!line) return 0;
  std::string_view first = input.substr(0, input.find('\n'));
  if (first.size() < input.size() && first.ends_with('\r')) first.remove_suffix(1);
  zorbel::fuzz::failIf(line->view() != zorbel::fuzz::repairedByIcu(first), "line");
  return 0;
}
