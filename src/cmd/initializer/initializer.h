// The init wizard: prepares a first installation on the terminal. It asks
// for a service name, a configuration path and a listen port, checks for
// ffmpeg (offering the recommended build), creates the working directory,
// writes a first configuration with fresh secrets, and offers to write,
// enable and start a systemd unit. Prompts go to standard output, its other
// messages to standard error as time-stamped lines. Not thread-safe; runs
// alone, outside the service.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "base/clock.h"
#include "ffmpeg/ffmpeg.h"
#include "systemd/systemd.h"

namespace cmd::initializer {

// The folders the wizard writes below and the terminal it talks on. The
// program always uses the defaults; tests point them at scratch folders.
struct Env {
  std::string config_dir = "/etc/morvo";  // default configuration "<dir>/<name>.conf"
  std::string opt_dir = "/opt";           // working directory "<dir>/<name>"
  systemd::Folders units;
  ffmpeg::Env ffmpeg;  // its terminal is replaced by the one below
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::shared_ptr<base::Clock> clock = base::Clock::System();  // the log lines' time
};

// Runs the wizard and returns the exit status: 0 after its last step, also
// when ffmpeg, the unit or systemctl failed (those are warnings with a hint);
// 1 after the fatal line when the working directory cannot be made or the
// configuration cannot be written. An existing configuration file is kept.
int Run(const Env& env);

// Runs the wizard on the real folders and terminal; returns normally after
// the last step, ends the program with status 1 on a fatal failure.
void Start();

// Logs how to enable and start the unit by hand, the lines stamped on `clock`.
void logManualServiceInstructions(std::FILE* err, const std::string& name,
                                  const base::Clock& clock = *base::Clock::System());

}  // namespace cmd::initializer
