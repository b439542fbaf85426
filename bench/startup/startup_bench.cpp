// Start-up: from launch until the main window is mapped, the program against a bare WebKitGTK
// window loading the same page, launched alternately in the same run (each process ended
// before the next starts). Runs on an X display with a session bus; a private test keyring
// stands in for the desktop's. Goal: program <= 1.1 x bare, as the median of the rounds' ratios.

#include "support/private_keyring.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long window_pid(Display* display, Window w) {
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return -1;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
          Success &&
      data != nullptr && items == 1)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// Launches `argv` in a process group of its own and answers the milliseconds until a large
// top-level window of that process is mapped; then ends the group and waits for it.
double launch_until_mapped(Display* display, const std::vector<std::string>& argv) {
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  double ms = -1;
  const auto ceiling = start + std::chrono::seconds(60);
  while (ms < 0 && Clock::now() < ceiling) {
    if (XPending(display) == 0) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error(argv[0] + " ended before its window mapped");
      usleep(200);
      continue;
    }
    XEvent ev;
    XNextEvent(display, &ev);
    if (ev.type != MapNotify) continue;
    const auto mapped = Clock::now();
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, ev.xmap.window, &attrs) || attrs.width < 300 || attrs.height < 300) continue;
    if (window_pid(display, ev.xmap.window) != pid) continue;
    ms = std::chrono::duration<double, std::milli>(mapped - start).count();
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The web processes of the group go with it; give the bus a moment to drop the old name.
  for (int i = 0; i < 200 && kill(-pid, 0) == 0; ++i) usleep(10000);
  if (ms < 0) throw std::runtime_error(argv[0] + " mapped no window");
  return ms;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PROGRAM BARE_WINDOW [URL] [ROUNDS]\n", argv[0]);
    return 2;
  }
  try {
    ombrix::testing::PrivateKeyring keyring;
    const std::string url = argc > 3 ? argv[3] : "https://localhost:47443/dashboard";
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 31;
    if (rounds < 1) throw std::runtime_error("at least one round");
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw std::runtime_error("no X display");
    // A window mapped by a launch may be gone by the time its size is asked (a splash, a dialog
    // or the end of the round's process): Xlib's default handler would end the bench for it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const std::vector<std::string> program = {argv[1]};
    const std::vector<std::string> bare = {argv[2], url};
    // The first launches of each fill the caches of the disk, the keyring and the font and
    // shader caches; they are not counted.
    for (int i = 0; i < 2; ++i) {
      launch_until_mapped(display, program);
      launch_until_mapped(display, bare);
    }
    // Each round launches both, one after the other, the first one taking turns; the ratio of a
    // round compares two launches a second apart, so a load that comes and goes on the machine
    // weighs on both sides of it alike.
    std::vector<double> p, b, ratios;
    for (int i = 0; i < rounds; ++i) {
      double pm, bm;
      if (i % 2 == 0) {
        pm = launch_until_mapped(display, program);
        bm = launch_until_mapped(display, bare);
      } else {
        bm = launch_until_mapped(display, bare);
        pm = launch_until_mapped(display, program);
      }
      p.push_back(pm);
      b.push_back(bm);
      ratios.push_back(pm / bm);
    }
    std::printf("program, launch to main window mapped: %.1f ms (median of %d; quartiles %.1f-%.1f)\n",
                quantile(p, 0.5), rounds, quantile(p, 0.25), quantile(p, 0.75));
    std::printf("bare WebKitGTK window, launch to mapped: %.1f ms (quartiles %.1f-%.1f)\n", quantile(b, 0.5),
                quantile(b, 0.25), quantile(b, 0.75));
    std::printf("ratio program / bare, median of the rounds: %.2f (quartiles %.2f-%.2f; goal: at most 1.10)\n",
                quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75));
    XCloseDisplay(display);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
