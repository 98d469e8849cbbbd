#pragma once
// Reading process logs back in tests: the header and footer lines, and a
// scratch directory per test for the files a child process leaves.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform.hpp"

namespace qm_test {

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

inline std::string header(int pid, long stamp) {
  return "----- Log processus " + std::to_string(pid) + " (timestamp : " + std::to_string(stamp) +
         ") -----";
}

inline std::string footer(int pid, long seconds) {
  return "----- Fin log processus " + std::to_string(pid) +
         " (temps en seconde : " + std::to_string(seconds) + ") -----";
}

// The timestamp of a header line, or -1 when the line is no header.
inline long header_stamp(const std::string& line) {
  int pid = 0;
  long stamp = -1;
  if (std::sscanf(line.c_str(), "----- Log processus %d (timestamp : %ld)", &pid, &stamp) != 2)
    return -1;
  return stamp;
}

// A footer of pid counting seconds, or one more: a clock second may turn
// while the test runs.
inline bool is_footer(const std::string& line, int pid, long seconds) {
  return line == footer(pid, seconds) || line == footer(pid, seconds + 1);
}

class scratch_dir {
 public:
  // Empty when the directory cannot be made.
  explicit scratch_dir(const char* prefix) { path_ = qm::test::make_directory(prefix); }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  ~scratch_dir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::string path_;
};

}  // namespace qm_test
