/*
 * Builds the engine that records share, replacing null collaborators with defaults first so that
 * later code can dereference them. The log alone may stay null.
 */
#include "ffrule/ffprocess/engine.h"

#include "base/log.h"

namespace ffrule::ffprocess {

std::shared_ptr<Engine> Engine::Make(runtime::Runtime& rt,
                                     std::shared_ptr<fflog::LogRecordChannel> log, Timings timings,
                                     std::shared_ptr<ffprofile::ProfileStore> profiles,
                                     std::shared_ptr<triggers::TriggerRegistry> triggers,
                                     std::shared_ptr<autoinput::PortPool> ports,
                                     std::shared_ptr<planner::CronScheduler> cron,
                                     std::shared_ptr<base::Clock> clock) {
  if (!profiles) profiles = std::make_shared<ffprofile::ProfileStore>();
  if (!triggers) triggers = std::make_shared<triggers::TriggerRegistry>();
  if (!ports) ports = std::make_shared<autoinput::PortPool>();
  // A scheduler passed in is used as it is: it is neither started here nor given `clock`.
  if (!cron) {
    base::log::Debug("Init cron");
    cron = planner::CronScheduler::New(rt.Loop(0), clock);
    // Started at once, so that a plan whose later action fails still runs
    // the jobs of its earlier actions.
    cron->Start();
  }
  // The values are positional and must follow the order in which Engine declares its members.
  auto e =
      std::shared_ptr<Engine>(new Engine{rt, std::move(cron), std::move(log), std::move(profiles),
                                         std::move(triggers), std::move(ports), timings});
  // Set afterwards because the members declared between the timings and the clock keep their
  // defaults.
  e->clock = std::move(clock);
  return e;
}

}  // namespace ffrule::ffprocess
