#include "ffrule/autoinput/autoinput.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>

#include "base/json_record.h"
#include "base/log.h"
#include "base/strings.h"

namespace ffrule::autoinput {

// Each call scans from the low end again, so a released port is reused first. With a range of 5000
// to 5002, three calls give 5000, 5001 and 5002, and a fourth fails until one is released.
base::Result<int> AutoInput::GetNextPort() {
  if (UsedPorts.empty()) {
    UsedPorts.push_back(StartedPort);
    return {StartedPort, {}};
  }
  for (int p = StartedPort + 1; p <= EndedPort; p++) {
    if (std::find(UsedPorts.begin(), UsedPorts.end(), p) == UsedPorts.end()) {
      UsedPorts.push_back(p);
      return {p, {}};
    }
  }
  return {0, base::Error::New("no more ports available")};
}

base::Result<std::string> AutoInput::SetAutoVar(const std::string& value) {
  std::string out = value;
  if (out.find("${port}") != std::string::npos) {
    // The port is reserved from here on, so running CheckVar on the resolved value would report it
    // as already in use.
    auto [port, err] = GetNextPort();
    if (err) return {"", base::Wrap("get next port", err)};
    if (port == 0) return {value, {}};
    base::ReplaceAll(out, "${port}", std::to_string(port));
  }
  base::ReplaceAll(out, "${host}", InterfaceIP);
  return {out, {}};
}

base::Result<int> AutoInput::extractPort(const std::string& value) {
  static constexpr std::string_view kPrefix = "udp://";
  if (!value.starts_with(kPrefix)) return {0, {}};
  static const re2::RE2 re(R"(.*:(\d+)(?:/|$))");
  std::string digits;
  if (!re2::RE2::PartialMatch(value.substr(kPrefix.size()), re, &digits)) return {0, {}};
  int port = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The pattern admits digits only, so what fails here is a number too large for an int.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return {0, base::Errorf("strconv.Atoi: parsing {:?}: value out of range", digits)};
  }
  return {port, {}};
}

base::Error AutoInput::CheckVar(const std::string& value) {
  auto [port, err] = extractPort(value);
  // Without a port, err is empty, so such a value passes and reserves nothing.
  if (port == 0 || err) return err;
  if (std::find(UsedPorts.begin(), UsedPorts.end(), port) != UsedPorts.end()) {
    return base::Errorf("port {} is already in use", port);
  }
  UsedPorts.push_back(port);
  return {};
}

void AutoInput::RemovePort(int port) {
  auto it = std::find(UsedPorts.begin(), UsedPorts.end(), port);
  if (it != UsedPorts.end()) UsedPorts.erase(it);
}

// Needs the resolved value: one still holding "${port}" has no digits to read and releases
// nothing.
void AutoInput::UnSetAutoVar(const std::string& value) {
  auto [port, err] = extractPort(value);
  if (port == 0 || err) return;
  RemovePort(port);
}

void AutoInput::PrintUsedPorts() const {
  if (UsedPorts.empty()) return;
  std::string msg = "Used ports: ";
  for (int p : UsedPorts) msg += fmt::format("{} ", p);
  base::log::Info(msg);
}

FFV_JSON_RECORD(AutoInput, ("auto_input", "AutoInput"), (StartedPort, "started_port"),
                (EndedPort, "ended_port"), (InterfaceIP, "interface_ip"))
FFV_JSON_CODEC(AutoInput)

void PortPool::Install(std::shared_ptr<AutoInput> record) {
  base::MutexLock lock(mu_);
  record_ = std::move(record);
}

std::vector<int> PortPool::UsedPorts() const {
  base::MutexLock lock(mu_);
  return record_ ? record_->UsedPorts : std::vector<int>{};
}

std::optional<AutoInput> PortPool::Settings() const {
  base::MutexLock lock(mu_);
  if (!record_) return std::nullopt;
  // The empty braces fill UsedPorts, which sits third in the member order.
  return AutoInput{record_->StartedPort, record_->EndedPort, {}, record_->InterfaceIP};
}

std::shared_ptr<AutoInput> PortPool::SetRange(int started, int ended, const std::string& ip,
                                              std::shared_ptr<AutoInput> fresh) {
  base::MutexLock lock(mu_);
  if (!record_) record_ = fresh ? std::move(fresh) : std::make_shared<AutoInput>();
  record_->StartedPort = started;
  record_->EndedPort = ended;
  record_->InterfaceIP = ip;
  return record_;
}

base::Result<std::string> PortPool::SetAutoVar(const std::string& value) {
  base::MutexLock lock(mu_);
  if (!record_) {
    if (value.find("${port}") != std::string::npos) {
      return {"", base::Wrap("get next port", base::Error::New("autooutput not set"))};
    }
    return {value, {}};
  }
  return record_->SetAutoVar(value);
}

base::Error PortPool::CheckVar(const std::string& value) {
  // Search and reservation happen under one lock, so two threads cannot both claim a port.
  base::MutexLock lock(mu_);
  if (!record_) return {};
  return record_->CheckVar(value);
}

void PortPool::UnSetAutoVar(const std::string& value) {
  base::MutexLock lock(mu_);
  if (record_) record_->UnSetAutoVar(value);
}

void PortPool::PrintUsedPorts() const {
  base::MutexLock lock(mu_);
  if (record_) record_->PrintUsedPorts();
}

}  // namespace ffrule::autoinput
