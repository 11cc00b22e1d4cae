// Shared setup of the database tests: a scratch folder with a fresh database
// started in it (db_), a raw connection to the same file for checks and sabotage,
// and a handler that keeps the log records. Not thread-safe except Records().
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "database/database.h"
#include "database/sqlite.h"

namespace database::testing {

class CaptureHandler : public base::log::Handler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<base::log::Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The first record with this message, if any.
  std::optional<base::log::Record> Find(std::string_view message) {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message == message) return r;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<base::log::Record> records_;
};

// The text of attribute `key` of a record ("" when absent).
inline std::string AttrText(const base::log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (const auto* s = std::get_if<std::string>(&a.value)) return *s;
    if (const auto* e = std::get_if<base::Error>(&a.value)) return e->Text();
    if (const auto* i = std::get_if<int64_t>(&a.value)) return std::to_string(*i);
    if (const auto* t = std::get_if<base::Time>(&a.value)) return t->DbText();
  }
  return "";
}

// A time from its database text; fails the test on a bad text.
inline base::Time T(std::string_view text) {
  auto [t, err] = base::Time::ParseDbText(text);
  EXPECT_FALSE(err) << text;
  return t;
}

inline LogRecord Line(int64_t source, std::string message, base::Time ts = base::Time::Now()) {
  LogRecord r;
  r.SourceId = source;
  r.Message = std::move(message);
  r.Timestamp = ts;
  return r;
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ffv_db_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/data/ffv.db";
    capture_ = std::make_shared<CaptureHandler>();
    base::log::SetHandler(capture_);
    db_ = Database::Start(path_);
  }
  void TearDown() override {
    db_.reset();
    base::log::SetHandler(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // A connection of its own to the test's file.
  std::unique_ptr<Connection> Raw() {
    auto [conn, err] = Connection::Open(path_, Connection::Mode::kExisting, 5000);
    EXPECT_FALSE(err) << err.Text();
    return std::move(conn);
  }
  int64_t Count(const std::string& table) {
    auto [text, err] = Raw()->QueryText("SELECT COUNT(*) FROM " + table);
    EXPECT_FALSE(err) << err.Text();
    return std::stoll(text.empty() ? "0" : text);
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<CaptureHandler> capture_;
  std::unique_ptr<Database> db_;
};

}  // namespace database::testing
