#include "transport/rest/processes.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "database/database.h"
#include "models/logs/logs.h"
#include "models/process_reports/process_reports.h"
#include "models/stream_evenst/stream_evenst.h"
#include "services/services.h"
#include "transport/rest/errors.h"
#include "transport/rest/rest.h"

namespace transport::rest {
namespace {

using ffrule::ffprocess::ProcDesc;
namespace storage = ffrule::storage;

constexpr std::string_view kDbError = "Internal Server Error: DB connection";

// A log answer of up to this many lines is made whole in memory; one of
// more (or of every line, a negative count) is written as its rows are read.
constexpr int kWholeLogLines = 1000;
// What a piece of a streamed answer grows to before it is sent.
constexpr size_t kPieceBytes = size_t{64} << 10;

template <typename Fn>
std::string Encode(Fn&& write) {
  std::string out;
  base::JsonWriter w(out);
  write(w);
  return out;
}

// A record through its WriteJson, or null when there is none.
template <typename Ptr>
void WriteOrNull(base::JsonWriter& w, const Ptr& p) {
  if (p) {
    p->WriteJson(w);
  } else {
    w.Null();
  }
}

void WriteMessage(Response& res, std::string_view message) {
  WriteJsonBody(res, 200, Encode([&](base::JsonWriter& w) {
                  w.BeginObject();
                  w.Field("message", message);
                  w.EndObject();
                }));
}

// One row's JSON text, appended to `out`.
template <typename T>
void AppendJson(const T& row, std::string& out) {
  base::JsonWriter w(out);
  row.WriteJson(w);
}

// The pieces of a JSON array of rows, made as the connection takes them:
// "[", the rows separated by commas, "]" and a line feed. The first row was
// read before, to learn that there is one.
template <typename T>
class RowPieces {
 public:
  RowPieces(std::unique_ptr<database::RowReader<T>> rows, T first)
      : rows_(std::move(rows)), first_(std::move(first)) {}

  // Appends the next piece; false once the last is in.
  bool operator()(std::string& piece) {
    if (first_) {
      piece += '[';
      AppendJson(*first_, piece);
      first_.reset();
    }
    T row;
    while (piece.size() < kPieceBytes) {
      auto [more, err] = rows_->Next(row);
      // A row that cannot be read ends the answer short, which the client
      // sees as a broken transfer.
      if (err) throw std::runtime_error("reading the rows of an answer: " + err.Text());
      if (!more) {
        piece += "]\n";
        return false;
      }
      piece += ',';
      AppendJson(row, piece);
    }
    return true;
  }

 private:
  std::shared_ptr<database::RowReader<T>> rows_;  // shared: the pieces' function is copyable
  std::optional<T> first_;                        // none once written
};

// Answers `status` with the rows as a JSON array, or null when there are
// none: the bytes WriteJsonBody gives the whole list, written piece by piece
// as the rows are read, once, so the answer costs a piece of memory however
// many rows it has. Its length is not known before the end: it is sent in
// chunks. false, with nothing answered, when the first row cannot be read.
template <typename T>
bool WriteJsonRows(Response& res, int status, std::unique_ptr<database::RowReader<T>> rows) {
  T first;
  auto [any, err] = rows->Next(first);
  if (err) return false;
  if (!any) {
    WriteJsonBody(res, status, "null");
    return true;
  }
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.pieces = ResponsePieces{0, RowPieces<T>(std::move(rows), std::move(first)), {}, true};
  return true;
}

// Answers 200 with the JSON text `make` gives (a string or a shared text),
// made where it may wait for the streams' loops to read their children
// afresh: at once off the loops, else on the blocking pool, so that a
// serving loop never waits and the CPU, memory and uptime answered are
// current even when nobody has asked for them for a while.
template <typename Make>
void AnswerOffTheLoops(services::Services& s, Response& res, Make make) {
  if (services::Services::MayWaitForLoops()) return WriteJsonBody(res, 200, make());
  res.later = [&s, make = std::move(make)](Response::Finish finish) {
    s.PostBlocking([make, finish = std::move(finish)] {
      finish([body = make()](Response& out) mutable { WriteJsonBody(out, 200, std::move(body)); });
    });
  };
}

// The path id, or nullopt after answering 400 with the parser's message.
void Empty(Response& res, int status) {
  res.status = status;
  res.body.clear();
}

}  // namespace

// The shared list while it is current (the push's ticks keep it so while
// anyone is connected); else it is made again off the loops.
void getProcessListStatusHandler(services::Services& s, const Request&, Response& res) {
  if (auto text = s.CurrentProcessDisplayListText()) return WriteJsonBody(res, 200, text);
  AnswerOffTheLoops(s, res, [&s] { return s.ProcessDisplayListText(); });
}

void getProcessListHandler(services::Services& s, const Request& req, Response& res) {
  std::string group = req.Query("group");
  if (group.empty()) return WriteJsonBody(res, 200, s.ProcessListText());
  auto list = s.GetProcessList(group);
  WriteJsonBody(res, 200, Encode([&](base::JsonWriter& w) {
                  w.BeginArray();
                  for (const auto& d : list) d->WriteJson(w);
                  w.EndArray();
                }));
}

void getProcess(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  auto desc = s.GetProcessEnriched(*id);
  WriteJsonBody(res, 200, Encode([&](base::JsonWriter& w) { WriteOrNull(w, desc); }));
}

void getProcessStatus(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  AnswerOffTheLoops(s, res, [&s, id = *id] {
    auto state = s.Table().GetStateById(id);
    return Encode([&](base::JsonWriter& w) { WriteOrNull(w, state); });
  });
}

void createProcess(services::Services& s, const Request& req, Response& res) {
  auto desc = parseProcessFromRequest(res, req);
  if (!desc) return;
  // Ids are the table's to give; a client id could collide with a stream.
  if (desc->Id != 0) return writeError(res, "client-supplied id is not allowed", 400);
  if (!validateProcDesc(res, *desc)) return;
  auto [id, err] = s.AddProcess(std::make_shared<ProcDesc>(std::move(*desc)));
  if (err) return writeError(res, err.Text(), 500);
  // The answer shows the stream as the table keeps it, with its new id.
  auto stored = s.Table().GetProcess(id);
  WriteJsonBody(res, 201, Encode([&](base::JsonWriter& w) { WriteOrNull(w, stored); }));
}

void updateProcess(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  auto desc = parseProcessFromRequest(res, req);
  if (!desc || !validateProcDesc(res, *desc)) return;
  auto [new_id, err] = s.UpdateProcess(std::make_shared<ProcDesc>(std::move(*desc)), *id);
  if (err) return writeError(res, err.Text(), 500);
  Empty(res, 200);
}

void deleteProcess(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  if (s.DeleteProcess(*id)) return writeError(res, kDbError, 500);
  Empty(res, 204);
}

void copyProcess(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  auto [copy, err] = s.CopyProcess(*id);
  if (err) return writeError(res, err.Text(), 500);
  WriteJsonBody(res, 201, Encode([&copy = copy](base::JsonWriter& w) { WriteOrNull(w, copy); }));
}

void startProcess(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  // A stream without its profile is refused before anything is queued;
  // otherwise the start is queued before the save, and a failed save does
  // not undo it.
  if (auto err = s.StartProcess(*id)) {
    base::log::Error("Start process", {{"id", *id}, {"error", err.Text()}});
    return writeError(res, err.Text(), 400);
  }
  WriteMessage(res, "process successfully started");
}

void stopProcess(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  if (auto err = s.StopProcess(*id)) {
    base::log::Error("Stop process", {{"id", *id}, {"error", err.Text()}});
    return writeError(res, err.Text(), 400);
  }
  WriteMessage(res, "process successfully stopped");
}

void restartProcess(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  (void)s.RestartProcess(*id);  // queues only; it saves nothing that could fail
  WriteMessage(res, "process successfully restarted");
}

void logProcess(services::Services& s, const Request& req, Response& res) {
  models::logs::LogFilter filter;
  if (decodeBodyInto(req, filter)) {
    return writeError(res, "Failed to parse JSON data from request body", 400);
  }
  auto id = pathId(req, res);
  if (!id) return;
  auto [len, len_err] = getIntPar(req, "len");
  if (len_err) return writeError(res, len_err.Text(), 400);
  if (len < 0 || len > kWholeLogLines) {
    auto [rows, err] = s.Database().ReadLogById(*id, len, filter.filter, filter.from, filter.to);
    if (err || !WriteJsonRows(res, 201, std::move(rows))) {
      return writeError(res, kDbError, 500);
    }
    return;
  }
  auto [lines, err] = s.Database().SelectLogById(*id, len, filter.filter, filter.from, filter.to);
  if (err) return writeError(res, kDbError, 500);
  WriteJsonBody(res, 201, Encode([&lines = lines](base::JsonWriter& w) {
                  if (lines.empty()) return w.Null();
                  w.BeginArray();
                  for (const auto& l : lines) l.WriteJson(w);
                  w.EndArray();
                }));
}

void deleteLog(services::Services& s, const WorkRunner& long_storage, const Request& req,
               Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  auto answer = [](bool failed, Response& r) {
    if (failed) return writeError(r, kDbError, 500);
    Empty(r, 204);
  };
  if (!long_storage) return answer(static_cast<bool>(s.Database().ClearLog(*id)), res);
  res.later = [&s, long_storage, answer, id = *id](Response::Finish finish) {
    long_storage([&s, answer, id, finish = std::move(finish)] {
      bool failed = static_cast<bool>(s.Database().ClearLog(id));
      finish([answer, failed](Response& r) { answer(failed, r); });
    });
  };
}

void getReport(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  auto [report, err] = models::process_reports::GetReport(s.Database(), s.Table(), *id);
  if (err) return writeError(res, err.Text(), 500);
  WriteJsonBody(res, 201, base::ToJson(report));
}

void getStreamEvents(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  auto [events, err] = models::stream_evenst::GetSession(s.Database(), *id);
  if (err) return writeError(res, err.Text(), 500);
  WriteJsonBody(res, 201, Encode([&events = events](base::JsonWriter& w) {
                  if (!events) return w.Null();
                  w.BeginArray();
                  for (const auto& e : *events) e.WriteJson(w);
                  w.EndArray();
                }));
}

// The reads of the table and the profile list (memory only, brief locks) run
// on the loop (a stream list or state that must be made afresh goes on to
// the pool); everything that saves the configuration, queues an action
// (a full queue makes a caller outside the loops wait) runs on the pool;
// what reads or writes the database runs on the storage pool, so a database
// that waits holds none of the others.
void registerProcessRoutes(Router& processes, Router& log, services::Services& s,
                           WorkRunner long_storage) {
  processes.Handle("GET", "/", Bind(s, getProcessListStatusHandler), RunOn::Loop);
  processes.Handle("POST", "/", Bind(s, createProcess));
  processes.Handle("GET", "/{id}", Bind(s, getProcess), RunOn::Loop);
  processes.Handle("PUT", "/{id}", Bind(s, updateProcess));
  processes.Handle("DELETE", "/{id}", Bind(s, deleteProcess));
  processes.Handle("POST", "/{id}/copy", Bind(s, copyProcess));
  processes.Handle("POST", "/{id}/start", Bind(s, startProcess));
  processes.Handle("POST", "/{id}/stop", Bind(s, stopProcess));
  processes.Handle("GET", "/{id}/reports", Bind(s, getReport), RunOn::Storage);
  processes.Handle("GET", "/{id}/stream_events", Bind(s, getStreamEvents), RunOn::Storage);
  log.Handle("POST", "/{len}", Bind(s, logProcess), RunOn::Storage);
  log.Handle(
      "DELETE", "/",
      [&s, long_storage = std::move(long_storage)](const Request& req, Response& res) {
        deleteLog(s, long_storage, req, res);
      },
      RunOn::Storage);
}

void registerProcessRoutesV1(Router& processes, services::Services& s) {
  processes.Handle("GET", "/", Bind(s, getProcessListHandler), RunOn::Loop);
  processes.Handle("POST", "/", Bind(s, createProcess));
  processes.Handle("GET", "/status", Bind(s, getProcessListStatusHandler), RunOn::Loop);
  processes.Handle("GET", "/{id}", Bind(s, getProcess), RunOn::Loop);
  processes.Handle("PUT", "/{id}", Bind(s, updateProcess));
  processes.Handle("DELETE", "/{id}", Bind(s, deleteProcess));
  processes.Handle("POST", "/{id}/start", Bind(s, startProcess));
  processes.Handle("POST", "/{id}/stop", Bind(s, stopProcess));
  processes.Handle("POST", "/{id}/restart", Bind(s, restartProcess));
  processes.Handle("GET", "/{id}/status", Bind(s, getProcessStatus), RunOn::Loop);
}

}  // namespace transport::rest
