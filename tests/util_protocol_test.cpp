// The Python client keeps its own copies of the protocol's constants; they
// must be the ones the server and the client library are built with.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "util/protocol.hpp"

namespace qm {
namespace {

// The text after "NAME = " on the module-level line that assigns NAME.
std::optional<std::string> assigned(const std::string& source, const std::string& name) {
  std::istringstream lines(source);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + " = ")) return line.substr(name.size() + 3);
  }
  return std::nullopt;
}

// An integer written as a product of decimal factors ("64 * 1024").
int64_t product(const std::string& text) {
  int64_t value = 1;
  std::istringstream factors(text);
  for (std::string factor; std::getline(factors, factor, '*');)
    value *= std::stoll(factor);
  return value;
}

// A string or bytes literal in double quotes, without escapes.
std::string literal(const std::string& text) {
  const size_t open = text.find('"');
  const size_t close = text.rfind('"');
  return open < close ? text.substr(open + 1, close - open - 1) : "<no literal>";
}

TEST(Protocol, PythonClientCopiesMatch) {
  std::ifstream file(QM_SOURCE_DIR "/python/quillmarigold.py");
  ASSERT_TRUE(file.good());
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string source = whole.str();

  const struct {
    const char* name;
    int64_t value;
  } numbers[] = {
      {"DISCOVERY_PORT", protocol::DISCOVERY_PORT},
      {"REQUEST_PORT", protocol::REQUEST_PORT},
      {"MAX_REQUEST", static_cast<int64_t>(protocol::MAX_REQUEST)},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.name);
    const std::optional<std::string> text = assigned(source, n.name);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(product(*text), n.value);
  }
  const struct {
    const char* name;
    const char* value;
  } texts[] = {
      {"DISCOVERY_PHRASE", protocol::DISCOVERY_PHRASE},
      {"DISCOVERY_ANSWER", protocol::DISCOVERY_ANSWER},
      {"DEFAULT_HOST", protocol::DEFAULT_HOST},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.name);
    const std::optional<std::string> text = assigned(source, t.name);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(literal(*text), t.value);
  }
}

}  // namespace
}  // namespace qm
