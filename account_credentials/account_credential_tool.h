#pragma once

// The flow of ZorbelAccountCredentials: return, save or delete the secret of
// one hosted Supabase project, reporting by exit status alone.

#include <span>
#include <string>

#include "console.h"

namespace zorbel {

// Runs one request; arguments hold the program name first. Returns the
// status the process ends with.
ExitStatus runAccountCredentialTool(std::span<const std::string> arguments);

}  // namespace zorbel
