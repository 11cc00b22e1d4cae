// Serving the web UI from the file tree compiled into the executable: the
// file a request path names, else the page shell so that the browser-side
// router handles the UI's own routes. Plain functions over a read-only
// table, independent of the HTTP library; safe from any thread.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/embedded.h"
#include "base/error.h"

namespace ui {

namespace embedded {
// The files of the UI build, paths relative to its output folder; empty when
// the program was built without it. Generated at configure time.
std::span<const base::EmbeddedFile> Files();
}  // namespace embedded

// One answer. `body` views bytes of the tree (they live for the whole run).
// `content_type` is nullopt when no "Content-Type" header is to be set, and
// an empty text when the header is set to an empty value.
struct UiResponse {
  int status = 0;
  std::optional<std::string> content_type;
  std::string_view body;
};

// The media type of an extension such as ".js"; "" for one we do not know.
std::string_view MediaType(std::string_view ext);

// Serves one path (a decoded URL path) from the tree: a path without an
// extension names the "index.html" inside it, and ".." segments never lead
// out of the tree. Errors: the file does not exist, or "path is dir".
base::Result<UiResponse> tryRead(std::span<const base::EmbeddedFile> tree, std::string_view path);

// The not-found handler's answer for any method: the file, else the root
// "index.html" with status 200, else 404 with an empty body.
UiResponse Handler(std::span<const base::EmbeddedFile> tree, std::string_view decoded_path);
// The same over the tree built into the executable.
UiResponse Handler(std::string_view decoded_path);

}  // namespace ui
