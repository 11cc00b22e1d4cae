// A whole file read into a string.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testutil {

// The file's bytes; empty when it does not exist or cannot be opened. A read
// that fails after the open (a /proc file of a process that has just ended)
// throws, as the stream buffer does.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace testutil
