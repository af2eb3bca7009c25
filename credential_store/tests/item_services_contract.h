#pragma once

// The contract of the four item functions (keychain_item_services.h) as a
// test suite that every backend runs, written against that header alone. A
// backend's test program links item_services_contract.cpp and instantiates
// the suite once:
//
//   INSTANTIATE_TEST_SUITE_P(SecretService, ItemServicesContract,
//                            ::testing::Values(ItemServicesBackend{"secret-service", nullptr, disconnect}));
//
// Every test names its items after itself, so tests never share items and
// may run in any order on a keystore that keeps items from earlier runs.
//
// Its table of malformed requests is here too, for the backends' own tests.

#include <gtest/gtest.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "keychain_item_services.h"

namespace zorbel::test_support {

struct ItemServicesBackend {
  const char* name;
  void (*setUp)();     // before each test; may be null
  void (*tearDown)();  // after each test; may be null
};

void PrintTo(const ItemServicesBackend& backend, std::ostream* out);

class ItemServicesContract : public ::testing::TestWithParam<ItemServicesBackend> {
 protected:
  void SetUp() override {
    if (GetParam().setUp != nullptr) GetParam().setUp();
  }
  void TearDown() override {
    if (GetParam().tearDown != nullptr) GetParam().tearDown();
  }
};

// A request outside the contract, which every function answers errSecParam
// without looking anything up, changing or creating anything.
struct MalformedRequest {
  const char* what;
  std::string function;  // "SecItemCopyMatching", "SecItemAdd", "SecItemUpdate" or "SecItemDelete"
  ItemQuery query;       // the query, or the add's attributes
  ItemQuery attributes;  // SecItemUpdate's attributes to change
};

void PrintTo(const MalformedRequest& request, std::ostream* out);

// Every malformed request the contract suite sends, each about the item of
// service and account (or nearly: one entry missing or wrong).
std::vector<MalformedRequest> malformedRequests(const std::string& service, const std::string& account);

// Sends the request to its function, asking for no result; its status.
OSStatus send(const MalformedRequest& request);

}  // namespace zorbel::test_support
