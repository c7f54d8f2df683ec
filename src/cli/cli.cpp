#include "cli/cli.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string_view>

#include "errorreport/errorreport.h"
#include "localization/localization.h"
#include "platform/locale.h"

namespace kv::cli {

namespace {

struct UsageLine {
  std::string_view command;
  std::string_view description;
  std::string_view continuation;
};

constexpr UsageLine kUsage[] = {
    {"kestrova", "open the interactive app (TUI)", ""},
    {"kestrova daemon", "run headless: web panel + game servers, no UI", ""},
    {"kestrova service <command>", "manage the background service",
     "(install | uninstall | enable | disable | restart | status)"},
    {"kestrova uninstall [--yes]", "remove Kestrova from this machine",
     "(server files in ~/Kestrova Servers are kept)"},
    {"kestrova update", "update the CLI in place (keeps login and settings)", ""},
    {"kestrova diag test-event", "send a tagged test event to error reporting", ""},
    {"kestrova version", "print the app version", ""},
    {"kestrova help", "show this help", ""},
};

struct Command {
  std::string_view name;
  std::function<int(const Args&, const Environment&)> run;
};

int printVersion(const Args&, const Environment&) {
  std::cout << "kestrova " << kVersion << "\n";
  return 0;
}

int printUsage(const Args&, const Environment&) {
  std::cout << UsageText();
  return 0;
}

int daemonMode(const Args&, const Environment& env) { return RunDaemon(env); }

const Command kCommands[] = {
    {"-h", printUsage},       {"help", printUsage},       {"--help", printUsage},
    {"-v", printVersion},     {"version", printVersion},  {"--version", printVersion},
    {"daemon", daemonMode},   {"service", RunService},    {"uninstall", RunUninstall},
    {"update", RunUpdate},    {"diag", RunDiag},
};

}  // namespace

std::string UsageText() {
  std::string out = fmt::format("Kestrova CLI {}\n\nUsage:\n", kVersion);
  for (const auto& u : kUsage) {
    out += fmt::format("  {:<33}{}\n", u.command, u.description);
    if (!u.continuation.empty()) out += fmt::format("{:35}{}\n", "", u.continuation);
  }
  out +=
      "\nThe background service runs \"kestrova daemon\" at boot/logon, so the web panel and\n"
      "your servers stay available without keeping a terminal open.\n";
  return out;
}

std::string ReportModeWord(const Args& args) {
  if (args.empty()) return "tui";
  const auto& a = args[0];
  if (a == "diag" || a == "daemon" || a == "service" || a == "uninstall") return a;
  return "cli";
}

int Main(const Args& args, const Prepare& prepare) {
  Environment env = ReadEnvironment();
  // Started before the preparation, so that a crash it causes is reported as one of the main task.
  errorreport::Init(ReportModeWord(args), env.reports);
  if (prepare) prepare(args, env);
  int code = -1;
  if (args.empty()) {
    code = RunTUI(env);
  } else {
    Args rest(args.begin() + 1, args.end());
    for (const auto& c : kCommands) {
      if (c.name == args[0]) code = c.run(rest, env);
    }
    if (code < 0) {
      std::cerr << "kestrova: unknown command: " << args[0] << "\n\n";
      std::cout << UsageText();
      return 1;
    }
  }
  if (code == 0) errorreport::Close();
  return code;
}

int RunProgram(int argc, char** argv, const Prepare& prepare) {
  // No try/catch here: an exception nobody catches reaches the crash handler with the stack of
  // its throw still in place, which the report and the printed trace show.
  errorreport::InstallCrashHandler();
  // Names in archives, folders and the terminal may be in any language; the C locale only
  // knows ASCII.
  platform::UseUTF8Text();
  // The catalogue is part of the build: if it does not decode, this build is broken.
  if (auto st = localization::Load(); !st) {
    std::fprintf(stderr, "kestrova: %s\n", st.error().What().c_str());
    return 1;
  }
  return Main(Args(argv + 1, argv + argc), prepare);
}

}  // namespace kv::cli
