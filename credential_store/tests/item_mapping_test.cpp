// What an item is called in the keyring: the label a person sees for each
// program's items, the attributes items are stored and looked up with, and
// which existing items a save gives this version's names.

#include "secret_service/item_mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace zorbel::secret_service {
namespace {

// Three of the service names the tests pass to the mapping functions; itemLabel chooses its
// wording by service, so in the tables below providers and groq give "API key" labels and accounts
// gives "Supabase secret" labels.
constexpr const char* providers = "local.zorbel.provider-credentials";
constexpr const char* groq = "local.zorbel.credentials";
constexpr const char* accounts = "local.zorbel.accounts";

// One row of the label table: name is the row's printed test name, and label is the exact text
// itemLabel must return for service and account.
struct LabelCase {
  const char* name;
  std::string service;
  std::string account;
  std::string label;
};

// Makes gtest print a row by its name alone, both in failure messages and in the generated test
// names.
void PrintTo(const LabelCase& c, std::ostream* out) { *out << c.name; }

class ItemLabel : public ::testing::TestWithParam<LabelCase> {};

// Besides the exact text, every row is held to two rules: the label starts with "Zorbel " and
// contains no "local.zorbel." service identifier. A new row therefore cannot break either rule
// unnoticed.
TEST_P(ItemLabel, SaysWhatTheSecretIsAndWhoseItIs) {
  const LabelCase& c = GetParam();
  const std::string label = itemLabel(c.service, c.account);
  EXPECT_EQ(label, c.label);
  EXPECT_TRUE(label.starts_with("Zorbel ")) << "the product's name comes first";
  EXPECT_EQ(label.find("local.zorbel."), std::string::npos) << "no identifier of the programs'";
}

// The ".supabase.co" suffix is cut only for the accounts service, only in exact lower case, and
// only when something is left in front of it. For example, "db.abc.supabase.co" (18 characters)
// loses its 12-character suffix and keeps "db.abc". An unknown service gets the plain "Zorbel
// secret: " prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemLabel,
    ::testing::Values(
        LabelCase{"OpenAI", providers, "openai", "Zorbel API key: openai"},
        LabelCase{"Claude", providers, "claude", "Zorbel API key: claude"},
        LabelCase{"Groq", groq, "groq", "Zorbel API key: groq"},
        // A project's host: its name, 20 characters, in at most 44 in all.
        LabelCase{"SupabaseProject", accounts, "abcdefghijklmnopqrst.supabase.co",
                  "Zorbel Supabase secret: abcdefghijklmnopqrst"},
        LabelCase{"SupabaseHostOfSeveralParts", accounts, "db.abc.supabase.co",
                  "Zorbel Supabase secret: db.abc"},
        LabelCase{"SupabaseHostCaseKept", accounts, "MyProject.supabase.co",
                  "Zorbel Supabase secret: MyProject"},
        // Nothing would be left of the host without it: it stays whole.
        LabelCase{"SupabaseSuffixAlone", accounts, ".supabase.co", "Zorbel Supabase secret: .supabase.co"},
        // Only the exact suffix the programs require is left out.
        LabelCase{"SupabaseSuffixInOtherCase", accounts, "abc.SUPABASE.CO",
                  "Zorbel Supabase secret: abc.SUPABASE.CO"},
        LabelCase{"SuffixOfAnotherKindKept", providers, "x.supabase.co", "Zorbel API key: x.supabase.co"},
        LabelCase{"AnotherService", "local.zorbel.test", "fake.example", "Zorbel secret: fake.example"}),
    [](const auto& row) { return std::string(row.param.name); });

// The prefix "Zorbel Supabase secret: " is 24 characters long, so a 20-character project name
// gives exactly 44. This test checks that bound separately from the exact text in the table.
TEST(ItemLabel, FitsTheWindowsForAProjectsName) {
  EXPECT_LE(itemLabel(accounts, "abcdefghijklmnopqrst.supabase.co").size(), 44u);
}

// A lookup carries only the service and the account, with no schema entry.
TEST(ItemAttributes, LookupIsByServiceAndAccountAlone) {
  EXPECT_EQ(lookupAttributes(groq, "groq"), (Attributes{{"service", groq}, {"account", "groq"}}));
}

// Unlike lookupAttributes, this adds the xdg:schema entry, which narrows a lookup to items saved
// under this program's schema.
TEST(ItemAttributes, OwnLookupAddsTheSchema) {
  EXPECT_EQ(
      ownLookupAttributes(providers, "openai"),
      (Attributes{
          {"service", providers}, {"account", "openai"}, {"xdg:schema", "local.zorbel.GenericPassword"}}));
}

// A save writes the account three times: as account, as username, and as UserName, the last two
// differing only in case. The schema is added after them.
TEST(ItemAttributes, StoredWithTheAccountForOtherClientsAndKeePassXC) {
  EXPECT_EQ(storedAttributes(accounts, "abc.supabase.co"),
            (Attributes{{"service", accounts},
                        {"account", "abc.supabase.co"},
                        {"username", "abc.supabase.co"},
                        {"UserName", "abc.supabase.co"},
                        {"xdg:schema", "local.zorbel.GenericPassword"}}));
}

// One item's attributes as found, and renamed, the answer needsCurrentNames must give for the
// account "openai".
struct NamesCase {
  const char* name;
  Attributes attributes;  // of the item found, as the provider lists them
  bool renamed;
};

void PrintTo(const NamesCase& c, std::ostream* out) { *out << c.name; }

class CurrentNames : public ::testing::TestWithParam<NamesCase> {};

// Every row is asked about the account "openai", so each username value in the table is judged
// against that text.
TEST_P(CurrentNames, AreGivenToItemsOfOursAnEarlierVersionSaved) {
  EXPECT_EQ(needsCurrentNames(GetParam().attributes, "openai"), GetParam().renamed);
}

// The attributes of an earlier version's item: service, account and schema, with no username
// fields at all.
const Attributes earlier{
    {"service", providers}, {"account", "openai"}, {"xdg:schema", "local.zorbel.GenericPassword"}};

// Our schema with no username, an empty username, or one naming another account calls for
// renaming. So does the KeePassXC listing, whose UserName is empty. An item with storedAttributes
// does not, and neither does one whose UserName alone differs while username still reads "openai".
// Items without our schema, or with no attributes, are never renamed.
INSTANTIATE_TEST_SUITE_P(
    Table, CurrentNames,
    ::testing::Values(NamesCase{"EarlierVersionsItem", earlier, true},
                      NamesCase{"EarlierVersionsItemAsKeePassXCListsIt",
                                {{"Title", "openai (local.zorbel.provider-credentials)"},
                                 {"UserName", ""},
                                 {"Uuid", "c400b4293dc14b299bd582c1765d1f6b"},
                                 {"service", providers},
                                 {"account", "openai"},
                                 {"xdg:schema", "local.zorbel.GenericPassword"}},
                                true},
                      NamesCase{"UsernameOfAnotherAccount",
                                {{"service", providers},
                                 {"account", "openai"},
                                 {"username", "claude"},
                                 {"xdg:schema", "local.zorbel.GenericPassword"}},
                                true},
                      NamesCase{"EmptyUsername",
                                {{"service", providers},
                                 {"account", "openai"},
                                 {"username", ""},
                                 {"xdg:schema", "local.zorbel.GenericPassword"}},
                                true},
                      NamesCase{"CurrentItem", storedAttributes(providers, "openai"), false},
                      // A person changed the Username field in KeePassXC: theirs to keep.
                      NamesCase{"CurrentItemWithUserNameEditedByHand",
                                {{"service", providers},
                                 {"account", "openai"},
                                 {"username", "openai"},
                                 {"UserName", "me@example.com"},
                                 {"xdg:schema", "local.zorbel.GenericPassword"}},
                                false},
                      NamesCase{"AnotherClientsItem", {{"service", providers}, {"account", "openai"}}, false},
                      NamesCase{"AnotherClientsItemOfAnotherSchema",
                                {{"service", providers},
                                 {"account", "openai"},
                                 {"xdg:schema", "org.freedesktop.Secret.Generic"}},
                                false},
                      NamesCase{"NoAttributes", {}, false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zorbel::secret_service
