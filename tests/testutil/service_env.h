// Shared setup of the application-layer tests: a scratch folder holding a
// configuration file and a database, the engine on TestLoops() loops with its
// own profile store, custom trigger registry and port pool, an empty process
// table, the configuration store loaded from the file, the push queue, the
// request checks' credentials and the services over all of them, built and
// torn down as start-up and shutdown do. Not thread-safe.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/credentials.h"
#include "database/database.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/ffprocess/engine.h"
#include "ffrule/ffprocess/timings.h"
#include "ffrule/ffprofile/ffaplications/ffaplications.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "ffrule/runtime/runtime.h"
#include "ffrule/storage/storage.h"
#include "ffrule/triggers/triggers.h"
#include "services/services.h"
#include "socket_mgmt/socket_mgmt.h"
#include "testutil/eventually.h"
#include "testutil/loops.h"
#include "testutil/slurp.h"

namespace testutil {

using namespace std::chrono_literals;

// A new folder under the system's temporary folder, removed with its
// contents at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ffv_test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Stops the loops once the work already queued on them has run, so that no
// action of a stream ended just before is dropped half-way (its captures
// would then be destroyed with the loops, in no useful order).
inline void StopLoops(ffrule::runtime::Runtime& rt) {
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < rt.LoopCount(); i++) {
      std::promise<void> ran;
      boost::asio::post(rt.Loop(i), [&ran] { ran.set_value(); });
      ran.get_future().wait();
    }
  }
  rt.Stop();
}

// The engine's timings for tests that only start and stop children: a short
// pipe grace and stop wait.
inline ffrule::ffprocess::Timings QuickStops() {
  ffrule::ffprocess::Timings t;
  t.PipeGrace = 1s;
  t.StopWait = 2s;
  return t;
}

struct ServiceEnvOptions {
  // The configuration file as start-up finds it.
  std::string config = "{}";
  ffrule::ffprocess::Timings timings = QuickStops();
  // An empty profile list after the load, instead of the built-in one.
  bool empty_profiles = true;
  // A database that cannot be opened (its folder is a plain file), so that
  // every statement fails.
  bool unopened_db = false;
};

// The parts of the running service below HTTP. The trigger registry starts
// empty; the port pool works on the configuration's "auto_input" record, or
// on an empty one when the file has none, as at start-up.
class ServiceEnv {
 public:
  explicit ServiceEnv(ServiceEnvOptions o = {})
      : dir_("ffv_service"),
        rt_(TestLoops()),
        channel_(std::make_shared<ffrule::fflog::LogRecordChannel>()),
        profiles_(std::make_shared<ffrule::ffprofile::ProfileStore>()),
        triggers_(std::make_shared<ffrule::triggers::TriggerRegistry>()),
        ports_(std::make_shared<ffrule::autoinput::PortPool>()),
        engine_(ffrule::ffprocess::Engine::Make(rt_, channel_, o.timings, profiles_, triggers_,
                                                ports_)),
        table_(std::make_unique<ffrule::storage::ProcessTable>(engine_)) {
    std::filesystem::create_directories(ConfigDir());
    std::ofstream(ConfigPath()) << o.config;
    // With an empty list the file's profiles (the built-in ones after a first
    // load) go to a scratch store instead of the engine's.
    ffrule::ffprofile::ProfileStore scratch;
    load_error_ = store_.LoadConfig(ConfigPath(), o.empty_profiles ? scratch : *profiles_);
    EXPECT_FALSE(load_error_) << load_error_.Text();
    {
      auto cfg = store_.Lock();
      checks_.Set(services::CheckSecretsOf(*cfg));
      ports_->Install(cfg->auto_input ? cfg->auto_input
                                      : std::make_shared<ffrule::autoinput::AutoInput>());
    }
    if (o.unopened_db) std::ofstream(dir_.path() + "/data") << "not a folder";
    db_ = database::Database::Start(DbPath());
    services_ = std::make_unique<services::Services>(*table_, store_, *db_, push_, checks_);
  }
  ~ServiceEnv() {
    // Every stream is stopped and has ended before the loops go.
    EXPECT_TRUE(table_->DeleteAll(true));
    table_.reset();
    StopLoops(rt_);
  }
  ServiceEnv(const ServiceEnv&) = delete;
  ServiceEnv& operator=(const ServiceEnv&) = delete;

  std::string Dir() const { return dir_.path(); }
  std::string ConfigDir() const { return dir_.path() + "/cfg"; }
  std::string ConfigPath() const { return ConfigDir() + "/config.json"; }
  std::string DbPath() const { return dir_.path() + "/data/ffv.db"; }
  // The configuration file as the last save wrote it.
  std::string SavedConfig() const { return Slurp(ConfigPath()); }
  // Makes every later configuration save fail: the file's folder becomes a
  // plain file, so not even root can write below it.
  void BreakConfigSaves() {
    std::filesystem::remove_all(ConfigDir());
    std::ofstream(ConfigDir()) << "not a folder";
  }

  ffrule::runtime::Runtime& Runtime() { return rt_; }
  const std::shared_ptr<ffrule::fflog::LogRecordChannel>& Channel() { return channel_; }
  ffrule::storage::ProcessTable& Table() { return *table_; }
  ffrule::ffprofile::ProfileStore& Profiles() { return *profiles_; }
  ffrule::triggers::TriggerRegistry& Triggers() { return *triggers_; }
  ffrule::autoinput::PortPool& Ports() { return *ports_; }
  config::ConfigStore& Store() { return store_; }
  config::Credentials& Checks() { return checks_; }
  socket_mgmt::PushQueue& Push() { return push_; }
  database::Database& Db() { return *db_; }
  services::Services& Services() { return *services_; }

 private:
  TempDir dir_;
  ffrule::runtime::Runtime rt_;
  std::shared_ptr<ffrule::fflog::LogRecordChannel> channel_;
  std::shared_ptr<ffrule::ffprofile::ProfileStore> profiles_;
  std::shared_ptr<ffrule::triggers::TriggerRegistry> triggers_;
  std::shared_ptr<ffrule::autoinput::PortPool> ports_;
  std::shared_ptr<ffrule::ffprocess::Engine> engine_;
  std::unique_ptr<ffrule::storage::ProcessTable> table_;
  config::ConfigStore store_;
  base::Error load_error_;
  config::Credentials checks_;
  socket_mgmt::PushQueue push_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<services::Services> services_;
};

}  // namespace testutil
