#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kv::platform {
namespace {

TEST(LibraryFunction, OpensTheLibraryOnceAndFindsItsFunctions) {
  using VersionFn = const char* (*)();
  auto first = LibraryFunction("libz.so.1", "zlibVersion");
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(std::strncmp(reinterpret_cast<VersionFn>(*first)(), "1.", 2), 0);
  auto again = LibraryFunction("libz.so.1", "zlibVersion");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

TEST(LibraryFunction, MissingLibraryOrFunctionIsAnErrorNamingIt) {
  struct Case {
    const char* library;
    const char* symbol;
    const char* named;
  } cases[] = {
      {"libkv-no-such-library.so.1", "anything", "libkv-no-such-library.so.1"},
      {"libz.so.1", "kv_no_such_function", "kv_no_such_function"},
      // A library that failed to open is tried again, not remembered as open.
      {"libkv-no-such-library.so.1", "anything", "libkv-no-such-library.so.1"},
  };
  for (const auto& c : cases) {
    auto fn = LibraryFunction(c.library, c.symbol);
    ASSERT_FALSE(fn) << c.symbol;
    EXPECT_NE(fn.error().What().find(c.named), std::string::npos) << fn.error().What();
  }
}

}  // namespace
}  // namespace kv::platform
