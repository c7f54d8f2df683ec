// A scriptable stand-in for the system firewall: it records the encoded scripts it is handed
// and answers probes and runs as the test says. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/firewall.h"

namespace kv::testing {

class FakeFirewall : public platform::FirewallProbe {
 public:
  // What a probe prints; nothing: the probe fails (as one that timed out).
  void SetProbeOutput(std::optional<std::string> out) {
    std::lock_guard lk(mu_);
    probe_out_ = std::move(out);
  }
  // The exit code of a run; nothing: the run cannot start.
  void SetRunExit(std::optional<int> code) {
    std::lock_guard lk(mu_);
    run_exit_ = code;
  }
  std::vector<std::string> Probes() const {
    std::lock_guard lk(mu_);
    return probes_;
  }
  std::vector<std::string> Runs() const {
    std::lock_guard lk(mu_);
    return runs_;
  }

  Result<std::string> Probe(const std::string& encoded, std::chrono::milliseconds) override {
    std::lock_guard lk(mu_);
    probes_.push_back(encoded);
    if (!probe_out_) return Fail("probe timed out");
    return *probe_out_;
  }
  Result<int> Run(const std::string& encoded) override {
    std::lock_guard lk(mu_);
    runs_.push_back(encoded);
    if (!run_exit_) return Fail("cannot start powershell.exe");
    return *run_exit_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> probe_out_ = "missing_allow";
  std::optional<int> run_exit_ = 0;
  std::vector<std::string> probes_;
  std::vector<std::string> runs_;
};

}  // namespace kv::testing
