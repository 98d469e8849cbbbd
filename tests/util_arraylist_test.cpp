/*
 * Exercises a table that files handlers under names and calls them by name, checking both the
 * results and the linked list behind it. The fixture gives each test an empty table and resets the
 * recorded client id. Small handlers with distinct return values show which one ran. Tests that
 * change the table mostly compare its names in order through walk(), which also verifies the
 * links.
 */
#include "util/arraylist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

// Set to -1 before each test; the tests pass ids from 0 up, so -1 means no recording handler ran.
int32_t last_client = -1;
int32_t returns_one(int32_t client_id, json_parser*) {
  last_client = client_id;
  return 1;
}
int32_t returns_two(int32_t client_id, json_parser*) {
  last_client = client_id;
  return 2;
}
// Returns the same value as a call to a name not filed, and leaves last_client alone.
int32_t returns_minus_one(int32_t, json_parser*) {
  return -1;
}

class ArrayList : public ::testing::Test {
 protected:
  void SetUp() override {
    arraylist_ini(&table);
    last_client = -1;
  }
  void TearDown() override { arraylist_clean(&table); }

  void add_all(std::initializer_list<const char*> names) {
    for (const char* name : names)
      ASSERT_NE(arraylist_add(&table, name, returns_one), nullptr);
  }

  // Names in walk order, after checking every link of the list and its count.
  std::vector<std::string> walk() const {
    // prev trails node by one: with a and b filed it is null at a, a at b, and b after the loop,
    // where it must equal table.last. An empty table must give a null last and a count of 0.
    std::vector<std::string> names;
    const arraylist_node* prev = nullptr;
    for (const arraylist_node* node = table.first; node != nullptr; node = node->next) {
      EXPECT_EQ(node->prev, prev);
      names.push_back(node->name);
      prev = node;
    }
    EXPECT_EQ(table.last, prev);
    EXPECT_EQ(table.count, static_cast<int32_t>(names.size()));
    return names;
  }

  arraylist table;
};

using Names = std::vector<std::string>;

TEST_F(ArrayList, EmptyTableFindsAndCallsNothing) {
  EXPECT_EQ(arraylist_call(&table, "aze/rty", 3, nullptr), -1);
  EXPECT_EQ(last_client, -1);
  EXPECT_EQ(arraylist_search(&table, "aze/rty"), nullptr);
  EXPECT_EQ(arraylist_remove(&table, "aze/rty"), 0);
  // A null node and an already empty table must both be accepted.
  arraylist_delete(&table, nullptr);
  arraylist_clean(&table);
  EXPECT_EQ(walk(), Names{});
}

TEST_F(ArrayList, CallPassesArgumentsAndResultThrough) {
  arraylist_add(&table, "a", returns_two);
  arraylist_add(&table, "b", returns_minus_one);
  EXPECT_EQ(arraylist_call(&table, "a", 7, nullptr), 2);
  EXPECT_EQ(last_client, 7);
  EXPECT_EQ(arraylist_call(&table, "b", 7, nullptr), -1);
}

TEST_F(ArrayList, FilingANameAgainReplacesItAndMovesItLast) {
  add_all({"aze/rty", "b", "c"});
  // The other handler returns 1, so the 2 below shows the replacement is the one called.
  arraylist_node* node = arraylist_add(&table, "aze/rty", returns_two);
  EXPECT_EQ(node, table.last);
  EXPECT_EQ(walk(), (Names{"b", "c", "aze/rty"}));
  EXPECT_EQ(arraylist_call(&table, "aze/rty", 1, nullptr), 2);
}

TEST_F(ArrayList, NamesMatchWholeAndCaseSensitively) {
  add_all({"aze", "aze/rty"});
  EXPECT_EQ(arraylist_search(&table, "aze")->name, "aze");
  EXPECT_EQ(arraylist_search(&table, "aze/rty")->name, "aze/rty");
  // Near misses: cut short, run on, other case, empty, and a trailing space.
  for (const char* miss : {"az", "aze/", "aze/rt", "aze/rtyu", "AZE", "", "aze "}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(arraylist_search(&table, miss), nullptr);
    EXPECT_EQ(arraylist_call(&table, miss, 0, nullptr), -1);
  }
}

TEST_F(ArrayList, NameIsCopied) {
  std::string name = "aze/rty";
  arraylist_add(&table, name.c_str(), returns_one);
  // Overwrites the caller's text; a table holding only the pointer would lose the name.
  name = "changed";
  name.shrink_to_fit();
  EXPECT_NE(arraylist_search(&table, "aze/rty"), nullptr);
}

// The cases take out the head, the middle, the tail and the only node.
TEST_F(ArrayList, RemovingKeepsTheListConsistent) {
  struct Case {
    Names filed;
    const char* removed;
    Names left;
  } cases[] = {
      {{"a", "b", "c"}, "a", {"b", "c"}},
      {{"a", "b", "c"}, "b", {"a", "c"}},
      {{"a", "b", "c"}, "c", {"a", "b"}},
      {{"a"}, "a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    for (const std::string& name : c.filed)
      arraylist_add(&table, name.c_str(), returns_one);
    EXPECT_EQ(arraylist_remove(&table, "absent"), 0);
    EXPECT_EQ(arraylist_remove(&table, c.removed), 1);
    EXPECT_EQ(walk(), c.left);
    arraylist_clean(&table);

    // Files the names afresh to repeat the removal by node instead of by name.
    for (const std::string& name : c.filed)
      arraylist_add(&table, name.c_str(), returns_one);
    arraylist_delete(&table, arraylist_search(&table, c.removed));
    EXPECT_EQ(walk(), c.left);
    arraylist_clean(&table);
  }
}

TEST_F(ArrayList, CleanEmptiesAndLeavesTheTableReusable) {
  add_all({"a", "b", "c"});
  arraylist_clean(&table);
  EXPECT_EQ(table.first, nullptr);
  EXPECT_EQ(table.last, nullptr);
  EXPECT_EQ(table.count, 0);
  add_all({"d"});
  EXPECT_EQ(walk(), Names{"d"});
}

}  // namespace
}  // namespace qm
