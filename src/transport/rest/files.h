// The file routes of the web UI's API (/api/files): one folder level, folder
// creation, streamed uploads, download tokens and the download by token.
// Every failure is plain text. The handlers are bound to the file area and
// the token table, which must outlive the router; safe from any thread.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transport/http.h"
#include "transport/router.h"

namespace models::files {
class FileArea;
class TmpLinks;
}  // namespace models::files

namespace transport::rest {

// The largest upload body: 1000 MiB.
constexpr size_t kMaxUploadBody = size_t{1048576000};

struct CreateFolderRequest {
  std::string name;
  std::string path;
  static base::Error FromJson(const boost::json::value& v, CreateFolderRequest& out);
};

// Adds the four routes of "/files" and the token download of
// "/files/download/tmp".
void registerFileRoutes(Router& files, Router& tmp, models::files::FileArea& area,
                        models::files::TmpLinks& links);

// GET /api/files/?path=: 200 with the Folder, or 500 with the error.
void getFiles(models::files::FileArea& area, const Request& req, Response& res);
// POST /api/files/folder: 201 with no body; 400 for a body that does not
// decode, 500 for a refused or failed creation.
void createFolder(models::files::FileArea& area, const Request& req, Response& res);
// POST /api/files/upload (streamed): hands the body to a sink that stores
// the form's file "file" in the folder "path"; 201 {"message", "path"}.
void uploadFile(models::files::FileArea& area, const Request& req, Response& res);
// GET /api/files/download?path=: 200 {"token"} for a readable file.
void downloadFile(models::files::FileArea& area, models::files::TmpLinks& links, const Request& req,
                  Response& res);
// GET /api/files/download/tmp/?token=: the file as an attachment.
void getTmplFile(models::files::FileArea& area, models::files::TmpLinks& links, const Request& req,
                 Response& res);

// attachment; filename="..." with `\` and `"` escaped and control
// characters dropped, and filename*=UTF-8''... when the name is not ASCII.
std::string ContentDisposition(std::string_view name);
// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(int64_t unix_seconds);

}  // namespace transport::rest
