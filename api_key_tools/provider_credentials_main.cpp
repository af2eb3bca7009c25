#include "api_key_tool_configs.h"

// No exception leaves the program: one that reaches here (memory that ran
// out while the arguments were read) ends the run with failure.
int main(int argc, char** argv) try {
  const auto status =
      zorbel::runApiKeyTool(zorbel::providerCredentialsConfig, zorbel::commandLineArguments(argc, argv));
  if (status != zorbel::ExitStatus::success) zorbel::exitWithStatus(status);
  return 0;
} catch (...) {
  zorbel::exitWithStatus(zorbel::ExitStatus::failure);
}
