// The automatic UDP port pool: "${port}" in a stream's value becomes the
// next free port of a configured range and "${host}" the configured address;
// fixed "udp://" input ports are reserved so no two streams share one. One
// package-wide pool behind one mutex; the package functions are safe from any
// thread, the AutoInput methods are not (call them under the pool's mutex).
#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ffrule::autoinput {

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

// Installs the pool record (shared with the configuration); nullptr leaves
// no pool, so "${port}" fails with "autooutput not set".
void SetPool(std::shared_ptr<AutoInput> pool);
std::shared_ptr<AutoInput> GetPool();
// Runs `fn` on the pool under its mutex (for the settings' changes).
void WithPool(const std::function<void(std::shared_ptr<AutoInput>&)>& fn);

base::Result<std::string> SetAutoVar(const std::string& value);
base::Error CheckVar(const std::string& value);
void UnSetAutoVar(const std::string& value);
void PrintUsedPorts();

}  // namespace ffrule::autoinput
