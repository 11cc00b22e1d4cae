/*
 * Carries out trigger changes for the service and saves the configuration after each one that went
 * through. Definitions go to the trigger registry, assignments to streams go to the stream table.
 * Adding or deleting with an id reserved for static triggers returns no error and saves nothing.
 */
#include "models/active_triggers/active_triggers.h"

#include <memory>
#include <utility>

#include "base/json_record.h"
#include "ffrule/storage/storage.h"
#include "services/services.h"

namespace models::active_triggers {

namespace triggers = ffrule::triggers;

FFV_JSON_RECORD(TriggerListElement, ("", "TriggerListElement"), (Id, "id"), (Name, "name"),
                (Static, "static"))
FFV_JSON_WRITER(TriggerListElement)

base::Error AddTrigger(services::Services& s, triggers::CustomTrigger trigger) {
  // Ids below the custom range belong to the built-in triggers; 0 asks for
  // a fresh custom id.
  if (trigger.Id < 0 || (trigger.Id > 0 && trigger.Id < triggers::kFirstCustomId)) return {};
  s.Triggers().AddCustomTrigger(std::make_shared<triggers::CustomTrigger>(std::move(trigger)));
  return s.SaveConfig();
}

base::Error DeleteTrigger(services::Services& s, int64_t id) {
  if (id < triggers::kFirstCustomId) return {};
  s.Triggers().DeleteCustomTrigger(id);
  // Live sets share the records, so removing one from the registry alone would leave streams still
  // checking it; the table is therefore told as well.
  s.Table().OnDeleteTrigger(id);
  return s.SaveConfig();
}

base::Error SetProcessTrigger(services::Services& s, int64_t trigger_id, int64_t stream_id) {
  // A refused change returns here, before the save, with the operation's name added to the error.
  if (auto err = s.Table().SetProcessTrigger(trigger_id, stream_id)) {
    return base::Wrap("SetProcessTrigger", err);
  }
  return s.SaveConfig();
}

base::Error UnSetProcessTrigger(services::Services& s, int64_t trigger_id, int64_t stream_id) {
  if (auto err = s.Table().UnSetProcessTrigger(trigger_id, stream_id)) {
    return base::Wrap("UnSetProcessTrigger", err);
  }
  return s.SaveConfig();
}

// Custom triggers come first, then static ones; the flag comes from the list an entry was found
// in, not from its id.
std::vector<TriggerListElement> GetTriggersList(const services::Services& s) {
  std::vector<TriggerListElement> out;
  auto all = s.Triggers().GetTriggerList();
  if (!all) return out;
  if (auto custom = all->Custom()) {
    for (const auto& t : *custom) {
      if (t) out.push_back({t->Id, t->Name, false});
    }
  }
  if (auto statics = all->Static()) {
    for (const auto* t : *statics) {
      if (t) out.push_back({t->Id, t->Name, true});
    }
  }
  return out;
}

}  // namespace models::active_triggers
