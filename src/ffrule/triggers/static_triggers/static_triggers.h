// The triggers built into the program (StaticTriggerTable): each a predicate
// over a stream's recent output lines. The table is filled before first use
// and read-only afterwards: safe from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/json.h"
#include "ring_buffer/ring_buffer.h"

namespace ffrule::triggers::static_triggers {

struct StaticTrigger {
  int64_t Id = 0;
  std::string Name;
  std::function<bool(const ring_buffer::BufferIterator&)> TriggerFn;

  void WriteJson(base::JsonWriter& w) const;
};

// Id 1, "Bitrate": the output time stopped advancing.
const std::map<int64_t, StaticTrigger>& StaticTriggerTable();
// The table's entry, or nullptr.
const StaticTrigger* Get(int64_t id);

// Whether two successive "time=HH:MM:SS.f" reports of the lines carry the
// same time.
bool checkBitrate(const ring_buffer::BufferIterator& lines);

}  // namespace ffrule::triggers::static_triggers
