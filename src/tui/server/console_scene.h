// The full-screen console of one server: its live output over the whole terminal, command
// entry, the power keys, and the way back to the server screen. The lines come from the server's
// process: a subscription wakes the scene through a 256-line hand-off that never blocks the
// server, and every wake-up reads the process's whole tail again in the background. Called on
// the event loop only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "tui/app.h"
#include "tui/server/line_feed.h"
#include "tui/styles.h"
#include "tui/widgets/text_input.h"
#include "tui/widgets/viewport.h"

namespace kv::tui {

// The lines the console reads at every wake-up (the process keeps fewer).
inline constexpr int kConsoleTailLines = 2000;

// What a read of the server's process found: its console's end, oldest first, and whether it
// runs.
struct ConsoleRead {
  std::vector<std::string> lines;
  bool running = false;
};
// Something arrived on the console (the line itself is not used: the read carries the tail).
struct ConsoleLineMsg {
  const void* owner = nullptr;
  ConsoleRead read;
};
// The wait for lines has ended: the console was left, or the program ends.
struct ConsoleClosedMsg {
  const void* owner = nullptr;
};
// A read made after a command or a power action, or when the console opened.
struct ConsoleSyncMsg {
  const void* owner = nullptr;
  ConsoleRead read;
};
// A typed command has been handed to the server, or could not be.
struct ConsoleSentMsg {
  const void* owner = nullptr;
  std::optional<Error> err;
};

class ConsoleScene : public Scene {
 public:
  // `user` is shown in the frame's header.
  ConsoleScene(std::shared_ptr<const Services> svc, Styles styles, int width, int height,
               api::Server server, std::optional<api::User> user = {});
  ~ConsoleScene() override;

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  const std::vector<std::string>& Lines() const { return lines_; }
  const Viewport& Port() const { return vp_; }
  const TextInput& Input() const { return input_; }
  bool InputMode() const { return input_mode_; }
  bool Running() const { return running_; }
  const std::string& Status() const { return status_; }
  bool StatusErr() const { return status_err_; }
  bool Stopped() const { return stopped_; }
  const std::shared_ptr<LineFeed>& Feed() const { return feed_; }

 private:
  Cmd onKey(const KeyMsg& k, const Msg& msg);
  Cmd inputKey(const KeyMsg& k, const Msg& msg);
  Cmd localPower(const std::string& action);
  Cmd syncFromProcess();
  Cmd waitLine();
  void apply(const ConsoleRead& read);
  void refreshViewport();
  void resize(int width, int height);
  Cmd leave();
  void stopLineSub();

  std::shared_ptr<const Services> svc_;
  Styles styles_;
  api::Server server_;
  std::optional<api::User> user_;
  int width_ = 0;
  int height_ = 0;
  Viewport vp_;
  TextInput input_;
  std::vector<std::string> lines_;
  std::shared_ptr<LineFeed> feed_;
  std::string status_;
  bool status_err_ = false;
  bool stopped_ = false;
  bool input_mode_ = false;
  bool running_ = false;
};

std::shared_ptr<ConsoleScene> newConsoleScene(std::shared_ptr<const Services> svc,
                                              const Styles& styles, int width, int height,
                                              const api::Server& server,
                                              const std::optional<api::User>& user = {});

}  // namespace kv::tui
