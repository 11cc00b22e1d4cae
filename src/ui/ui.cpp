#include "ui/ui.h"

#include <array>
#include <utility>
#include <vector>

namespace ui {
namespace {

// Where the UI build puts its files; the table's paths are relative to it.
constexpr std::string_view kRoot = "web/.output/public";

// The extension of the path's last segment, from its last "." on; "" when
// that segment has no ".".
std::string_view Extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

// The path's segments joined below the tree's root and cleaned: empty and
// "." segments are dropped and ".." removes the segment before it, never
// going above the root. The result is relative to the root ("" is the root
// itself).
std::string CleanBelowRoot(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (const std::string_view seg : segs) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

bool IsFolder(std::span<const base::EmbeddedFile> tree, std::string_view rel) {
  if (rel.empty()) return true;
  for (const base::EmbeddedFile& f : tree) {
    if (f.path.size() > rel.size() && f.path.starts_with(rel) && f.path[rel.size()] == '/')
      return true;
  }
  return false;
}

}  // namespace

std::string_view MediaType(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".ico", "image/vnd.microsoft.icon"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

base::Result<UiResponse> tryRead(std::span<const base::EmbeddedFile> tree, std::string_view path) {
  std::string full(path);
  if (Extension(path).empty()) full += "/index.html";
  const std::string rel = CleanBelowRoot(full);
  const base::EmbeddedFile* f = rel.empty() ? nullptr : base::FindEmbedded(tree, rel);
  if (f == nullptr) {
    if (IsFolder(tree, rel)) return {{}, base::Error::New("path is dir")};
    std::string shown(kRoot);
    if (!rel.empty()) shown += "/" + rel;
    return {{}, base::Errorf("open {}: file does not exist", shown)};
  }
  return {UiResponse{200, std::string(MediaType(Extension(rel))), f->data}, {}};
}

UiResponse Handler(std::span<const base::EmbeddedFile> tree, std::string_view decoded_path) {
  if (auto [res, err] = tryRead(tree, decoded_path); !err) return res;
  if (auto [res, err] = tryRead(tree, "/"); !err) return res;
  return UiResponse{404, std::nullopt, {}};
}

UiResponse Handler(std::string_view decoded_path) {
  return Handler(embedded::Files(), decoded_path);
}

}  // namespace ui
