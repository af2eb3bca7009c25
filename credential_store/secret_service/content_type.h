#pragma once

// The content type a secret is stored with, a rule about the providers:
// "text/plain" where every provider hands the text back byte for byte, so
// that people see and can edit it as a password (KeePassXC's Password field,
// KWallet's "Passwords"); "application/octet-stream" for everything else,
// which every provider keeps as bytes.

#include "../secure_buffer.h"

namespace zorbel::secret_service {

inline constexpr const char* textContentType = "text/plain";
inline constexpr const char* bytesContentType = "application/octet-stream";

// "text/plain" for well-formed UTF-8 with no C0 control character, no DEL
// and no "{"; "application/octet-stream" otherwise.
const char* contentTypeFor(const SecureBytes& secret) noexcept;

}  // namespace zorbel::secret_service
