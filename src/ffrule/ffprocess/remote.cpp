/*
 * Holds one process-wide shared pointer, replaced and copied out under a lock.
 */
#include "ffrule/ffprocess/remote.h"

#include <mutex>

namespace ffrule::ffprocess {

namespace {
std::mutex mu;
std::shared_ptr<RemoteServers> servers;  // guarded by mu
}  // namespace

void SetRemoteServers(std::shared_ptr<RemoteServers> s) {
  std::lock_guard lock(mu);
  servers = std::move(s);
}

std::shared_ptr<RemoteServers> GetRemoteServers() {
  std::lock_guard lock(mu);
  // Copied before the lock is released, so a later replacement leaves the caller's object alive.
  return servers;
}

}  // namespace ffrule::ffprocess
