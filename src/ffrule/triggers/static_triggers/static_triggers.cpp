/*
 * Holds the table of built-in triggers, built on the first call for it, and the check its entry
 * runs over a ring's lines.
 */
#include "ffrule/triggers/static_triggers/static_triggers.h"

#include <re2/re2.h>

#include <optional>

#include "base/json_record.h"

namespace ffrule::triggers::static_triggers {

FFV_JSON_RECORD(StaticTrigger, ("", "StaticTrigger"), (Id, "id"), (Name, "name"))
FFV_JSON_WRITER(StaticTrigger)

const std::map<int64_t, StaticTrigger>& StaticTriggerTable() {
  static const std::map<int64_t, StaticTrigger> table = {
      {1, StaticTrigger{1, "Bitrate", checkBitrate}},
  };
  return table;
}

const StaticTrigger* Get(int64_t id) {
  const auto& t = StaticTriggerTable();
  auto it = t.find(id);
  return it == t.end() ? nullptr : &it->second;
}

bool checkBitrate(const ring_buffer::BufferIterator& lines) {
  static const re2::RE2 time_re(R"(time=(\d{2}):(\d{2}):(\d{2})\.(\d+))");
  std::optional<std::string> last;
  std::string h, m, s, f;
  for (size_t i = 0; i < lines.Len(); i++) {
    // Lines without a time report are skipped and do not separate two reports: 00:00:05.10, an
    // unrelated line, then 00:00:05.10 gives "00000510" twice and returns true.
    if (!re2::RE2::PartialMatch(lines.At(i), time_re, &h, &m, &s, &f)) continue;
    std::string value = h + m + s + f;
    if (last && *last == value) return true;
    last = std::move(value);
  }
  return false;
}

}  // namespace ffrule::triggers::static_triggers
