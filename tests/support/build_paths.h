// The programs of this build, found at run time from the running program's own place in the
// build folder: no build path is compiled into an object, so clones share their compiler cache.
#pragma once

#include <string>
#include <string_view>

namespace kv::testing {

// A file of this build by its path inside the build folder ("tests/support/fake_game_server"):
// the build folder is the nearest folder above the running program that holds CMakeCache.txt.
std::string BuildPath(std::string_view in_build);

// A file of the source tree this build was made from, by its path inside it ("src/tui"): the
// build's CMakeCache.txt names that tree.
std::string SourcePath(std::string_view in_source);

// The stand-in game server (link kv_test_game_server, which builds it first).
std::string FakeGameServerPath();
// The stand-in cloud and tunnel node of tools/ (a test program using them depends on them).
std::string DevcloudPath();
std::string DevnodePath();

}  // namespace kv::testing
