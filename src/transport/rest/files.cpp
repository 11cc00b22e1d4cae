#include "transport/rest/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "models/files/files.h"
#include "transport/multipart.h"
#include "transport/rest/errors.h"

namespace transport::rest {
namespace {

namespace files = models::files;

// The form's values other than files are held in memory, up to this much
// in all.
constexpr size_t kMaxFormValues = size_t{10} << 20;
// Where a file that arrives before the form's "path" waits for it.
constexpr const char* kSpoolFolder = "/tmp";

bool ValidUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = base::DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A name that cannot be a file in the folder, or that no answer, listing or
// token request could name as it is stored (JSON texts are UTF-8).
bool BadFileName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name == "/" ||
         name.find('\0') != std::string_view::npos || !ValidUtf8(name);
}

// The file area's own threads as a runner for the server: an upload's
// pieces and a download's reads wait for, and hold, those threads alone, so
// a hung mount never takes the blocking pool that supervision, settings and
// the heartbeat use.
WorkRunner AreaThreads(files::FileArea& area) {
  return [&area](std::function<void()> work) { area.Run(std::move(work)); };
}

// Receives the upload form as it arrives. The file "file" goes straight to
// its temporary file beside the target when "path" came before it (as a
// browser sends a form built in that order), else to an unnamed spool file
// that is copied once "path" is known. The answers keep the order of the
// form's checks: a malformed form, a missing path, a missing file, a bad
// name, a failed save; a save that cannot succeed ends the reading at once.
// Its work runs on the area's threads.
class UploadSink : public BodySink, private MultipartReader::Events {
 public:
  UploadSink(files::FileArea& area, std::string boundary)
      : area_(area), reader_(std::move(boundary)) {}
  ~UploadSink() override {
    if (spool_ >= 0) ::close(spool_);
  }

  WorkRunner Runner() const override { return AreaThreads(area_); }

  bool Write(std::string_view piece) override {
    if (stop_) return false;
    if (auto err = reader_.Feed(piece, *this)) {
      if (!parse_err_) parse_err_ = err;
      stop_ = true;
    }
    return !stop_;
  }

  void Finish(const base::Error& body_err, Response& res) override {
    if (body_err) return Fail(res, 400, "failed to parse form: " + body_err.Text());
    if (!parse_err_ && !stop_) parse_err_ = reader_.Finish();
    if (parse_err_) return Fail(res, 400, "failed to parse form: " + parse_err_.Text());
    if (!path_ || path_->empty()) return Fail(res, 400, "path is required");
    if (!file_seen_) return Fail(res, 400, "failed to get file: no such file");
    if (bad_name_) return Fail(res, 400, "invalid file name");
    if (!save_err_ && spool_ >= 0) save_err_ = CopySpool();
    if (!save_err_ && upload_) save_err_ = upload_->Commit();
    upload_.reset();
    if (save_err_) return Fail(res, 500, "failed to save file: " + save_err_.Text());
    std::string out;
    base::JsonWriter w(out);
    w.BeginObject();
    w.Field("message", "file uploaded");
    w.Field("path", target_);
    w.EndObject();
    WriteJsonBody(res, 201, std::move(out));
  }

 private:
  enum class Into { Nothing, Value, Upload, Spool };

  void Fail(Response& res, int status, const std::string& message) {
    upload_.reset();  // removes its temporary file
    WritePlainError(res, message, status);
  }

  void OnPartBegin(const MultipartReader::Part& part) override {
    into_ = Into::Nothing;
    if (!part.filename || part.filename->empty()) {
      into_ = Into::Value;
      value_name_ = part.name;
      value_.clear();
      return;
    }
    // Only the first file of the field counts.
    if (part.name != "file" || file_seen_) return;
    file_seen_ = true;
    name_ = files::BaseName(*part.filename);
    if (BadFileName(name_)) {
      bad_name_ = true;
      // Settled unless the path is still to come (a missing path is
      // answered first).
      if (path_) stop_ = true;
      return;
    }
    if (path_) return BeginUpload();
    spool_ = ::open(kSpoolFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spool_ < 0) {
      save_err_ =
          base::Errorf("failed to create file: open {}: {}", kSpoolFolder, std::strerror(errno));
      stop_ = true;
      return;
    }
    into_ = Into::Spool;
  }

  void OnPartData(std::string_view data) override {
    switch (into_) {
      case Into::Nothing:
        return;
      case Into::Value:
        values_size_ += data.size();
        if (values_size_ > kMaxFormValues) {
          parse_err_ = base::Error::New("form values too large");
          stop_ = true;
          into_ = Into::Nothing;
          return;
        }
        value_.append(data);
        return;
      case Into::Upload:
        if (auto err = upload_->Write(data)) {
          save_err_ = err;
          upload_.reset();
          stop_ = true;
          into_ = Into::Nothing;
        }
        return;
      case Into::Spool:
        while (!data.empty()) {
          ssize_t n = ::write(spool_, data.data(), data.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            save_err_ =
                base::Errorf("failed to copy file content: write spool: {}", std::strerror(errno));
            stop_ = true;
            into_ = Into::Nothing;
            return;
          }
          data.remove_prefix(static_cast<size_t>(n));
        }
        return;
    }
  }

  void OnPartEnd() override {
    if (into_ == Into::Value && value_name_ == "path" && !path_) {
      path_ = value_;
      // A file already spooled is judged at the end.
    }
    into_ = Into::Nothing;
  }

  // The path is known and the file is starting.
  void BeginUpload() {
    if (path_->empty()) {
      stop_ = true;  // "path is required"
      return;
    }
    target_ = files::JoinPath(*path_, name_);
    auto [up, err] = files::Upload::Begin(area_, target_);
    if (err) {
      save_err_ = err;
      stop_ = true;
      return;
    }
    upload_ = std::move(up);
    into_ = Into::Upload;
  }

  // The spooled file, copied to its target once the whole form is read.
  base::Error CopySpool() {
    BeginUpload();
    if (save_err_ || !upload_) return save_err_;
    std::vector<char> buf(size_t{256} << 10);
    for (off_t at = 0;;) {
      ssize_t n = ::pread(spool_, buf.data(), buf.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return base::Errorf("failed to copy file content: read spool: {}", std::strerror(errno));
      }
      if (n == 0) return {};
      if (auto err = upload_->Write({buf.data(), static_cast<size_t>(n)})) return err;
      at += n;
    }
  }

  files::FileArea& area_;
  MultipartReader reader_;
  base::Error parse_err_;
  base::Error save_err_;
  bool stop_ = false;  // the answer is settled; no more of the body is read

  Into into_ = Into::Nothing;
  std::string value_name_;
  std::string value_;
  size_t values_size_ = 0;
  std::optional<std::string> path_;  // the form's first "path"

  bool file_seen_ = false;
  bool bad_name_ = false;
  std::string name_;
  std::string target_;
  std::unique_ptr<files::Upload> upload_;
  int spool_ = -1;
};

void WriteToken(Response& res, const std::string& token) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Field("token", token);
  w.EndObject();
  WriteJsonBody(res, 200, std::move(out));
}

// The handler run on the file area's own threads: its checks answer on the
// loop, and the file-system work never waits for, nor holds, the blocking
// pool that supervision, settings and the heartbeat use.
Handler OnArea(files::FileArea& area, Handler h) {
  return [&area, h = std::move(h)](const Request& req, Response& res) {
    res.later = [&area, h, req](Response::Finish finish) {
      area.Run([h, req, finish = std::move(finish)] {
        auto out = std::make_shared<Response>();
        try {
          h(req, *out);
        } catch (const std::exception& e) {
          base::log::Error("http server: handler failed", {{"error", e.what()}});
          *out = Response{};
          WritePlainError(*out, "Internal Server Error", 500);
        }
        finish([out](Response& res) {
          res.status = out->status;
          for (const auto& [k, v] : out->headers) res.SetHeader(k, v);
          res.body = std::move(out->body);
          res.file = std::move(out->file);
        });
      });
    };
  };
}

bool AttrChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

base::Error CreateFolderRequest::FromJson(const boost::json::value& v, CreateFolderRequest& out) {
  if (!v.is_object()) return base::JsonTypeError(v, "", "CreateFolderRequest");
  base::JsonReader r(v.as_object());
  if (auto err = r.Get("name", out.name)) return err;
  return r.Get("path", out.path);
}

void getFiles(files::FileArea& area, const Request& req, Response& res) {
  auto [folder, err] = area.ReadFolder(req.Query("path"));
  if (err) return WritePlainError(res, err.Text(), 500);
  WriteJsonBody(res, 200, base::ToJson(folder));
}

void createFolder(files::FileArea& area, const Request& req, Response& res) {
  CreateFolderRequest body;
  if (auto err = decodeBodyInto(req, body)) return WritePlainError(res, err.Text(), 400);
  if (auto err = area.CreateFolder(body.name, body.path))
    return WritePlainError(res, err.Text(), 500);
  res.status = 201;
  res.body.clear();
}

void uploadFile(files::FileArea& area, const Request& req, Response& res) {
  auto [boundary, err] = MultipartReader::Boundary(req.Header("Content-Type"));
  if (err) return WritePlainError(res, "failed to parse form: " + err.Text(), 400);
  res.body_sink = std::make_shared<UploadSink>(area, std::move(boundary));
}

void downloadFile(files::FileArea& area, files::TmpLinks& links, const Request& req,
                  Response& res) {
  auto [token, err] = links.GenerateTmpToken(area, req.Query("path"));
  if (err) return WritePlainError(res, err.Text(), 500);
  WriteToken(res, token);
}

void getTmplFile(files::FileArea& area, files::TmpLinks& links, const Request& req, Response& res) {
  std::string token = req.Query("token");
  if (token.empty()) return WritePlainError(res, "token is required", 400);
  auto [path, terr] = links.CheckToken(token);
  if (terr) return WritePlainError(res, "invalid or expired token: " + terr.Text(), 400);
  // Judged again: the folder may have become a link out since the token.
  auto [file, ferr] = area.DownloadFile(path);
  if (ferr) return WritePlainError(res, "failed to open file: " + ferr.Text(), 500);
  res.status = 200;
  res.SetHeader("Content-Disposition", ContentDisposition(files::BaseName(path)));
  res.SetHeader("Content-Type", "application/octet-stream");
  res.SetHeader("Last-Modified", HttpDate(file->ModifiedUnix()));
  res.body.clear();
  res.file = ResponseFile{file->Fd(), file->Size(), file, AreaThreads(area)};
}

std::string ContentDisposition(std::string_view name) {
  std::string plain;
  std::string encoded;
  bool ascii = true;
  for (size_t i = 0; i < name.size(); i++) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) continue;
    if (c >= 0x80) {
      ascii = false;
      // One stand-in per character: continuation bytes add none.
      if (c >= 0xc0 || (i == 0 || static_cast<unsigned char>(name[i - 1]) < 0x80)) plain += '_';
    } else {
      if (c == '\\' || c == '"') plain += '\\';
      plain += static_cast<char>(c);
    }
    if (AttrChar(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  std::string out = "attachment; filename=\"" + plain + "\"";
  if (!ascii) out += "; filename*=UTF-8''" + encoded;
  return out;
}

std::string HttpDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void registerFileRoutes(Router& files, Router& tmp, files::FileArea& area, files::TmpLinks& links) {
  files.Handle(
      "GET", "/",
      OnArea(area, [&area](const Request& req, Response& res) { getFiles(area, req, res); }),
      RunOn::Loop);
  files.Handle(
      "POST", "/folder",
      OnArea(area, [&area](const Request& req, Response& res) { createFolder(area, req, res); }),
      RunOn::Loop);
  files.HandleStreamed(
      "POST", "/upload", [&area](const Request& req, Response& res) { uploadFile(area, req, res); },
      kMaxUploadBody);
  files.Handle(
      "GET", "/download",
      OnArea(area, [&area, &links](const Request& req,
                                   Response& res) { downloadFile(area, links, req, res); }),
      RunOn::Loop);
  tmp.Handle("GET", "/",
             OnArea(area, [&area, &links](const Request& req,
                                          Response& res) { getTmplFile(area, links, req, res); }),
             RunOn::Loop);
}

}  // namespace transport::rest
