/*
 * Reads a tab-separated table line by line and builds one struct per case, checking the order of
 * records as it goes. A "text" record opens a case, one "accept" or "reject" gives its result, an
 * accepted case then lists as many members as it announced, and lookups come last. Fields are
 * split at tabs first and their %HH escapes decoded afterwards. Any breach of this order throws
 * with the line number, except an unfinished last case, which has no line to name.
 */
#pragma once
// The shared table of JSON cases (tests/json_cases.txt), read into structs so
// that every C++ suite holds its decoder to the same file the Python and C#
// suites read.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::test {

struct json_case_member {
  std::string key;
  int32_t type;
  std::string value;
};

struct json_case_lookup {
  std::string name;
  // The position get_pos must return for the name.
  int32_t index;
};

struct json_case {
  int line;  // of its "text" record, for messages
  std::string text;
  std::optional<std::vector<json_case_member>> members;  // none: rejected
  std::vector<json_case_lookup> lookups;
};

namespace cases_file {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each %HH into one byte: "%0A" gives 0 * 16 + 10, a line feed. A "%" with fewer than two
// hex digits after it throws, so a literal percent sign must be written "%25".
inline std::string unpercent(const std::string& field, int line) {
  std::string out;
  for (size_t k = 0; k < field.size(); ++k) {
    if (field[k] != '%') {
      out += field[k];
      continue;
    }
    const int hi = k + 2 < field.size() ? hex_digit(field[k + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(field[k + 2]) : -1;
    if (lo < 0) throw std::runtime_error("bad %HH on line " + std::to_string(line));
    out += static_cast<char>(hi * 16 + lo);
    k += 2;
  }
  return out;
}

inline std::vector<std::string> fields_of(const std::string& line, int number) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    const size_t tab = line.find('\t', from);
    // Decoding after the split lets a field hold a tab as "%09". On the last field tab is npos,
    // and substr cuts the huge count down to the rest of the line.
    fields.push_back(unpercent(line.substr(from, tab - from), number));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

}  // namespace cases_file

// The table must lie beside this header, at the path the compiler was given for it.
inline std::filesystem::path json_cases_path() {
  return std::filesystem::path(__FILE__).parent_path() / "json_cases.txt";
}

// Every case of the table; throws on a malformed file, so that a broken
// table fails its suites instead of testing less.
inline std::vector<json_case> read_json_cases() {
  // Binary mode leaves line ends untranslated, so a CR before the LF would stay in the last field.
  std::ifstream in(json_cases_path(), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + json_cases_path().string());
  std::vector<json_case> cases;
  size_t members_due = 0;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = cases_file::fields_of(line, number);
    const std::string at = " on line " + std::to_string(number);
    // Must run before a branch reads f[1] or cases.back(); the count includes the record's own
    // name.
    auto want = [&](size_t count, bool in_case) {
      if (f.size() != count) throw std::runtime_error("wrong field count" + at);
      if (in_case && cases.empty()) throw std::runtime_error("record outside a case" + at);
    };
    if (f[0] == "text") {
      want(2, false);
      if (members_due != 0 || (!cases.empty() && cases.back().line < 0)) {
        throw std::runtime_error("case ends early" + at);
      }
      cases.push_back({-number, f[1], std::nullopt, {}});
    } else if (f[0] == "reject" || f[0] == "accept") {
      want(f[0] == "reject" ? 1 : 2, true);
      if (cases.back().line > 0) throw std::runtime_error("second result" + at);
      cases.back().line = -cases.back().line;
      if (f[0] == "accept") {
        members_due = std::stoul(f[1]);
        // An empty list, unlike none, means accepted with no members.
        cases.back().members.emplace();
      }
    } else if (f[0] == "member") {
      want(4, true);
      // Members are due only after an accept, so the list dereferenced below exists.
      if (members_due == 0) throw std::runtime_error("member not announced" + at);
      --members_due;
      cases.back().members->push_back({f[1], std::stoi(f[2]), f[3]});
    } else if (f[0] == "lookup") {
      want(3, true);
      if (members_due != 0 || !cases.back().members) throw std::runtime_error("lookup early" + at);
      cases.back().lookups.push_back({f[1], std::stoi(f[2])});
    } else {
      throw std::runtime_error("unknown record" + at);
    }
  }
  // The check a following "text" record would make, for the case that has none after it.
  if (members_due != 0 || (!cases.empty() && cases.back().line < 0)) {
    throw std::runtime_error("last case unfinished");
  }
  return cases;
}

}  // namespace qm::test
