/*
 * Runs one account credential request and ends the process with its status; a successful run
 * returns 0 from main.
 */
#include "account_credential_tool.h"

int main(int argc, char** argv) {
  const auto status = zorbel::runAccountCredentialTool(zorbel::commandLineArguments(argc, argv));
  if (status != zorbel::ExitStatus::success) zorbel::exitWithStatus(status);
  return 0;
}
