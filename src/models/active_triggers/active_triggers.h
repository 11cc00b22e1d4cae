// The trigger operations of the web UI: add, replace and delete custom
// triggers, attach and detach a trigger at a stream, each change followed by
// a save of the whole configuration, and the flat list of all triggers, over
// the services they are given. No lock of its own: the registry and the
// process table guard themselves; safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "ffrule/triggers/triggers.h"

namespace services {
class Services;
}

namespace models::active_triggers {

struct TriggerListElement {
  int64_t Id = 0;
  std::string Name;
  bool Static = false;

  void WriteJson(base::JsonWriter& w) const;
};

// Registers or replaces a custom trigger and saves; an id of a static
// trigger (1..99) or a negative id does nothing and succeeds.
base::Error AddTrigger(services::Services& s, ffrule::triggers::CustomTrigger trigger);
// Deletes a custom trigger, detaches it from every stream and saves; ids
// below 100 do nothing and succeed.
base::Error DeleteTrigger(services::Services& s, int64_t id);
// Attach or detach the trigger at the stream and save; an unknown stream
// fails with "SetProcessTrigger: " / "UnSetProcessTrigger: " before
// "process with id N not found".
base::Error SetProcessTrigger(services::Services& s, int64_t trigger_id, int64_t stream_id);
base::Error UnSetProcessTrigger(services::Services& s, int64_t trigger_id, int64_t stream_id);
// Every custom trigger of the services' registry, then every static one;
// empty, never null.
std::vector<TriggerListElement> GetTriggersList(const services::Services& s);

}  // namespace models::active_triggers
