// What every stream's record shares with the rest of the service: the loops
// its work runs on, the one cron scheduler, the log channel whose fill holds
// its output readers back, the profile store, the custom trigger registry,
// the port pool, the child-server registry and the supervision timings.
// Made once by start-up (or a test) before any record and kept until every
// record has ended; constant after construction (the store, the registry
// and the pool it points to lock themselves), except the child-server slot
// and the count of list changes, which are safe from any thread. Tests set
// the timings, the /proc reader, the clock and the spawner before they make
// records.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/ffmonitor/config.h"
#include "ffrule/ffprocess/child_run.h"
#include "ffrule/ffprocess/planner/scheduler.h"
#include "ffrule/ffprocess/remote.h"
#include "ffrule/ffprocess/timings.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "ffrule/runtime/runtime.h"
#include "ffrule/triggers/triggers.h"

namespace ffrule::ffprocess {

struct Engine {
  runtime::Runtime& runtime;
  // The scheduler of every stream's cron plan; made on the first loop when
  // none is given.
  std::shared_ptr<planner::CronScheduler> cron;
  // Where the streams' process logs go (none: their messages are dropped).
  std::shared_ptr<fflog::LogRecordChannel> log;
  // The profiles the streams' commands are built from.
  std::shared_ptr<ffprofile::ProfileStore> profiles;
  // The custom triggers the streams' live sets are made from.
  std::shared_ptr<triggers::TriggerRegistry> triggers;
  // The pool the streams' automatic values take their ports from.
  std::shared_ptr<autoinput::PortPool> ports;
  Timings timings;
  // The monitors' timings and their reader of /proc files.
  ffmonitor::Timings monitor_timings;
  ffmonitor::ProcFileReader read_proc = ffmonitor::ReadProcFile;
  RemoteServersSlot remote;
  // Raised on every change of what the stream lists show but time (a
  // description, an activity, a run's pid, a cron plan, the table's
  // entries): a list encoded for an older count is encoded again.
  std::atomic<uint64_t> list_changes{0};
  void ListChanged() { list_changes.fetch_add(1, std::memory_order_acq_rel); }
  // The time of the supervision (its waits, delays, restart window and
  // action deadlines) and how its local runs are started: the system's
  // clock and real processes, unless a test drives its own.
  std::shared_ptr<base::Clock> clock = base::Clock::System();
  Spawner spawn = SpawnLocal;

  // An engine on `rt`. A null `profiles` or `triggers` gets a new empty
  // one, a null `ports` a pool without a record (so "${port}" fails), and
  // the cron scheduler is made and started on `clock` when `cron` is null.
  // The engine's clock is `clock`.
  static std::shared_ptr<Engine> Make(runtime::Runtime& rt,
                                      std::shared_ptr<fflog::LogRecordChannel> log = nullptr,
                                      Timings timings = {},
                                      std::shared_ptr<ffprofile::ProfileStore> profiles = nullptr,
                                      std::shared_ptr<triggers::TriggerRegistry> triggers = nullptr,
                                      std::shared_ptr<autoinput::PortPool> ports = nullptr,
                                      std::shared_ptr<planner::CronScheduler> cron = nullptr,
                                      std::shared_ptr<base::Clock> clock = base::Clock::System());
};

}  // namespace ffrule::ffprocess
