// Whether the Microsoft runtimes that some game servers need are present. They are parts of
// Windows; elsewhere the game servers bring what they need, so they always count as present.
#pragma once

#include <string_view>

namespace kv::platform {

// The Visual C++ runtime of an architecture ("x64" or "x86"): registered in either registry
// view, or its vcruntime140.dll found in the system folder of that architecture.
bool VCRuntimeInstalled(std::string_view arch);
// The legacy DirectX end-user runtime: XAudio2_7.dll or d3dx9_43.dll in the system folder.
bool DirectXInstalled();

}  // namespace kv::platform
