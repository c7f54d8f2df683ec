// Stand-in for Windows' task tool schtasks.exe (Wine's registers nothing), for the one task
// the tests name. It appends each call's arguments, as the C runtime split its command line,
// to calls.log (one line, the arguments separated by tabs) and keeps the task in task.txt, both
// in the folder that FAKE_SCHTASKS_DIR names. It answers with the documented success lines
// on standard output and "ERROR: ..." on standard error with exit code 1. A file
// "deny-<verb>" (verb in lower case: create, run, end, delete, change, query) in that folder
// makes that verb fail with "ERROR: Access is denied.".
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwctype>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string stateDir() {
  wchar_t buf[4096];
  DWORD n = ::GetEnvironmentVariableW(L"FAKE_SCHTASKS_DIR", buf, 4096);
  if (n == 0 || n >= 4096) return ".";
  return narrow(std::wstring(buf, n));
}

bool exists(const std::string& path) {
  std::ifstream f(path);
  return f.good();
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\r\n", text.c_str());
  return 1;
}

int ok(const std::string& text) {
  std::printf("%s\r\n", text.c_str());
  return 0;
}

// The task: its action and flags as "key=value" lines; empty when there is none.
std::map<std::string, std::string> load(const std::string& file) {
  std::map<std::string, std::string> t;
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) t[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return t;
}

void save(const std::string& file, const std::map<std::string, std::string>& t) {
  std::ofstream f(file, std::ios::trunc);
  for (const auto& [k, v] : t) f << k << "=" << v << "\n";
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(wargv[i]));
  ::LocalFree(wargv);

  const std::string dir = stateDir();
  {
    std::ofstream log(dir + "\\calls.log", std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) log << (i ? "\t" : "") << args[i];
    log << "\n";
  }
  if (args.empty() || args[0].size() < 2 || args[0][0] != '/') {
    return fail("ERROR: Invalid syntax. Type \"SCHTASKS /?\" for usage.");
  }
  const std::string verb = lower(args[0].substr(1));
  std::map<std::string, std::string> opt;  // "/tn" -> "Kestrova"; flags map to ""
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string key = lower(args[i]);
    bool valued = key == "/tn" || key == "/tr" || key == "/sc" || key == "/rl" || key == "/fo";
    if (valued) {
      if (i + 1 >= args.size()) return fail("ERROR: Invalid syntax. Value expected for '" + args[i] + "'.");
      opt[key] = args[++i];
    } else {
      opt[key] = "";
    }
  }
  if (exists(dir + "\\deny-" + verb)) return fail("ERROR: Access is denied.");
  if (!opt.contains("/tn")) return fail("ERROR: Invalid syntax. Mandatory option '/tn' is missing.");
  const std::string name = opt["/tn"];
  const std::string file = dir + "\\task.txt";
  auto task = load(file);
  const bool found = !task.empty() && lower(task["name"]) == lower(name);
  const std::string missing = "ERROR: The system cannot find the file specified.";

  if (verb == "create") {
    if (!opt.contains("/tr") || !opt.contains("/sc")) {
      return fail("ERROR: Invalid syntax. Mandatory option is missing.");
    }
    if (found && !opt.contains("/f")) {
      return fail("ERROR: Cannot create a file when that file already exists.");
    }
    save(file, {{"name", name},
                {"action", opt["/tr"]},
                {"schedule", opt["/sc"]},
                {"level", opt.contains("/rl") ? opt["/rl"] : "LIMITED"},
                {"enabled", "1"},
                {"running", "0"}});
    return ok("SUCCESS: The scheduled task \"" + name + "\" has successfully been created.");
  }
  if (!found) return fail(missing);
  if (verb == "query") {
    std::string status = task["enabled"] != "1"   ? "Disabled"
                         : task["running"] == "1" ? "Running"
                                                  : "Ready";
    std::printf("\r\nFolder: \\\r\n");
    std::printf("HostName:                             KV-TEST\r\n");
    std::printf("TaskName:                             \\%s\r\n", task["name"].c_str());
    std::printf("Next Run Time:                        N/A\r\n");
    std::printf("Status:                               %s\r\n", status.c_str());
    std::printf("Logon Mode:                           Interactive only\r\n");
    if (opt.contains("/v")) {
      std::printf("Task To Run:                          %s\r\n", task["action"].c_str());
    }
    return 0;
  }
  if (verb == "run") {
    if (task["enabled"] != "1") return fail("ERROR: The task has been disabled.");
    task["running"] = "1";
    save(file, task);
    return ok("SUCCESS: Attempted to run the scheduled task \"" + name + "\".");
  }
  if (verb == "end") {
    task["running"] = "0";
    save(file, task);
    return ok("SUCCESS: The scheduled task \"" + name + "\" has been terminated successfully.");
  }
  if (verb == "delete") {
    if (!opt.contains("/f")) return fail("ERROR: Invalid syntax. /F is required without a console.");
    if (!::DeleteFileA(file.c_str())) {
      return fail("ERROR: The task could not be removed (error " +
                  std::to_string(::GetLastError()) + ").");
    }
    return ok("SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.");
  }
  if (verb == "change") {
    if (opt.contains("/enable") == opt.contains("/disable")) {
      return fail("ERROR: Invalid syntax.");
    }
    task["enabled"] = opt.contains("/enable") ? "1" : "0";
    save(file, task);
    return ok("SUCCESS: The parameters of scheduled task \"" + name + "\" have been changed.");
  }
  return fail("ERROR: Invalid argument/option - '" + args[0] + "'.");
}
