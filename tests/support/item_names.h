#pragma once

// What any other client of the keyring sees an item called: its label and
// its attributes, through tests/support/secret_probe's "names".

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "program_run.h"

namespace zorbel::test_support {

struct ItemNames {
  std::string path;
  std::string label;
  std::map<std::string, std::string> attributes;
};

// Every unlocked item whose attributes include these, as secret_probe (at
// probePath) reads them; throws when the probe fails.
inline std::vector<ItemNames> itemNames(const std::string& probePath,
                                        const std::vector<std::string>& attributes) {
  ProgramOptions options;
  options.arguments = {"names"};
  options.arguments.insert(options.arguments.end(), attributes.begin(), attributes.end());
  options.timeout = std::chrono::seconds(60);
  const ProgramRun probe = runProgram(probePath, options);
  if (probe.exitStatus != 0) throw std::runtime_error("secret_probe names: " + probe.err);
  std::vector<ItemNames> found;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (fields.size() < 2) throw std::runtime_error("secret_probe names: " + line);
    ItemNames item{fields[0], fields[1], {}};
    for (std::size_t index = 2; index < fields.size(); ++index) {
      const std::size_t equals = fields[index].find('=');
      item.attributes[fields[index].substr(0, equals)] = fields[index].substr(equals + 1);
    }
    found.push_back(std::move(item));
  }
  return found;
}

// The same, for the items of a service and an account.
inline std::vector<ItemNames> itemNames(const std::string& probePath, const std::string& service,
                                        const std::string& account) {
  return itemNames(probePath, {"service=" + service, "account=" + account});
}

}  // namespace zorbel::test_support
