// The parser against the shared table of cases that the Python and C#
// decoders are held to as well.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_parser.hpp"
#include "tests/json_cases.hpp"

namespace qm {
namespace {

// Parses each text and compares the result, then members by position, then lookups by name. A
// failed ASSERT ends the whole test, leaving later cases unchecked, while a failed EXPECT lets it
// go on.
TEST(JsonCases, ParserReadsEveryTextAsTheTableSays) {
  const std::vector<test::json_case> cases = test::read_json_cases();
  ASSERT_FALSE(cases.empty());
  // One record serves all cases, so anything left over from an earlier text would show up here.
  json_parser record;
  for (const test::json_case& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.text);
    const int32_t parsed = json_parse(&record, c.text.c_str());
    if (!c.members) {
      EXPECT_EQ(parsed, -1);
      continue;
    }
    ASSERT_EQ(parsed, 0);
    // Equal counts keep the index into c.members below within range.
    ASSERT_EQ(record.member_count, static_cast<int32_t>(c.members->size()));
    for (int32_t i = 0; i < record.member_count; ++i) {
      const test::json_case_member& m = (*c.members)[static_cast<size_t>(i)];
      EXPECT_EQ(key_index(&record, i), m.key) << "member " << i;
      EXPECT_EQ(record.value_types[static_cast<size_t>(i)], m.type) << "member " << i;
      EXPECT_EQ(get_index(&record, i), m.value) << "member " << i;
    }
    for (const test::json_case_lookup& l : c.lookups)
      EXPECT_EQ(get_pos(&record, l.name.c_str()), l.index) << "lookup " << l.name;
  }
}

}  // namespace
}  // namespace qm
