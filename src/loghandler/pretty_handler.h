// The console log: each record as one line "2026/08/19 [18:36:11.042] INFO:
// message [ key: "value", ... ]" with ANSI colours when enabled. Safe from any
// thread: each line is written with one write under the handler's lock.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mutex.h"

namespace loghandler {

struct Options {
  int level = 0;       // minimum level that passes
  bool color = false;  // decided once at start-up (ColorWanted)
};

// Writes one whole line; errors are ignored.
using Writer = std::function<void(std::string_view)>;

// A writer on a file descriptor (standard output in the product).
Writer FdWriter(int fd);

// Whether colours are wanted on `fd`: it is a terminal, NO_COLOR is unset or
// empty, and TERM is not "dumb".
bool ColorWanted(int fd);

class PrettyHandler : public base::log::Handler {
 public:
  PrettyHandler(Writer w, Options o) : writer_(std::move(w)), opts_(o) {}

  bool Enabled(int level) const override { return level >= opts_.level; }
  void Handle(const base::log::Record& r) override;

  // The line for a record, with its newline (no write).
  std::string Format(const base::log::Record& r) const;

 private:
  base::Mutex mu_;
  Writer writer_ FFV_GUARDED_BY(mu_);  // one line at a time through it
  const Options opts_;
};

// The text of an attribute value before quoting.
std::string ValueText(const base::log::Value& v);

}  // namespace loghandler
