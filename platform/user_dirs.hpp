#pragma once

#include "result.hpp"

#include <string>

namespace ombrix::platform {

// The user's documents folder (XDG_DOCUMENTS_DIR); an error when the desktop names none.
Result<std::string> documents_dir();
// The user's home folder; an error when it cannot be found.
Result<std::string> home_dir();

}  // namespace ombrix::platform
