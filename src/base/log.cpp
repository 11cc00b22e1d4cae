#include "base/log.h"

#include <unistd.h>

#include <atomic>

#include "base/mutex.h"
#include "base/utf8.h"

namespace base::log {

namespace {

// Guards the installed handler and clock; they are read as copies (a
// shared_ptr keeps a record's handler alive while it is handled). The
// default handler writes its lines under it too: it is the log's one lock,
// and it is never held while a handler runs, so its writes nest in nothing.
Mutex handler_mu;

// Used until start-up installs the console handler.
class DefaultHandler : public Handler {
 public:
  bool Enabled(int level) const override { return level >= 0; }
  void Handle(const Record& r) override {
    std::string line;
    switch (r.level) {
      case -4:
        line = "DEBUG ";
        break;
      case 0:
        line = "INFO ";
        break;
      case 4:
        line = "WARN ";
        break;
      case 8:
        line = "ERROR ";
        break;
      default:
        line = "LOG ";
    }
    line += r.message;
    for (const Attr& a : r.attrs) {
      line += " " + a.key + "=";
      if (const auto* s = std::get_if<std::string>(&a.value))
        line += base::Quote(*s);
      else if (const auto* i = std::get_if<int64_t>(&a.value))
        line += std::to_string(*i);
      else if (const auto* e = std::get_if<base::Error>(&a.value))
        line += base::Quote(e->Text());
      else
        line += "?";
    }
    line += '\n';
    // One line at a time on standard error.
    MutexLock lock(handler_mu);
    [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
  }
};

std::shared_ptr<Handler> handler FFV_GUARDED_BY(handler_mu) = std::make_shared<DefaultHandler>();
std::function<base::Time()> clock_fn FFV_GUARDED_BY(handler_mu);

std::shared_ptr<Handler> Current() {
  MutexLock lock(handler_mu);
  return handler;
}

}  // namespace

void SetHandler(std::shared_ptr<Handler> h) {
  MutexLock lock(handler_mu);
  handler = h ? std::move(h) : std::make_shared<DefaultHandler>();
}

void SetClock(std::function<base::Time()> clock) {
  MutexLock lock(handler_mu);
  clock_fn = std::move(clock);
}

bool Enabled(Level level) { return Current()->Enabled(static_cast<int>(level)); }

static void Emit(int level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::shared_ptr<Handler> h;
  std::function<base::Time()> clock;
  {
    MutexLock lock(handler_mu);
    h = handler;
    clock = clock_fn;
  }
  if (!h->Enabled(level)) return;
  Record r{clock ? clock() : base::Time::Now(), level, std::string(message), {attrs}};
  h->Handle(r);
}

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  Emit(static_cast<int>(level), message, attrs);
}

void Println(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Emit(0, line, {});
}

}  // namespace base::log
