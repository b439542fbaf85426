#pragma once

#include <string_view>

namespace ombrix::install_layout {

// An installed program lives in a folder of its own (<prefix>/lib/ombrix-desktop/) next to its
// bridge, with <prefix>/bin/ombrix-desktop a link to it. The install step writes the marker
// file into that folder; only a folder holding it, writable by the user, is ever replaced.
inline constexpr std::string_view kMarker = ".ombrix-desktop-install";
inline constexpr std::string_view kProgram = "ombrix-desktop";
inline constexpr std::string_view kBridge = "ombrix-zalo";
inline constexpr std::string_view kDriver = "cua-driver";
// The program's companions beside it: its network library and its run supervisor.
inline constexpr std::string_view kNetLibrary = "libombrix-net.so";
inline constexpr std::string_view kSupervisor = "ombrix-supervise";

}  // namespace ombrix::install_layout
