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

#include <gtest/gtest.h>

#include <iosfwd>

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

}  // namespace zorbel::test_support
