// Log triggers: the operator's custom triggers (a text or a regular
// expression) in one package-wide registry, the trigger ids stored with a
// stream description (StreamTriggersDesc) and the live set of a stream
// (StreamTriggers) that checks each output line against its triggers and a
// ring of the last 1000 lines. The registry functions and StreamTriggers are
// safe from any thread; StreamTriggersDesc is a plain value whose stream
// serialises its changes.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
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

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, CustomTrigger& out);

 private:
  friend void AddCustomTrigger(std::shared_ptr<CustomTrigger> trigger);
  // Compiled once at registration; null: compiled at each check.
  std::shared_ptr<const re2::RE2> re_;
};

using CustomTriggerPtr = std::shared_ptr<const CustomTrigger>;

// Registers a trigger: id 0 takes the next id (101 first), a higher id raises
// the counter; a record under the same id is replaced. Null registers an
// empty trigger.
void AddCustomTrigger(std::shared_ptr<CustomTrigger> trigger);
void DeleteCustomTrigger(int64_t id);
CustomTriggerPtr GetCustomTrigger(int64_t id);
// Every registered record, in no fixed order.
std::vector<CustomTriggerPtr> ListCustomTriggers();

// A stream's live trigger set.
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
  void SetTrigerId(int64_t id);
  void UnSetTrigerId(int64_t id);
  bool HasCustomList() const;
  // A snapshot of the lists.
  std::optional<std::vector<CustomTriggerPtr>> Custom() const;
  std::optional<std::vector<const StaticTrigger*>> Static() const;
  // Lines in the ring (0 before the first check).
  size_t BufferLen() const;

  void WriteJson(base::JsonWriter& w) const;

 private:
  mutable std::mutex mu_;  // guards everything below, the ring included
  std::optional<std::vector<CustomTriggerPtr>> CustomTriggers;
  std::optional<std::vector<const StaticTrigger*>> StaticTriggers;
  std::unique_ptr<ring_buffer::StringRingBuffer> Buffer;
};

// Every registered custom trigger and every static trigger, without a ring.
std::shared_ptr<StreamTriggers> GetTriggerList();
// A set of only the trigger with the id (the other list null); null when
// nothing has the id.
std::shared_ptr<StreamTriggers> GetTrigger(int64_t id);

// The trigger ids stored with a stream description.
struct StreamTriggersDesc {
  std::optional<std::vector<int64_t>> CustomTriggersID;
  std::optional<std::vector<int64_t>> StaticTriggersID;

  // A live set of the records the ids name now (ids naming nothing are skipped).
  std::shared_ptr<StreamTriggers> MakeStreamTriggers() const;
  void SetTrigerId(int64_t id);
  void UnSetTrigerId(int64_t id);
  bool HasTrigerId(int64_t id) const;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, StreamTriggersDesc& out);
};

// Empties the registry and sets the counter back to 100 (tests only).
void ResetForTest();

}  // namespace ffrule::triggers
