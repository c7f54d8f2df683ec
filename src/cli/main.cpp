#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cli/cli.h"
#include "errorreport/errorreport.h"
#include "localization/localization.h"
#include "platform/locale.h"

int main(int argc, char** argv) {
  // No try/catch here: an exception nobody catches reaches the crash handler with the stack of
  // its throw still in place, which the report and the printed trace show.
  kv::errorreport::InstallCrashHandler();
  // Names in archives, folders and the terminal may be in any language; the C locale only
  // knows ASCII.
  kv::platform::UseUTF8Text();
  // The catalogue is part of the build: if it does not decode, this build is broken.
  if (auto st = kv::localization::Load(); !st) {
    std::fprintf(stderr, "kestrova: %s\n", st.error().What().c_str());
    return 1;
  }
  kv::cli::Args args(argv + 1, argv + argc);

#ifdef KV_TEST_SWITCHES
  // Tests force a crash of the main task with this variable; builds without tests have no such
  // switch.
  if (const char* forced = std::getenv("KESTROVA_TEST_FORCE_PANIC"); forced && *forced) {
    kv::errorreport::Init(kv::cli::ReportModeWord(args), kv::cli::ReadEnvironment().reports);
    throw std::runtime_error(forced);
  }
#endif
  return kv::cli::Main(args);
}
