#pragma once

#include "app.hpp"

#include <string_view>

namespace ombrix::window {

// The label of the main window (the hosted dashboard).
inline constexpr std::string_view kMainLabel = "main";

// Shows, unminimises and focuses the main window when it exists; each failed step is logged and
// the next still runs. Callable from any thread: off the main thread the steps are posted to the
// event loop in order.
void show_main(const platform::AppHandle& app);

}  // namespace ombrix::window
