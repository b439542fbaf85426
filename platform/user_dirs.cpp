#include "user_dirs.hpp"

#include <glib.h>

namespace ombrix::platform {

Result<std::string> documents_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (!dir || !*dir) return Error{"no documents folder is configured"};
  return std::string(dir);
}

Result<std::string> home_dir() {
  const char* dir = g_get_home_dir();
  if (!dir || !*dir) return Error{"no home folder"};
  return std::string(dir);
}

}  // namespace ombrix::platform
