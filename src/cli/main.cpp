#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cli/cli.h"
#include "errorreport/errorreport.h"

int main(int argc, char** argv) {
  // No try/catch here: an exception nobody catches reaches the crash handler with the stack of
  // its throw still in place, which the report and the printed trace show.
  kv::errorreport::InstallCrashHandler();
  kv::cli::Args args(argv + 1, argv + argc);

  // Tests force a crash of the main task with this variable; it is read only when set.
  if (const char* forced = std::getenv("KESTROVA_TEST_FORCE_PANIC"); forced && *forced) {
    kv::errorreport::Init(kv::cli::ReportModeWord(args));
    throw std::runtime_error(forced);
  }
  return kv::cli::Main(args);
}
