// C library streams on paths of any name.
#pragma once

#include <cstdio>
#include <string>

namespace kv::platform {

// std::fopen with a UTF-8 path, which the narrow C library call reads in the system's code page
// on Windows. `mode` as std::fopen takes it, "x" (fail if the file exists) included; errno says
// why on failure.
std::FILE* OpenFile(const std::string& path, const char* mode);

}  // namespace kv::platform
