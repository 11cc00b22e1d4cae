/*
 * Hands out random tokens that each stand for a path until an expiry time. GenerateTmpToken checks
 * the path and opens the file once as a trial before addLink stores the entry, and CheckToken
 * turns a token back into its path. Expired entries go when asked for or in the periodic Sweep.
 */
#include <boost/asio/io_context.hpp>

#include "base/ticker.h"
#include "models/files/files.h"
#include "models/files/files_internal.h"

namespace models::files {

base::Result<std::string> TmpLinks::GenerateTmpToken(const FileArea& area,
                                                     const std::string& path) {
  auto [real, err] = area.isPathAllowed(path);
  if (err) return {{}, err};
  // Proves the file can be read; a folder gets no token.
  auto [file, oerr] = internal::OpenForRead(real, path);
  if (oerr) return {{}, base::Wrap("failed to open file", oerr)};
  file.reset();
  // Stores the path as requested, not the resolved one, so the check made here does not cover what
  // the path names later.
  return {addLink(path), {}};
}

std::string TmpLinks::addLink(const std::string& path) {
  std::string token = generateRandomToken(kTokenLength);
  base::MutexLock lock(linksLock);
  tmpLinks[token] = TmpLink{path, clock_->Now() + timings_.lifetime};
  return token;
}

base::Result<std::string> TmpLinks::CheckToken(const std::string& token) {
  base::MutexLock lock(linksLock);
  auto it = tmpLinks.find(token);
  if (it == tmpLinks.end()) return {{}, base::Error::New("token not found")};
  // An entry is still valid at the exact instant of its expiry; Sweep compares the same way.
  if (it->second.Exp < clock_->Now()) {
    tmpLinks.erase(it);
    return {{}, base::Error::New("token expired")};
  }
  return {it->second.Path, {}};
}

void TmpLinks::Sweep() {
  auto now = clock_->Now();
  base::MutexLock lock(linksLock);
  std::erase_if(tmpLinks, [now](const auto& kv) { return kv.second.Exp < now; });
}

size_t TmpLinks::Count() const {
  base::MutexLock lock(linksLock);
  return tmpLinks.size();
}

void TmpLinks::InitTmpLinks(boost::asio::io_context& io,
                            const std::shared_ptr<base::Context>& ctx) {
  auto period = timings_.sweep;
  // The callback holds a bare `this`, so the object must outlive the ticker.
  base::StartTicker(
      io, [period] { return period; }, [this] { Sweep(); }, ctx, clock_);
}

}  // namespace models::files
