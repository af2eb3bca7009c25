#pragma once

// A stand-in for the four item functions that records every request and
// answers with statuses and results that a test scripts in advance.

#include <deque>
#include <string>
#include <vector>

#include "keychain_item_services.h"

namespace zorbel::testing {

struct RecordedCall {
  std::string function;  // "SecItemCopyMatching", "SecItemAdd", "SecItemUpdate" or "SecItemDelete"
  ItemQuery query;       // the query, or the add's attributes
  ItemQuery attributes;  // SecItemUpdate's attributes to change
  bool resultAsked = false;
};

struct ScriptedAnswer {
  OSStatus status = errSecSuccess;
  ItemResult result;  // what SecItemCopyMatching hands back
};

struct RecordingItemServices {
  std::vector<RecordedCall> calls;
  std::deque<ScriptedAnswer> answers;  // consumed in order; errSecSuccess when none is left

  void reset() {
    calls.clear();
    answers.clear();
  }
};

RecordingItemServices& recordingItemServices();

}  // namespace zorbel::testing
