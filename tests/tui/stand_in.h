// A stand-in service for the end-to-end runs (the cloud, the tunnel node): a program that prints
// KEY=value lines and then its ready line, running until the test ends or Stop.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/spawn.h"

namespace kv::tui::testing {

class StandIn {
 public:
  StandIn(const std::string& program, std::vector<std::string> args, const std::string& ready) {
    auto child = platform::Spawn({.program = program, .args = std::move(args)},
                                 {.out = true, .err_to_out = true});
    if (!child) {
      ADD_FAILURE() << child.error().What();
      return;
    }
    child_ = std::move(*child);
    out_ = child_->TakeStdout();
    std::string text;
    char buf[1024];
    while (text.find(ready) == std::string::npos) {
      auto n = out_->Read(buf, sizeof buf);
      if (!n || *n == 0) {
        ADD_FAILURE() << program << " did not start: " << text;
        return;
      }
      text.append(buf, *n);
    }
    for (const auto& line : base::Split(text, '\n')) {
      if (auto eq = line.find('='); eq != std::string::npos) {
        vars_[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
  }
  const std::string& Var(const std::string& k) { return vars_[k]; }

  // Ends the program, as when the service cannot be reached.
  void Stop() {
    if (!child_) return;
    child_->KillTree();
    (void)child_->WaitExit();
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::unique_ptr<platform::PipeReader> out_;
  std::map<std::string, std::string> vars_;
};

}  // namespace kv::tui::testing
