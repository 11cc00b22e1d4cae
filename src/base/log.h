// The process-wide structured logger: a message with key/value attributes at
// the levels DEBUG (-4), INFO (0), WARN (4) and ERROR (8), passed to one
// pluggable handler; and the plain line logger, whose lines reach the same
// handler as INFO records. Safe from any thread; the handler is installed
// once at start-up (SetHandler) before other threads log.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

using Value = std::variant<std::string, int64_t, uint64_t, double, bool, base::Time, base::Error>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, const base::Time& v) : key(k), value(v) {}
  Attr(std::string_view k, const base::Error& v) : key(k), value(v) {}
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Attr(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
};

struct Record {
  base::Time time;
  int level = 0;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int level) const = 0;
  // Writes the record; never fails.
  virtual void Handle(const Record& r) = 0;
};

// Installs the handler of the process-wide logger (the default writes
// "LEVEL message key=value" lines on standard error at INFO).
void SetHandler(std::shared_ptr<Handler> h);
// The clock that stamps records; tests may fix it. nullptr restores the real one.
void SetClock(std::function<base::Time()> clock);

bool Enabled(Level level);
void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) {
  Log(Level::Debug, m, a);
}
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Info, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Warn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) {
  Log(Level::Error, m, a);
}

// The plain line logger: one INFO record whose message is `line` without its
// final newline, no attributes.
void Println(std::string_view line);

}  // namespace base::log
