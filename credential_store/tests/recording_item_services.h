#pragma once

// A stand-in for the four item functions that keeps items in memory, as the
// contract in keychain_item_services.h says, and records every request it
// receives. A test may script the statuses (and lookup results) of the next
// calls in advance; a scripted call answers as scripted and leaves the items
// alone.
//
// Also here: the requests the credential layer sends, spelled out entry by
// entry for tables of expected calls, and a way to run a flow in this process
// with its standard input, output and error on files, checked against a row
// of a table.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keychain_item_services.h"

namespace zorbel::test_support {

struct RecordedCall {
  std::string function;  // "SecItemCopyMatching", "SecItemAdd", "SecItemUpdate" or "SecItemDelete"
  ItemQuery query;       // the query, or the add's attributes
  ItemQuery attributes;  // SecItemUpdate's attributes to change
  bool resultAsked = false;
  friend bool operator==(const RecordedCall&, const RecordedCall&) = default;
};

void PrintTo(const RecordedCall& call, std::ostream* out);

struct ScriptedAnswer {
  OSStatus status = errSecSuccess;
  ItemResult result;  // what SecItemCopyMatching hands back
};

struct StoredItem {
  std::string service;
  std::string account;
  SecureBytes data;
  // Created through these functions (it carries the backend's own mark);
  // false for an item another program put there.
  bool createdHere = true;
  friend bool operator==(const StoredItem&, const StoredItem&) = default;
};

void PrintTo(const StoredItem& item, std::ostream* out);

struct RecordingItemServices {
  std::vector<RecordedCall> calls;
  std::deque<ScriptedAnswer> answers;  // consumed in order; then the items answer
  std::vector<StoredItem> items;       // in the order they were created

  void reset() {
    calls.clear();
    answers.clear();
    items.clear();
  }
};

RecordingItemServices& recordingItemServices();

// The requests of the credential layer (credential_item.h) for one item.
ItemQuery namingQuery(std::string_view service, std::string_view account);
RecordedCall lookupCall(std::string_view service, std::string_view account, std::string_view returnKey);
RecordedCall updateCall(std::string_view service, std::string_view account, std::string_view data);
RecordedCall addCall(std::string_view service, std::string_view account, std::string_view data);
RecordedCall deleteCall(std::string_view service, std::string_view account);

// What a flow run in this process gave back.
struct CapturedRun {
  int status = -1;
  std::string out;
  std::string err;
  long long inputOffset = -1;  // where the next reader of standard input starts
};

// Runs body with file descriptor 0 reading a file that holds input, and 1 and
// 2 writing to files; flushes the buffered standard output, puts the three
// descriptors back and returns what was written.
CapturedRun runWithStandardStreams(std::string_view input, const std::function<int()>& body);

// Runs body, a flow, as a row of a flow's table states it: against the
// stand-in holding the row's items (stored), the statuses of the first calls
// scripted (script), with the row's standard input; then checks its status,
// output and error, the bytes of input it read (consumed, when given) and
// every call it made, and that it asked for every scripted status.
template <typename Row>
void expectFlowRun(const Row& row, const std::function<int()>& body) {
  RecordingItemServices& services = recordingItemServices();
  services.reset();
  services.items = row.stored;
  for (const OSStatus status : row.script) services.answers.push_back({status, {}});
  const CapturedRun run = runWithStandardStreams(row.input, body);
  EXPECT_EQ(run.status, row.status);
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, row.err);
  if (row.consumed) {
    EXPECT_EQ(run.inputOffset, *row.consumed) << "bytes of standard input read";
  }
  EXPECT_EQ(services.calls, row.calls);
  EXPECT_TRUE(services.answers.empty()) << "every scripted status was asked for";
}

}  // namespace zorbel::test_support
