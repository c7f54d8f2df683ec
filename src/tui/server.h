// One server of this PC: its run state, start and stop, and the end of its console.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "tui/app.h"
#include "tui/detail/job.h"

namespace kv::tui {

// A power action ("start", "stop", "restart", "kill") of a server has finished; it reaches
// whichever scene is current by then.
struct LocalActionResultMsg {
  std::int64_t server_id = 0;
  std::string action;
  std::optional<Error> err;

  // The status line it gives: "{action} complete." or "{action} failed: {why}" (an error).
  std::pair<std::string, bool> StatusLine(const Services& svc) const;
};

struct ServerTickMsg {
  const void* owner = nullptr;
};
// What a tick read of the server on this PC: whether it runs, and the end of its console.
struct ServerStateMsg {
  const void* owner = nullptr;
  bool running = false;
  std::vector<std::string> tail;
};

class ServerScene : public Scene {
 public:
  ServerScene(std::shared_ptr<const Services> svc, Styles styles, int width, int height,
              api::Server server);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  const std::string& Status() const { return status_; }
  bool StatusErr() const { return status_err_; }
  bool Busy() const { return busy_; }

 private:
  Cmd power(const std::string& action);
  Cmd tick() const;
  Cmd readState();
  int consoleRoom() const;

  std::shared_ptr<const Services> svc_;
  Styles styles_;
  int width_;
  int height_;
  api::Server server_;
  std::string status_;
  bool status_err_ = false;
  bool busy_ = false;
  bool stopped_ = false;
  // The state as the last read found it; the read runs off the loop, one at a time.
  bool running_ = false;
  std::vector<std::string> tail_;
  SceneJob::Count state_job_ = SceneJob::NewCount();
};

// The screen of a server of this PC; the server is registered with the Manager.
std::shared_ptr<ServerScene> newServerScene(std::shared_ptr<const Services> svc, Styles styles,
                                            int width, int height, api::Server server);

}  // namespace kv::tui
