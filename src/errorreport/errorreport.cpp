#include "errorreport/errorreport.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "base/strings.h"
#include "base/version.h"
#include "errorreport/scrub.h"
#include "errorreport/sentry.h"
#include "platform/os_version.h"

namespace kv::errorreport {

namespace {

constexpr auto kDeliveryWait = std::chrono::seconds(5);
constexpr size_t kMaxBreadcrumbs = 50;

struct Global {
  std::mutex mu;  // guards every field
  bool initialized = false;
  Config config;
  std::unique_ptr<SentryClient> client;  // set while reporting is active
};

Global& global() {
  // Lives for the process: a crash may be reported while the program is being torn down.
  static Global* g = new Global;
  return *g;
}

// The client while reporting is active. The client is never destroyed once made, so the
// pointer stays valid after the lock is released.
SentryClient* activeClient() {
  auto& g = global();
  std::lock_guard lk(g.mu);
  return g.client.get();
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct CrashValue {
  std::string type;
  std::string text;
};

CrashValue describe(std::exception_ptr e) {
  if (!e) return {"std::terminate", "terminate called without an active exception"};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return {demangle(typeid(ex).name()), ex.what()};
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    std::string type = t ? demangle(t->name()) : std::string("unknown");
    return {type, "exception of type " + type};
  }
}

[[noreturn]] void crash(const CrashValue& value, const Stack& stack) {
  // A second crash while handling the first (say, inside the report) ends the process at once.
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) std::_Exit(2);

  if (SentryClient* client = activeClient()) {
    ExceptionValue ex{.type = value.type,
                      .value = value.text,
                      .frames = stack.frames,
                      .mechanism = "panic",
                      .handled = false};
    client->CaptureException(
        std::move(ex), {.level = "fatal", .tags = {{"mechanism", "panic"}, {"handled", "false"}}});
    client->Flush(std::chrono::duration_cast<std::chrono::milliseconds>(kDeliveryWait));
  }
  std::cout.flush();
  std::cerr << "panic: " << value.text << "\n\n" << stack.text << std::flush;
  std::fflush(nullptr);
  std::_Exit(2);
}

void onTerminate() {
  // Frames of this handler and of the runtime's terminate path stay out of the trace.
  crash(describe(std::current_exception()), CaptureStack(1));
}

}  // namespace

std::map<std::string, std::string> BuildTags(const std::string& mode) {
  std::string app_kind;
  {
    auto& g = global();
    std::lock_guard lk(g.mu);
    app_kind = g.config.app_kind;
  }
  std::map<std::string, std::string> tags = {{"app", "kestrova-cli"},
                                             {"platform", "desktop"},
                                             {"arch", "amd64"},
                                             {"os", "windows"},
                                             {"runtime", "g++ " __VERSION__},
                                             {"app_kind", app_kind},
                                             {"os_version", platform::OperatingSystemVersion()}};
  if (!mode.empty()) tags["mode"] = mode;
  return tags;
}

void Init(const std::string& mode, const Config& config) {
  auto& g = global();
  {
    std::lock_guard lk(g.mu);
    if (g.initialized) return;
    g.initialized = true;
    g.config = config;
  }
  if (!config.enabled) return;

  ClientOptions opts{
      .dsn = config.dsn,
      .environment = config.environment,
      .release = config.release,
      .server_name = config.server_name,
      .sample_rate = config.sample_rate,
      .traces_sample_rate = config.traces_sample_rate,
      .attach_stacktrace = true,
      .max_breadcrumbs = kMaxBreadcrumbs,
      // The PC's host name is never sent unless the settings name a server.
      .before_send = [server = config.server_name](Event& e) { BeforeSend(e, server); },
      .before_breadcrumb = BeforeBreadcrumb};
  auto client = SentryClient::Start(std::move(opts));
  if (!client) {
    std::cerr << "kestrova: error reporting disabled: " << client.error().What() << "\n";
    return;
  }
  for (const auto& [k, v] : BuildTags(mode)) (*client)->SetTag(k, v);
  std::lock_guard lk(g.mu);
  g.client = std::move(*client);
}

bool IsActive() { return activeClient() != nullptr; }

Config Current() {
  auto& g = global();
  std::lock_guard lk(g.mu);
  if (g.initialized) return g.config;
  Config zero;
  zero.sample_rate = 0;
  zero.traces_sample_rate = 0;
  return zero;
}

void SetDeviceID(const std::string& id) {
  if (id.empty()) return;
  if (auto* c = activeClient()) c->SetTag("device_id", id);
}

void SetUser(const std::string& email) {
  if (auto* c = activeClient()) c->SetUser(email);
}

void AddBreadcrumb(const std::string& category, const std::string& message,
                   const std::map<std::string, base::Json>& data) {
  if (auto* c = activeClient()) {
    Breadcrumb b;
    b.category = category;
    b.message = message;
    b.data = data;
    c->AddBreadcrumb(std::move(b));
  }
}

bool SendTestEvent(const std::string& mode) {
  SentryClient* client = activeClient();
  if (!client) return false;
  auto tags = BuildTags(mode);
  std::string message = "GlitchTip test event — " + tags["platform"] + "/" + tags["os"];
  tags["test_event"] = "true";
  if (client->CaptureMessage(message, {.level = "info", .tags = std::move(tags)}).empty()) {
    return false;
  }
  return client->Flush(std::chrono::duration_cast<std::chrono::milliseconds>(kDeliveryWait));
}

bool Close() {
  SentryClient* client = activeClient();
  if (!client) return true;
  return client->Flush(std::chrono::duration_cast<std::chrono::milliseconds>(kDeliveryWait));
}

void InstallCrashHandler() { std::set_terminate(onTerminate); }

void Recover() {
  auto e = std::current_exception();
  if (!e) return;
  crash(describe(e), CaptureStack(0));
}

}  // namespace kv::errorreport
