// Files compiled into the executable (usage texts, the web UI): a path and
// its bytes, which live for the whole run. Safe from any thread.
#pragma once
#include <span>
#include <string_view>

namespace base {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The entry with exactly this path, or nullptr.
const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view path);

}  // namespace base
