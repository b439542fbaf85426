#pragma once

#include "gtk_app.hpp"
#include "updater_restart.hpp"

namespace ombrix::platform {

// The desktop restart: releases the application's name on the session bus, starts the program
// detached (its own session, no inherited descriptors) and quits the application. When the
// program cannot be started the name is requested again.
class GtkUpdaterRestart : public UpdaterRestart {
 public:
  explicit GtkUpdaterRestart(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  Status restart(const std::string& program) override;

 private:
  std::shared_ptr<GtkApp> app_;
};

}  // namespace ombrix::platform
