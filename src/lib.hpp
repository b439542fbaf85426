#pragma once

#include "app_context.hpp"

#include <functional>

namespace ombrix {

// Starts the program: builds the application context, then runs the event loop on the main
// thread until the user quits. Never returns.
[[noreturn]] void run(int argc, char** argv);

// Runs `builder` once on a start-up thread with an 8 MiB stack and waits for it. When the builder
// fails, one line goes to standard error and the process ends with status 101; when the thread
// cannot be created the program stops with "unable to create thread with 8MiB stack".
config::AppContext build_context_on_startup_thread(
    config::EmbeddedPages pages,
    const std::function<config::AppContext(config::EmbeddedPages)>& builder = config::build_context);

inline constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;

}  // namespace ombrix
