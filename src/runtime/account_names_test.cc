/*
 * Checks AccountNames against the system's passwd and group databases. Known numbers get the
 * system's names. An unused number gets an empty text or its decimal form, as UnknownAccount asks,
 * and each answer repeats unchanged from the cache. The user and group entries of one number stay
 * apart, and a pointer handed out survives later insertions.
 */
#include "runtime/account_names.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

enum class Database { USERS, GROUPS };

// A number that no Debian system hands out.
constexpr uint32_t UNUSED_ID = 4000000000u;

// Answers "(none)" when the call fails, so a failure shows as a mismatch instead of a null
// dereference.
std::string name_of(AccountNames* names, Database database, uint32_t id) {
  const std::string* name = nullptr;
  const bool found = database == Database::USERS ? names->user_name(id, &name)
                                                 : names->group_name(id, &name);
  EXPECT_TRUE(found);
  return found && name != nullptr ? *name : "(none)";
}

TEST(AccountNames, NamesNumbersAsTheSystemDoesAndUnknownOnesAsAsked) {
  // If the system did know this number, the rows for unknown numbers would prove nothing.
  ASSERT_EQ(getpwuid(UNUSED_ID), nullptr);
  ASSERT_EQ(getgrgid(UNUSED_ID), nullptr);
  struct Row {
    Database database;
    uint32_t id;
    UnknownAccount unknown;
    const char* expected;
  } rows[] = {
      {Database::USERS, 0, UnknownAccount::EMPTY_NAME, "root"},
      {Database::GROUPS, 0, UnknownAccount::NUMBER, "root"},
      {Database::USERS, 65534, UnknownAccount::NUMBER, "nobody"},
      {Database::GROUPS, 65534, UnknownAccount::EMPTY_NAME, "nogroup"},
      {Database::USERS, UNUSED_ID, UnknownAccount::EMPTY_NAME, ""},
      {Database::GROUPS, UNUSED_ID, UnknownAccount::EMPTY_NAME, ""},
      {Database::USERS, UNUSED_ID, UnknownAccount::NUMBER, "4000000000"},
      {Database::GROUPS, UNUSED_ID, UnknownAccount::NUMBER, "4000000000"},
  };
  for (const Row& row : rows) {
    // A fresh cache per row makes the first call a real lookup.
    AccountNames names(row.unknown);
    const char* what = row.database == Database::USERS ? "user " : "group ";
    // Asked twice: the second answer comes from the cache and must be the same.
    EXPECT_EQ(name_of(&names, row.database, row.id), row.expected) << what << row.id;
    EXPECT_EQ(name_of(&names, row.database, row.id), row.expected) << what << row.id;
  }
}

TEST(AccountNames, UsersAndGroupsOfOneNumberAreKeptApart) {
  AccountNames names(UnknownAccount::NUMBER);
  EXPECT_EQ(name_of(&names, Database::USERS, 65534), "nobody");
  EXPECT_EQ(name_of(&names, Database::GROUPS, 65534), "nogroup");
  // Asking for the user after the group shows that the group entry for 65534 did not replace the
  // user entry.
  EXPECT_EQ(name_of(&names, Database::USERS, 65534), "nobody");
}

TEST(AccountNames, HandedOutNamesStayValidWhileMoreAreLookedUp) {
  AccountNames names(UnknownAccount::NUMBER);
  const std::string* root = nullptr;
  ASSERT_TRUE(names.user_name(0, &root));
  // Enough further numbers that the cache grows several times over.
  for (uint32_t id = UNUSED_ID; id < UNUSED_ID + 200; ++id) {
    const std::string* other = nullptr;
    ASSERT_TRUE(names.user_name(id, &other));
    EXPECT_EQ(*other, std::to_string(id));
  }
  // std::unordered_map keeps its elements' addresses across rehashing, which is why root still
  // points at "root".
  EXPECT_EQ(*root, "root");
}

}  // namespace
}  // namespace quorl
