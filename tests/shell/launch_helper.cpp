// Starts like the program does, with the application id and arguments it is given, so that a
// test can make a second launch of its own instance: ombrix_launch_helper <app id> <args...>.
#include "gtk_app.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ombrix_launch_helper <app id> [args...]\n");
    return 2;
  }
  ombrix::platform::GtkApp::Options options;
  options.app_id = argv[1];
  options.app_name = "OmbrixPA";
  options.args.push_back(argv[0]);
  for (int i = 2; i < argc; ++i) options.args.push_back(argv[i]);
  auto app = ombrix::platform::GtkApp::create(options);
  // The first instance runs; this one only hands its arguments over.
  const int status = app->run({.setup = [&] { app->quit(3); }});
  return app->is_primary() ? 4 : status;
}
