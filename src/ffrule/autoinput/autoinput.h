// The automatic UDP port pool: "${port}" in a stream's value becomes the
// next free port of a configured range and "${host}" the configured address;
// fixed "udp://" input ports are reserved so no two streams share one.
// PortPool is safe from any thread: one mutex guards the choice of the
// record and everything in it. AutoInput is a plain record and not
// thread-safe: once installed in a pool, only the pool changes it.
#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace ffrule::autoinput {

// The range, the address and the reserved ports: the record the
// configuration stores under "auto_input".
struct AutoInput {
  int StartedPort = 0;
  int EndedPort = 0;
  std::vector<int> UsedPorts;  // reserved, in order of reservation; never saved
  std::string InterfaceIP;

  base::Result<int> GetNextPort();
  base::Result<std::string> SetAutoVar(const std::string& value);
  base::Error CheckVar(const std::string& value);
  void UnSetAutoVar(const std::string& value);
  void RemovePort(int port);
  void PrintUsedPorts() const;
  // The port of a "udp://" value, 0 when it has none.
  static base::Result<int> extractPort(const std::string& value);

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, AutoInput& out);
};

// The port pool of one service over its installed record. Without a record,
// "${port}" fails with "autooutput not set" and nothing is reserved.
class PortPool {
 public:
  explicit PortPool(std::shared_ptr<AutoInput> record = nullptr) : record_(std::move(record)) {}
  PortPool(const PortPool&) = delete;
  PortPool& operator=(const PortPool&) = delete;

  // Installs the record the pool works on (shared with the configuration);
  // the reservations of the record it replaces are not carried over.
  void Install(std::shared_ptr<AutoInput> record);
  // A copy of the reserved ports in order of reservation (empty without a
  // record).
  std::vector<int> UsedPorts() const;
  // A copy of the record's range and address, without its reservations;
  // nothing without a record.
  std::optional<AutoInput> Settings() const;
  // Puts a new range and address into the record in place, so the ports it
  // reserved stay reserved; without a record, `fresh` (or a new one) is
  // installed first. Returns the record, for the configuration to share.
  std::shared_ptr<AutoInput> SetRange(int started, int ended, const std::string& ip,
                                      std::shared_ptr<AutoInput> fresh);

  // Resolves "${port}" and "${host}" of one value; "get next port: %w" when
  // no port can be had.
  base::Result<std::string> SetAutoVar(const std::string& value);
  // Reserves the port of a "udp://" value; "port %d is already in use" when
  // it is taken, or the error of reading the port.
  base::Error CheckVar(const std::string& value);
  // Releases the port of a "udp://" value (nothing when it is not reserved).
  void UnSetAutoVar(const std::string& value);
  // Logs "Used ports: " and every reserved port; nothing when none is.
  void PrintUsedPorts() const;

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<AutoInput> record_ FFV_GUARDED_BY(mu_);  // and all its fields
};

}  // namespace ffrule::autoinput
