/*
 * Looks a path up by linear scan; the result points into the caller's span.
 */
#include "base/embedded.h"

namespace base {

const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const EmbeddedFile& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace base
