// What the request checks compare requests against: their own copies of the
// configuration's API key, token-signing key and file-area switch, and the
// login's user name and password. Start-up makes one and gives it to the
// router's checks; the configuration's full save replaces its contents as a
// whole at load and at the start of every save, so a changed key or switch
// takes effect for the next request.
// Thread-safety: safe from any thread; each read is a snapshot taken under
// the one mutex, so a request sees the old or the new values, never a mix.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "base/mutex.h"

namespace config {

struct CheckSecrets {
  std::string api_key;  // currentAPIKey; empty: no API key is set
  std::string token_signing_key;
  bool directory_show = false;  // currentDirectoryShow
  // The login (both empty: no login is configured).
  std::string user;
  std::string password;
};

class Credentials {
 public:
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // Replaces every value at once.
  void Set(CheckSecrets s) {
    base::MutexLock lock(mu_);
    if (s.api_key != secrets_.api_key) api_key_changes_.fetch_add(1, std::memory_order_release);
    if (s.token_signing_key != secrets_.token_signing_key || s.user != secrets_.user ||
        s.password != secrets_.password) {
      login_changes_.fetch_add(1, std::memory_order_release);
    }
    secrets_ = std::move(s);
  }
  CheckSecrets Get() const {
    base::MutexLock lock(mu_);
    return secrets_;
  }

  // Single values, each replaced or read as a whole.
  void SetCurrentAPIKey(std::string key) {
    base::MutexLock lock(mu_);
    if (key != secrets_.api_key) api_key_changes_.fetch_add(1, std::memory_order_release);
    secrets_.api_key = std::move(key);
  }
  std::string CurrentAPIKey() const {
    base::MutexLock lock(mu_);
    return secrets_.api_key;
  }
  // The key together with the number of changes it has seen, read at once:
  // what a key admits lasts while APIKeyChanges() still gives that number.
  std::string CurrentAPIKey(uint64_t& changes) const {
    base::MutexLock lock(mu_);
    changes = api_key_changes_.load(std::memory_order_relaxed);
    return secrets_.api_key;
  }
  // How often the API key has changed; lock-free, for checks made per
  // message.
  uint64_t APIKeyChanges() const { return api_key_changes_.load(std::memory_order_acquire); }
  // How often what login tokens are signed under has changed; lock-free,
  // for checks made per message.
  uint64_t LoginChanges() const { return login_changes_.load(std::memory_order_acquire); }
  void SetTokenSigningKey(std::string key) {
    base::MutexLock lock(mu_);
    if (key != secrets_.token_signing_key) login_changes_.fetch_add(1, std::memory_order_release);
    secrets_.token_signing_key = std::move(key);
  }
  std::string TokenSigningKey() const {
    base::MutexLock lock(mu_);
    return secrets_.token_signing_key;
  }
  void SetCurrentDirectoryShow(bool on) {
    base::MutexLock lock(mu_);
    secrets_.directory_show = on;
  }
  bool CurrentDirectoryShow() const {
    base::MutexLock lock(mu_);
    return secrets_.directory_show;
  }
  void SetLoginCredentials(std::string user, std::string password) {
    base::MutexLock lock(mu_);
    if (user != secrets_.user || password != secrets_.password) {
      login_changes_.fetch_add(1, std::memory_order_release);
    }
    secrets_.user = std::move(user);
    secrets_.password = std::move(password);
  }

 private:
  mutable base::Mutex mu_;
  CheckSecrets secrets_ FFV_GUARDED_BY(mu_);
  // Raised under mu_ with every change of secrets_.api_key.
  std::atomic<uint64_t> api_key_changes_{0};
  // Raised under mu_ with every change of what login tokens are signed
  // under (the signing key, the user name, the password): every token
  // issued before such a change has ended.
  std::atomic<uint64_t> login_changes_{0};
};

}  // namespace config
