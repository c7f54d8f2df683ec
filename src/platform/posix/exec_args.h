// The argument and environment arrays execve takes, built before fork so the child only reads.
#pragma once

#include <string>
#include <vector>

#include "platform/spawn.h"

namespace kv::platform::detail {

class ExecArgs {
 public:
  explicit ExecArgs(const Command& cmd) : strings_{cmd.program} {
    strings_.insert(strings_.end(), cmd.args.begin(), cmd.args.end());
    for (auto& a : strings_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    env_strings_ = ChildEnvironment(cmd);
    for (auto& e : env_strings_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  char* const* Argv() const { return argv_.data(); }
  // ChildEnvironment of the command.
  char* const* Envp() const { return envp_.data(); }

 private:
  std::vector<std::string> strings_, env_strings_;
  std::vector<char*> argv_, envp_;
};

}  // namespace kv::platform::detail
