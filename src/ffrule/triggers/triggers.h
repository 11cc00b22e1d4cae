// Log triggers: the operator's custom triggers (a text or a regular
// expression) in the registry of one service (TriggerRegistry), the trigger
// ids stored with a stream description (StreamTriggersDesc) and the live set
// of a stream (StreamTriggers) that checks each output line against its
// triggers and a ring of the last 1000 lines. TriggerRegistry is safe from
// any thread (one mutex guards its table and its id counter). A live set is
// not thread-safe: it is its owner's, a stream's loop, which checks every
// line against it and carries out the changes posted to it; readers on
// other threads take its Lists(), an unchanging copy that the loop
// publishes. StreamTriggersDesc is a plain value whose stream serialises its
// changes.
#pragma once
#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "ffrule/triggers/static_triggers/static_triggers.h"
#include "ring_buffer/ring_buffer.h"

namespace re2 {
class RE2;
}

namespace ffrule::triggers {

using static_triggers::StaticTrigger;

// Ids below this name static triggers; from it on custom ones.
inline constexpr int64_t kFirstCustomId = 100;
inline constexpr size_t kRingSize = 1000;

struct CustomTrigger {
  int64_t Id = 0;
  std::string Name;
  std::string Text;
  bool Regular = false;

  // checkRegular when Regular, else checkSimple.
  bool Check(const std::string& line) const;
  // Whether the expression matches anywhere in the line; a text that does
  // not compile never matches.
  bool checkRegular(const std::string& line) const;
  // Whether Text occurs in the line (case-sensitive; "" is in every line).
  bool checkSimple(const std::string& line) const;

  // Why a regular trigger's text does not compile; none for a plain
  // trigger or an expression that compiles.
  base::Error RegularError() const;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, CustomTrigger& out);

 private:
  friend class TriggerRegistry;
  // Compiled once at registration; null: compiled at each check.
  std::shared_ptr<const re2::RE2> re_;
};

using CustomTriggerPtr = std::shared_ptr<const CustomTrigger>;

class StreamTriggers;

// The custom triggers of one service by id, with the last id given (100
// when made, so the first trigger numbered here gets 101). Records are
// shared with the live sets and never change once registered.
class TriggerRegistry {
 public:
  TriggerRegistry() = default;
  TriggerRegistry(const TriggerRegistry&) = delete;
  TriggerRegistry& operator=(const TriggerRegistry&) = delete;

  // Registers a trigger: id 0 takes the next id, a higher id raises the
  // counter; a record under the same id is replaced. Null registers an
  // empty trigger. The registry keeps the record: the caller no longer
  // changes it.
  void AddCustomTrigger(std::shared_ptr<CustomTrigger> trigger);
  void DeleteCustomTrigger(int64_t id);
  // The record, or null when none has the id.
  CustomTriggerPtr GetCustomTrigger(int64_t id) const;
  // Every registered record, in no fixed order.
  std::vector<CustomTriggerPtr> ListCustomTriggers() const;
  // Every registered custom trigger and every static trigger, without a ring.
  std::shared_ptr<StreamTriggers> GetTriggerList() const;
  // A set of only the trigger with the id (the other list null); null when
  // nothing has the id. Ids below kFirstCustomId are looked up among the
  // static triggers only.
  std::shared_ptr<StreamTriggers> GetTrigger(int64_t id) const;
  // Raised on every change of the registered records (what the list route
  // shows).
  const std::atomic<uint64_t>& Changes() const { return changes_; }

 private:
  mutable base::Mutex mu_;
  std::map<int64_t, CustomTriggerPtr> table_ FFV_GUARDED_BY(mu_);
  int64_t last_id_ FFV_GUARDED_BY(mu_) = kFirstCustomId;
  std::atomic<uint64_t> changes_{0};  // raised under mu_, read without it
};

// A stream's live trigger set; not thread-safe (see above).
class StreamTriggers {
 public:
  // A set whose lists were never set (null in JSON).
  StreamTriggers() = default;
  StreamTriggers(std::optional<std::vector<CustomTriggerPtr>> custom,
                 std::optional<std::vector<const StaticTrigger*>> statics)
      : CustomTriggers(std::move(custom)), StaticTriggers(std::move(statics)) {}

  // Adds the line to the ring; true when a custom trigger matches it or a
  // static trigger fires over the ring (which is then emptied).
  bool Check(const std::string& line);
  // Appends the static trigger or the record `registry` holds under the id,
  // unless the set has it already; an id naming nothing changes nothing.
  void SetTrigerId(int64_t id, const TriggerRegistry& registry);
  void UnSetTrigerId(int64_t id);
  bool HasCustomList() const;
  // A snapshot of the lists.
  std::optional<std::vector<CustomTriggerPtr>> Custom() const;
  std::optional<std::vector<const StaticTrigger*>> Static() const;
  // Lines in the ring (0 before the first check).
  size_t BufferLen() const;
  // A copy of the lists without the ring, which never changes: what readers
  // on other threads are given. The same copy until the lists change.
  std::shared_ptr<const StreamTriggers> Lists() const;

  void WriteJson(base::JsonWriter& w) const;

 private:
  std::optional<std::vector<CustomTriggerPtr>> CustomTriggers;
  std::optional<std::vector<const StaticTrigger*>> StaticTriggers;
  std::unique_ptr<ring_buffer::StringRingBuffer> Buffer;
  mutable std::shared_ptr<const StreamTriggers> lists_;  // Lists(), made on first use
};

// The trigger ids stored with a stream description.
struct StreamTriggersDesc {
  std::optional<std::vector<int64_t>> CustomTriggersID;
  std::optional<std::vector<int64_t>> StaticTriggersID;

  // A live set of the records the ids name now in `registry` (ids naming
  // nothing are skipped).
  std::shared_ptr<StreamTriggers> MakeStreamTriggers(const TriggerRegistry& registry) const;
  // Appends the id when the static table or `registry` has it and the list
  // does not yet hold it.
  void SetTrigerId(int64_t id, const TriggerRegistry& registry);
  void UnSetTrigerId(int64_t id);
  bool HasTrigerId(int64_t id) const;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, StreamTriggersDesc& out);
};

}  // namespace ffrule::triggers
