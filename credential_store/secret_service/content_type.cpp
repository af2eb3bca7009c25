// The content type a secret is stored with (content_type.h).

#include "content_type.h"

#include <algorithm>
#include <string_view>

#include "../utf8.h"

namespace zorbel::secret_service {

// Text that every provider hands back byte for byte when it is stored as
// "text/plain": well-formed UTF-8 (KWallet keeps text as UTF-16), no NUL
// (KWallet cuts there), no other control character (KeePassXC writes its
// database as XML, which cannot hold most of them), and no "{" (KeePassXC
// fills in "{...}" placeholders and refuses "{REF:...}").
const char* contentTypeFor(const SecureBytes& secret) noexcept {
  const std::string_view text = asText(secret);
  if (wellFormedUtf8Prefix(text) != text.size()) return bytesContentType;
  const bool plain = std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || byte == '{';
  });
  return plain ? textContentType : bytesContentType;
}

}  // namespace zorbel::secret_service
