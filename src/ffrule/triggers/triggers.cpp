/*
 * Keeps custom triggers by id and tests stream output against them and the static ones. A record
 * enters through AddCustomTrigger, which compiles its expression and settles its id; a stream
 * description keeps only ids, which MakeStreamTriggers resolves into a live set holding shared
 * records. Each line then goes through StreamTriggers::Check. The id alone decides which list a
 * trigger belongs to: below kFirstCustomId it is static, otherwise custom.
 */
#include "ffrule/triggers/triggers.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/json_record.h"
#include "base/log.h"

namespace ffrule::triggers {

namespace {

// The expression as RE2 reads it, compiled or not (error() tells why not).
std::shared_ptr<const re2::RE2> Parse(const std::string& text) {
  re2::RE2::Options opts;
  // RE2 logs a bad pattern by default; here the caller reads the failure from ok() and error()
  // instead.
  opts.set_log_errors(false);
  return std::make_shared<const re2::RE2>(text, opts);
}

std::shared_ptr<const re2::RE2> Compile(const std::string& text) {
  auto re = Parse(text);
  return re->ok() ? re : nullptr;
}

// Removes at most one entry, and leaves the list alone when nothing matches.
template <typename T, typename Pred>
void EraseFirst(std::vector<T>& list, Pred pred) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  if (it != list.end()) list.erase(it);
}

}  // namespace

// The compiled expression is not a JSON field: a trigger read from JSON has none until
// AddCustomTrigger makes it from the text.
FFV_JSON_RECORD(CustomTrigger, ("trigger", "CustomTrigger"), (Id, "id"), (Name, "name"),
                (Text, "text"), (Regular, "regular"))
FFV_JSON_CODEC(CustomTrigger)

FFV_JSON_RECORD(StreamTriggersDesc, ("triggers", "StreamTriggersDesc"),
                (CustomTriggersID, "custom_triggers_id"), (StaticTriggersID, "static_triggers_id"))
FFV_JSON_CODEC(StreamTriggersDesc)

// ---- custom triggers and the registry ----------------------------------------

bool CustomTrigger::Check(const std::string& line) const {
  return Regular ? checkRegular(line) : checkSimple(line);
}

bool CustomTrigger::checkRegular(const std::string& line) const {
  // re_ is null for a record that was never registered or whose text does not compile, so both
  // cases parse the text again on each call; the second then returns false.
  auto re = re_ ? re_ : Compile(Text);
  return re && re2::RE2::PartialMatch(line, *re);
}

bool CustomTrigger::checkSimple(const std::string& line) const {
  return line.find(Text) != std::string::npos;
}

base::Error CustomTrigger::RegularError() const {
  if (!Regular) return {};
  auto re = Parse(Text);
  if (re->ok()) return {};
  return base::Errorf("invalid regular expression {}: {}", Text, re->error());
}

void TriggerRegistry::AddCustomTrigger(std::shared_ptr<CustomTrigger> trigger) {
  if (!trigger) trigger = std::make_shared<CustomTrigger>();
  // Compiled before the lock is taken, so a slow expression does not hold up other users of the
  // registry. A plain trigger drops any expression it had.
  trigger->re_ = trigger->Regular ? Compile(trigger->Text) : nullptr;
  base::MutexLock lock(mu_);
  // The id is settled before the record becomes reachable through the table, since readers share
  // it without a lock. With the counter at 100, id 0 gets 101; adding id 150 moves the counter to
  // 150, and the next id 0 gets 151.
  if (trigger->Id == 0) {
    trigger->Id = ++last_id_;
  } else if (trigger->Id > last_id_) {
    last_id_ = trigger->Id;
  }
  table_[trigger->Id] = std::move(trigger);
  changes_++;
}

void TriggerRegistry::DeleteCustomTrigger(int64_t id) {
  base::log::Debug("DeleteCustomTrigger", {{"id", id}});
  base::MutexLock lock(mu_);
  // The counter is not lowered, so a deleted id is not handed out again by it. Live sets holding
  // the record keep it alive and go on checking it until it is unset there.
  if (table_.erase(id) > 0) changes_++;
}

CustomTriggerPtr TriggerRegistry::GetCustomTrigger(int64_t id) const {
  base::MutexLock lock(mu_);
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second;
}

std::vector<CustomTriggerPtr> TriggerRegistry::ListCustomTriggers() const {
  base::MutexLock lock(mu_);
  std::vector<CustomTriggerPtr> out;
  out.reserve(table_.size());
  for (const auto& [id, t] : table_) out.push_back(t);
  return out;
}

std::shared_ptr<StreamTriggers> TriggerRegistry::GetTriggerList() const {
  std::vector<const StaticTrigger*> statics;
  // Pointers into the table stay valid because it is a function-local static map that is never
  // changed.
  for (const auto& [id, t] : static_triggers::StaticTriggerTable()) statics.push_back(&t);
  return std::make_shared<StreamTriggers>(ListCustomTriggers(), std::move(statics));
}

std::shared_ptr<StreamTriggers> TriggerRegistry::GetTrigger(int64_t id) const {
  if (id < kFirstCustomId) {
    const auto* t = static_triggers::Get(id);
    if (!t) return nullptr;
    return std::make_shared<StreamTriggers>(std::nullopt, std::vector<const StaticTrigger*>{t});
  }
  auto t = GetCustomTrigger(id);
  if (!t) return nullptr;
  return std::make_shared<StreamTriggers>(std::vector<CustomTriggerPtr>{t}, std::nullopt);
}

// ---- live sets ---------------------------------------------------------------

bool StreamTriggers::Check(const std::string& line) {
  // The ring is made on the first check, so sets used only for listing never allocate one. The
  // line goes in before the static triggers run, because they judge the ring and not the line.
  if (!Buffer) Buffer = std::make_unique<ring_buffer::StringRingBuffer>(kRingSize);
  Buffer->Add(line);
  if (CustomTriggers) {
    for (const auto& t : *CustomTriggers) {
      // A custom match ends the check at once: the line stays in the ring, but the static triggers
      // are not run for it.
      if (t->Check(line)) return true;
    }
  }
  if (StaticTriggers) {
    for (const auto* t : *StaticTriggers) {
      if (t->TriggerFn(*Buffer)) {
        // Without emptying the ring, the same two equal time reports would fire again on the next
        // line.
        Buffer->Clear();
        return true;
      }
    }
  }
  return false;
}

void StreamTriggers::SetTrigerId(int64_t id, const TriggerRegistry& registry) {
  // Drops the cached copy so that the next Lists() shows the change; copies already handed out
  // stay as they were.
  lists_.reset();
  if (id < kFirstCustomId) {
    const auto* t = static_triggers::Get(id);
    if (!t) return;
    // The list is created only once the id is known to exist, so an unknown id leaves a null list
    // null.
    if (!StaticTriggers) StaticTriggers.emplace();
    for (const auto* s : *StaticTriggers) {
      if (s->Id == id) return;
    }
    StaticTriggers->push_back(t);
    return;
  }
  auto t = registry.GetCustomTrigger(id);
  if (!t) return;
  if (!CustomTriggers) CustomTriggers.emplace();
  for (const auto& c : *CustomTriggers) {
    // The record already held stays, even if the registry now has another one under this id.
    if (c->Id == id) return;
  }
  CustomTriggers->push_back(std::move(t));
}

void StreamTriggers::UnSetTrigerId(int64_t id) {
  lists_.reset();
  if (id < kFirstCustomId) {
    // Removing the last entry leaves an empty list, not a null one, so HasCustomList() and the
    // JSON still tell it from a list never set.
    if (StaticTriggers)
      EraseFirst(*StaticTriggers, [id](const StaticTrigger* t) { return t->Id == id; });
  } else if (CustomTriggers) {
    EraseFirst(*CustomTriggers, [id](const CustomTriggerPtr& t) { return t->Id == id; });
  }
}

bool StreamTriggers::HasCustomList() const { return CustomTriggers.has_value(); }

std::optional<std::vector<CustomTriggerPtr>> StreamTriggers::Custom() const {
  return CustomTriggers;
}

std::optional<std::vector<const StaticTrigger*>> StreamTriggers::Static() const {
  return StaticTriggers;
}

size_t StreamTriggers::BufferLen() const { return Buffer ? Buffer->Len() : 0; }

std::shared_ptr<const StreamTriggers> StreamTriggers::Lists() const {
  // This const method writes the cache without a lock, so only the owner's thread may call it. The
  // copy shares the trigger records but has its own vectors and no ring.
  if (!lists_) lists_ = std::make_shared<const StreamTriggers>(CustomTriggers, StaticTriggers);
  return lists_;
}

void StreamTriggers::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("custom_triggers");
  base::json::WriteValue(w, CustomTriggers);
  w.Key("static_triggers");
  base::json::WriteValue(w, StaticTriggers);
  w.EndObject();
}

// ---- description ids ---------------------------------------------------------

std::shared_ptr<StreamTriggers> StreamTriggersDesc::MakeStreamTriggers(
    const TriggerRegistry& registry) const {
  std::vector<CustomTriggerPtr> custom;
  std::vector<const StaticTrigger*> statics;
  if (CustomTriggersID) {
    for (int64_t id : *CustomTriggersID) {
      if (auto t = registry.GetCustomTrigger(id)) custom.push_back(std::move(t));
    }
  }
  if (StaticTriggersID) {
    for (int64_t id : *StaticTriggersID) {
      if (const auto* t = static_triggers::Get(id)) statics.push_back(t);
    }
  }
  // Both lists come out set, possibly empty, even where the description's id list is null.
  return std::make_shared<StreamTriggers>(std::move(custom), std::move(statics));
}

void StreamTriggersDesc::SetTrigerId(int64_t id, const TriggerRegistry& registry) {
  // Checked before the list is touched, so an unknown id neither creates a list nor enters one. Id
  // 1 is sought in the static table and goes to StaticTriggersID, id 101 in the registry and goes
  // to CustomTriggersID.
  bool known = id < kFirstCustomId ? static_triggers::Get(id) != nullptr
                                   : registry.GetCustomTrigger(id) != nullptr;
  if (!known) return;
  auto& list = id < kFirstCustomId ? StaticTriggersID : CustomTriggersID;
  if (!list) list.emplace();
  if (std::find(list->begin(), list->end(), id) == list->end()) list->push_back(id);
}

void StreamTriggersDesc::UnSetTrigerId(int64_t id) {
  auto& list = id < kFirstCustomId ? StaticTriggersID : CustomTriggersID;
  if (list) EraseFirst(*list, [id](int64_t v) { return v == id; });
}

bool StreamTriggersDesc::HasTrigerId(int64_t id) const {
  // A null list holds nothing. Both lists are searched whatever the id's range.
  auto has = [id](const std::optional<std::vector<int64_t>>& l) {
    return l && std::find(l->begin(), l->end(), id) != l->end();
  };
  return has(CustomTriggersID) || has(StaticTriggersID);
}

}  // namespace ffrule::triggers
