#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/json_record.h"
#include "base/log.h"
#include "models/files/files.h"
#include "models/files/files_internal.h"

namespace models::files {
namespace {

using internal::Allowed;
using internal::DirName;
using internal::MkdirAll;
using internal::PathError;

base::Time ModTime(const struct stat& st) {
  auto t = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return base::Time::Local(base::SysTime(std::chrono::duration_cast<base::Nanos>(t)));
}

std::string Rules(mode_t mode) {
  unsigned bits = mode & 0777;
  return bits == 0 ? std::string() : fmt::format("{:o}", bits);
}

}  // namespace

FFV_JSON_RECORD(File, ("", "File"), (id, "id"), (name, "name"), (size, "size"),
                (created_at, "created_at"), (owner, "owner"), (rules, "rules"))
FFV_JSON_WRITER(File)

FFV_JSON_RECORD(Folder, ("", "Folder"), (id, "id"), (name, "name"), (path, "path"),
                (created_at, "created_at"), (owner, "owner"), (rules, "rules"), (files, "files"),
                (folders, "folders"))
FFV_JSON_WRITER(Folder)

std::string getOwner(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

base::Result<Folder> FileArea::ReadFolder(const std::string& path) {
  base::MutexLock lock(foldersMutex);
  std::string p = path.empty() ? currentFolder : path;
  if (p.empty()) {
    char* exe = ::realpath("/proc/self/exe", nullptr);
    if (exe == nullptr) {
      auto err = PathError("readlink", "/proc/self/exe", errno);
      base::log::Error("Error getting executable path", {{"error", err}});
      return {{}, err};
    }
    p = JoinPath(DirName(exe), "files");
    std::free(exe);
  }
  // A refused path never becomes the current folder, so only the first
  // folder (the configured one, or "files" beside the executable) can lie
  // outside the area: a listing without a path then opens the area itself
  // rather than a refusal the operator has no way out of.
  if (auto [real, err] = Allowed(p, workingDirectory); err) {
    if (!path.empty()) return {{}, err};
    p = workingDirectory;
    if (auto [wreal, werr] = Allowed(p, workingDirectory); werr) return {{}, werr};
  }
  currentFolder = p;
  return readFolderRecursive(p);
}

base::Result<Folder> FileArea::readFolderRecursive(std::string path) {
  while (true) {
    auto [real, aerr] = Allowed(path, workingDirectory);
    if (aerr) return {{}, aerr};
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
      int err = errno;
      if (err != ENOENT) return {{}, PathError("stat", path, err)};
      std::string parent = DirName(CleanPath(path));
      if (parent == CleanPath(path)) {
        currentFolder = path;
        Folder f;
        f.id = f.name = BaseName(path);
        f.path = path;
        f.created_at = base::Time::Now();
        f.rules = "755";
        f.files.emplace();
        f.folders.emplace();
        return {f, {}};
      }
      // The walk never lists a folder outside the working directory.
      if (auto [preal, perr] = Allowed(parent, workingDirectory); perr) return {{}, perr};
      currentFolder = parent;
      path = parent;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return {{}, base::Error::New("invalid argument")};

    Folder folder;
    folder.id = folder.name = BaseName(path);
    folder.path = path;
    folder.created_at = ModTime(st);
    folder.owner = getOwner(st.st_uid);
    folder.rules = Rules(st.st_mode);
    folder.files.emplace();
    folder.folders.emplace();

    DIR* dir = ::opendir(real.c_str());
    if (dir == nullptr) return {{}, PathError("open", path, errno)};
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int rerr = errno;
    if (rerr != 0) {
      ::closedir(dir);
      return {{}, PathError("readdirent", path, rerr)};
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      struct stat est {};
      // Not following links: a link is listed as a file, wherever it points.
      if (::fstatat(::dirfd(dir), n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        // Gone since the folder was read (a rotating recording, say): it is
        // not part of the folder any more, and the rest still is.
        if (err == ENOENT) continue;
        ::closedir(dir);
        return {{}, PathError("lstat", JoinPath(path, n), err)};
      }
      if (S_ISDIR(est.st_mode)) {
        Folder sub;
        sub.id = sub.name = n;
        sub.created_at = ModTime(est);
        sub.owner = getOwner(est.st_uid);
        sub.rules = Rules(est.st_mode);
        folder.folders->push_back(std::move(sub));
      } else {
        File f;
        f.id = f.name = n;
        f.size = static_cast<int64_t>(est.st_size);
        f.created_at = ModTime(est);
        f.owner = getOwner(est.st_uid);
        f.rules = Rules(est.st_mode);
        folder.files->push_back(std::move(f));
      }
    }
    ::closedir(dir);
    return {folder, {}};
  }
}

base::Error FileArea::CreateFolder(const std::string& name, const std::string& path) {
  base::MutexLock lock(foldersMutex);
  std::string joined = JoinPath(path, name);
  // Checked before it moves the current folder.
  auto [real, err] = Allowed(joined, workingDirectory);
  if (err) return err;
  currentFolder = joined;
  return MkdirAll(real);
}

}  // namespace models::files
