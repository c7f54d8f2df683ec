# Precompiled headers: the standard library, JSON and fmt for every target, GoogleTest as well
# for the tests. Each set is compiled once, by kv_pch_src and kv_pch_tests, and the targets
# reuse it; GCC falls back to the headers themselves for a target whose flags differ.

# Not for optimised builds: GCC 12 then reports the optimiser's false alarms from inside the
# standard headers (say -Warray-bounds in std::string's inlined copies) when they come from a
# precompiled header, which it leaves out when they are included.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(kv_pch_default ON)
else()
  set(kv_pch_default OFF)
endif()
option(KV_PCH "Precompile the standard library, JSON, fmt and GoogleTest headers" ${kv_pch_default})

set(KV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# kv_pch_setup(): the two providers, with the usage requirements of what they precompile.
function(kv_pch_setup)
  if(NOT KV_PCH)
    return()
  endif()
  set(stub ${PROJECT_BINARY_DIR}/kv_pch_stub.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// Only the precompiled header is compiled here.\n")
  add_library(kv_pch_src OBJECT ${stub})
  target_link_libraries(kv_pch_src PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(kv_pch_src PRIVATE ${KV_PCH_HEADERS})
  kv_warnings(kv_pch_src)
  if(KV_BUILD_TESTS)
    find_package(GTest REQUIRED)
    add_library(kv_pch_tests OBJECT ${stub})
    target_link_libraries(kv_pch_tests PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
                                               GTest::gtest GTest::gmock)
    target_precompile_headers(kv_pch_tests PRIVATE ${KV_PCH_HEADERS} <gtest/gtest.h>
                              <gmock/gmock.h>)
    kv_warnings(kv_pch_tests)
  endif()
endfunction()

# kv_pch_use(target): `target` reuses the tests' set when it links GoogleTest, else the
# sources' set; only targets that link kv_base (and so define what fmt's headers test) take one.
function(kv_pch_use target)
  if(NOT KV_PCH OR target MATCHES "^kv_pch_")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(NOT libs)
    return()
  endif()
  # A target whose flags differ from the provider's (say -pthread) compiles without it.
  target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
  if(NOT target STREQUAL "kv_base" AND NOT libs MATCHES "kv_")
    return()
  endif()
  if("GTest::gtest" IN_LIST libs OR "GTest::gtest_main" IN_LIST libs)
    if(TARGET kv_pch_tests)
      target_precompile_headers(${target} REUSE_FROM kv_pch_tests)
    endif()
  else()
    target_precompile_headers(${target} REUSE_FROM kv_pch_src)
  endif()
endfunction()
