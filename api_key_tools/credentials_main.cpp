/*
 * Runs the API key flow with the fixed-account config and exits with its status.
 */
#include "api_key_tool_configs.h"

int main(int argc, char** argv) {
  const auto status =
      zorbel::runApiKeyTool(zorbel::groqCredentialsConfig, zorbel::commandLineArguments(argc, argv));
  if (status != zorbel::ExitStatus::success) zorbel::exitWithStatus(status);
  return 0;
}
