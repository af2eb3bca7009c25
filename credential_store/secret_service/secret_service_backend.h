#pragma once

namespace zorbel {

// Closes this process's connection to the Secret Service and its transfer
// session; the next item function opens new ones.
void disconnectFromSecretService();

}  // namespace zorbel
