// Start-up of the service: the console logger, the configuration, the
// database and log receiver, the configured streams, the background tasks
// and finally the HTTP listener. Start runs on the main thread until the
// service ends: with the error that ended it, or with none after SIGTERM,
// SIGINT, SIGHUP or SIGQUIT, once every child has been stopped and
// everything received stored. One instance runs per configuration.
#pragma once
#include <string>

#include "base/error.h"

namespace app {

class App {
 public:
  App(std::string config_path, bool debug) : path_(std::move(config_path)), debug_(debug) {}

  // Runs the service; returns on failure, or without an error once a stop
  // signal has ended it in order.
  base::Error Start();

 private:
  const std::string path_;
  const bool debug_;
};

// Builds the App and returns the error of its Start.
base::Error start(const std::string& config_path, bool debug);

void initLogger(bool debug);
void LogAbout();

// Splits a listen address ("host:port", ":port", "[::1]:port") into host and
// port; an empty host listens on every address.
base::Result<std::pair<std::string, uint16_t>> SplitListen(const std::string& listen);

}  // namespace app
