/*
 * Declares the configs that the two API key programs' main functions pass in.
 */
#pragma once

#include "api_key_tool.h"

namespace zorbel {

extern const ApiKeyToolConfig providerCredentialsConfig;  // ZorbelProviderCredentials
extern const ApiKeyToolConfig groqCredentialsConfig;      // ZorbelCredentials

}  // namespace zorbel
