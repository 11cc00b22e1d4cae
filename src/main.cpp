// ff-velmarr: supervises ffmpeg processes ("streams") over HTTP.
// The first argument decides what runs: a text, the init wizard or the service.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/log.h"
#include "cmd/initializer/initializer.h"
#include "help/help.h"

namespace {

void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  help::InitAbout(argc > 0 ? argv[0] : "");
  std::string_view arg = argc > 1 ? argv[1] : "";

  if (argc < 2 || arg == "help" || arg == "-h" || arg == "-help" || arg == "--help") {
    Print(help::UsageText());
    return 0;
  }
  if (arg == "version" || arg == "-v" || arg == "-version" || arg == "--version") {
    Print(help::VersionText());
    return 0;
  }
  if (arg == "init") {
    // Sets a new host up on the terminal; ends the program itself on a
    // fatal failure.
    cmd::initializer::Start();
    return 0;
  }
  if (arg.starts_with("-")) {
    Print("Unknown argument: " + std::string(arg) + "\n");
    Print("More information: " + help::GetAbout().bin + " help\n");
    return 1;
  }
  // Only argument 2 is looked at for the debug switch.
  bool debug =
      argc > 2 && (std::string_view(argv[2]) == "-d" || std::string_view(argv[2]) == "--debug");
  if (base::Error err = app::start(std::string(arg), debug)) base::log::Println(err.Text());
  return 1;
}
