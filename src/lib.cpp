#include "lib.hpp"

#include "child_process.hpp"
#include "consent_window.hpp"
#include "deeplink.hpp"
#include "gtk_app.hpp"
#include "gtk_updater_restart.hpp"
#include "install_layout.hpp"
#include "log.hpp"
#include "navigation.hpp"
#include "netlib.hpp"
#include "ombrix/build_settings.hpp"
#include "pushclient.hpp"
#include "quit.hpp"
#include "relay_computeruse.hpp"
#include "relay_zalo.hpp"
#include "relay.hpp"
#include "relay_run.hpp"
#include "secret_keychain.hpp"
#include "selfupdate.hpp"
#include "settings.hpp"
#include "tls.hpp"
#include "tray.hpp"
#include "updater.hpp"
#include "window.hpp"
#include "workspace.hpp"
#include "zalo_login.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <optional>

namespace ombrix {

// Outside the unnamed namespace: ContextBuild::Job holds one.
struct StartupJob {
  config::EmbeddedPages pages;
  std::function<config::AppContext(config::EmbeddedPages)> builder;
  std::optional<config::AppContext> result;
  std::function<void()> on_built;
};

namespace {

void* startup_thread_main(void* arg) {
  auto* job = static_cast<StartupJob*>(arg);
  try {
    job->result.emplace(job->builder(std::move(job->pages)));
  } catch (const std::bad_alloc&) {
    // Out of memory is not a failed build: the process ends at once, without the exit status
    // of a failed context. The line is written without allocating.
    static constexpr char kLine[] = "startup: memory allocation failed while creating the application context\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    std::abort();
  } catch (const std::exception& e) {
    log("startup", "thread 'create context' panicked: {}", e.what());
  } catch (...) {
    log("startup", "thread 'create context' panicked: unknown error");
  }
  if (job->on_built) {
    try {
      job->on_built();
    } catch (const std::exception& e) {
      log("startup", "after the context: {}", e.what());
    }
  }
  return nullptr;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kConsentLabel = "consent";
constexpr std::string_view kZaloLabel = "zalo-login";

// A command whose module is not part of this build yet: it still refuses other windows first.
NativeCommand not_built(std::string name, std::string label) {
  return [name, label](const CallingWindow& w, const std::vector<std::string>&) -> Result<nlohmann::json> {
    if (w.label != label) return Error{"forbidden"};
    return Error{"command " + name + " is not available in this build"};
  };
}

using Args = std::vector<std::string>;

Result<nlohmann::json> no_value(const Status& s) {
  if (!s) return Error{s.error()};
  return nlohmann::json(nullptr);
}

template <typename T>
Result<nlohmann::json> as_json(Result<T> r) {
  if (!r) return Error{r.error()};
  return nlohmann::json(std::move(r.value()));
}

std::vector<CommandRow> make_table() {
  std::vector<CommandRow> rows = {
      {"consent_payload", {"token"}, std::string(kConsentLabel),
       [](const CallingWindow& w, const std::vector<std::string>& args) -> Result<nlohmann::json> {
         auto payload = consent_window::consent_payload(w.label, args[0]);
         if (!payload) return Error{payload.error()};
         return nlohmann::json::parse(payload->dump());
       }},
      {"consent_respond", {"token", "decision"}, std::string(kConsentLabel),
       [](const CallingWindow& w, const std::vector<std::string>& args) -> Result<nlohmann::json> {
         if (Status s = consent_window::consent_respond(w.label, args[0], args[1]); !s) return Error{s.error()};
         return nlohmann::json(nullptr);
       }},
      {"zalo_get_qr", {}, std::string(kZaloLabel),
       [](const CallingWindow& w, const Args&) { return zalo_login::zalo_get_qr(w.label); }},
      {"zalo_reconnect", {}, std::string(kZaloLabel),
       [](const CallingWindow& w, const Args&) { return no_value(zalo_login::zalo_reconnect(w.app, w.label)); }},
      {"zalo_is_enabled", {}, std::string(kZaloLabel), {},
       [](const CallingWindow& w, const Args&, platform::LaterAnswer answer) {
         zalo_login::zalo_is_enabled(w.label, std::move(answer));
       }},
      {"zalo_open_terms", {}, std::string(kZaloLabel),
       [](const CallingWindow& w, const Args&) { return no_value(zalo_login::zalo_open_terms(w.app, w.label)); }},
      {"zalo_watch_state", {}, std::string(kZaloLabel),
       [](const CallingWindow& w, const Args&) { return as_json(zalo_login::zalo_watch_state(w.label)); }},
      {"zalo_watch_stats", {}, std::string(kZaloLabel),
       [](const CallingWindow& w, const Args&) { return zalo_login::zalo_watch_stats(w.label); }},
      {"zalo_close_login", {}, std::string(kZaloLabel),
       [](const CallingWindow& w, const Args&) { return no_value(zalo_login::zalo_close_login(w.app, w.label)); }},
      {"zalo_watch_detail", {}, std::string(kZaloLabel),
       [](const CallingWindow& w, const Args&) { return as_json(zalo_login::zalo_watch_detail(w.label)); }},
      {"zalo_resync_history", {}, std::string(kZaloLabel),
       [](const CallingWindow& w, const Args&) { return no_value(zalo_login::zalo_resync_history(w.app, w.label)); }},
      {"zalo_enable_and_start", {}, std::string(kZaloLabel), {},
       [](const CallingWindow& w, const Args&, platform::LaterAnswer answer) {
         zalo_login::zalo_enable_and_start(w.app, w.label, std::move(answer));
       }},
  };
  for (CommandRow& row : rows)
    if (!row.run && !row.run_later) row.run = not_built(row.name, row.window);
  return rows;
}

platform::SchemeResponse page_response(std::string_view body) {
  platform::SchemeResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", std::string(kHtml)}};
  r.body = std::string(body);
  return r;
}

}  // namespace

struct ContextBuild::Job {
  StartupJob work;
  pthread_t thread;
};

ContextBuild::ContextBuild(config::EmbeddedPages pages, std::function<config::AppContext(config::EmbeddedPages)> builder)
    : job_(std::make_unique<Job>(Job{StartupJob{std::move(pages), std::move(builder), std::nullopt, {}}, {}})) {}

void ContextBuild::start(std::function<void()> on_built) {
  if (started_) return;
  started_ = true;
  job_->work.on_built = std::move(on_built);
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kStartupStackSize) == 0 &&
                 pthread_create(&job_->thread, &attr, startup_thread_main, &job_->work) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(job_->thread, "create context");
}

ContextBuild::~ContextBuild() {
  if (started_ && !joined_) pthread_join(job_->thread, nullptr);
}

config::AppContext& ContextBuild::context() {
  start();
  if (!joined_) {
    pthread_join(job_->thread, nullptr);
    joined_ = true;
  }
  if (!job_->work.result) {
    log_line("startup", "the generated application context panicked during creation");
    ::_exit(101);
  }
  return *job_->work.result;
}

config::AppContext build_context_on_startup_thread(
    config::EmbeddedPages pages, const std::function<config::AppContext(config::EmbeddedPages)>& builder) {
  ContextBuild build(std::move(pages), builder);
  return std::move(build.context());
}

// ---- native commands ---------------------------------------------------------------------

const std::vector<CommandRow>& command_table() {
  static const auto* table = new std::vector<CommandRow>(make_table());
  return *table;
}

bool handle_command(const platform::AppHandle& app, const platform::Invocation& call, platform::Responder& responder) {
  const auto& table = command_table();
  auto row = std::find_if(table.begin(), table.end(), [&](const CommandRow& r) { return r.name == call.command; });
  if (row == table.end()) return false;
  if (call.window_label.empty()) {
    responder.reject("command " + call.command + " was not invoked from a window");
    return true;
  }
  std::vector<std::string> values;
  for (const std::string& key : row->args) {
    auto it = call.args.find(key);
    if (it == call.args.end()) {
      responder.reject("command " + call.command + " missing required key " + key);
      return true;
    }
    if (!it->is_string()) {
      responder.reject("invalid args `" + key + "` for command `" + call.command + "`: invalid type: " +
                       it->type_name() + ", expected a string");
      return true;
    }
    values.push_back(it->get<std::string>());
  }
  if (row->run_later) {
    row->run_later(CallingWindow{app, call.window_label}, values, responder.later());
    return true;
  }
  Result<nlohmann::json> out = row->run(CallingWindow{app, call.window_label}, values);
  if (out)
    responder.resolve(std::move(out.value()));
  else
    responder.reject(out.error());
  return true;
}

platform::AccessGate make_access_gate(const config::AccessAuthority& authority) {
  config::CommandCatalog catalog;
  catalog.modules["event"] = {"listen", "unlisten"};
  for (const CommandRow& row : command_table()) catalog.app_commands.push_back(row.name);
  return [&authority, catalog](std::string_view key, std::string_view label, std::string_view url) -> Status {
    auto admitted = authority.authorize(key, label, url, catalog);
    if (!admitted) return Error{admitted.error()};
    return {};
  };
}

// ---- page schemes ------------------------------------------------------------------------

platform::SchemeResponse serve_consent_page(const platform::SchemeRequest&) {
  return page_response(config::consent_page_plain());
}

platform::SchemeResponse serve_zalo_page(const platform::SchemeRequest&) {
  return page_response(config::zalo_login_page_plain());
}

platform::SchemeResponse serve_local_page(const config::EmbeddedPages& pages, const platform::SchemeRequest& request) {
  auto served = pages.serve_local(request.url);
  if (!served) {
    platform::SchemeResponse r;
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "not found";
    return r;
  }
  return page_response(served->body);
}

// ---- start-up and lifecycle ----------------------------------------------------------------

bool started_at_login(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kAutostartArg) != args.end();
}

void init_autostart(platform::App& app) {
  if (pushclient::keyring_get("autostart_initialized")) return;
  Result<bool> on = app.autostart_enabled();
  if (!on) {
    log("autostart", "is_enabled check failed: {}", on.error());
    return;
  }
  if (!*on) {
    if (Status s = app.enable_autostart(); !s) {
      log("autostart", "enable failed: {}", s.error());
      return;
    }
  }
  pushclient::keyring_set("autostart_initialized", "1");
}

std::string main_user_agent(const SemVer& version) {
  return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.4.1 Safari/605.1.15 OmbrixPA-Desktop/" +
         version.to_string();
}

platform::WindowOptions main_window_options(const std::string& dashboard_url, const std::string& user_agent) {
  platform::WindowOptions o;
  o.label = std::string(window::kMainLabel);
  o.url = dashboard_url;
  o.title = "OmbrixPA";
  o.width = 1100;
  o.height = 760;
  o.min_size = {380, 600};
  o.visible = false;
  o.user_agent = user_agent;
  o.restore_state = true;
  o.menu_bar = true;
  return o;
}

bool handle_window_event(platform::App& app, std::string_view label, platform::WindowEvent event) {
  if (label != window::kMainLabel || event != platform::WindowEvent::CloseRequested) return false;
  if (Status s = app.hide_window(label); !s) log("window", "hide failed: {}", s.error());
  if (Status s = app.save_window_state(label); !s) log("window", "persist state failed: {}", s.error());
  return true;
}

void handle_second_launch(const platform::AppHandle& app, const std::vector<std::string>& args,
                          const DeepLinkOpener& open_link) {
  for (const std::string& arg : args) {
    if (arg.rfind("ombrix://", 0) == 0) {
      open_link(app, arg);
      return;
    }
  }
  window::show_main(app);
}

void install_shell(const platform::AppHandle& app, const config::AppContext& context) {
  install_shell(app, [&context]() -> const config::AppContext& { return context; });
}

void install_shell(const platform::AppHandle& app, std::function<const config::AppContext&()> context) {
  app->register_scheme(config::kConsentScheme, serve_consent_page);
  app->register_scheme(config::kZaloScheme, serve_zalo_page);
  app->register_scheme(config::kLocalScheme, [context](const platform::SchemeRequest& r) {
    return serve_local_page(context().pages, r);
  });
  // Made on the first command a page invokes (main thread only).
  auto gate = std::make_shared<platform::AccessGate>();
  app->set_access_gate([context, gate](std::string_view key, std::string_view label, std::string_view url) {
    if (!*gate) *gate = make_access_gate(context().authority);
    return (*gate)(key, label, url);
  });
  std::weak_ptr<platform::App> weak = app;
  app->set_command_handler([weak](const platform::Invocation& call, platform::Responder& responder) {
    auto strong = weak.lock();
    return strong && handle_command(strong, call, responder);
  });
  platform::App* raw = app.get();
  app->set_app_window_event_handler(
      [raw](std::string_view label, platform::WindowEvent event) { return handle_window_event(*raw, label, event); });
}

void show_broken_install(const platform::AppHandle& app) {
  platform::MessageDialog dialog;
  dialog.title = "OmbrixPA";
  dialog.text = std::string(kBrokenInstallText);
  dialog.level = platform::DialogLevel::Warning;
  std::weak_ptr<platform::App> weak = app;
  app->message_dialog(std::move(dialog), [weak](platform::DialogAnswer) {
    if (auto strong = weak.lock()) strong->quit(kBrokenInstallStatus);
  });
}

// What start-up does once the main window is on its way: nothing here is needed to show it, and
// each step (keyring reads over D-Bus, the status item, the threads) would hold back its map.
void setup_after_window(const platform::AppHandle& app, const config::AppContext& context) {
  init_autostart(*app);
  deeplink::setup(app);
  workspace::ensure_default(*app);
  // The status item is an optional part of the desktop: without it the window and the relay run on.
  if (Status s = tray::setup(app, context); !s) log("tray", "running without the status item: {}", s.error());
  if (Status s = tray::setup_app_menu(app, context); !s) fatal("Failed to setup app: " + s.error());
  relay_zalo::set_status_listener(tray::set_zalo_status);
  zalo_login::set_label_listener(tray::update_zalo_label);
  updater::spawn_periodic_checks(app);
  pushclient::set_watch_state_reporter(relay_zalo::reported_watch_state);
  pushclient::spawn(app);
  relay::spawn(app);
  zalo_login::resume_at_start(app);
}

void open_main_window(const platform::AppHandle& app, std::function<bool(bool)> then) {
  const bool at_login = started_at_login(app->args());
  const std::string user_agent = main_user_agent(config::package_descriptor().version);
  // The origin is https://host[:port] (checked when the build is configured), so the address is
  // loaded as written: the URL parser's library is not opened before the window maps.
  platform::WindowOptions main = main_window_options(settings::service().origin + "/dashboard", user_agent);
  main.hooks = navigation::main_window_hooks(app);
  main.navigation_guard = navigation::service_origin();
  // The window loads the service only once its guard runs; a guard whose file is there but did not
  // load is an incomplete installation too.
  // The window belongs to the application: neither its guard's answer nor what runs after it
  // may own the application (a weak handle, like the window's hooks).
  std::weak_ptr<platform::App> weak = app;
  main.on_guard = [weak, then](bool running) {
    if (!running) {
      if (auto strong = weak.lock()) show_broken_install(strong);
    }
    return then(running);
  };
  if (Status s = app->create_window(std::move(main)); !s) {
    log("window", "build main failed: {}", s.error());
    // Not a passing trouble: every start would end the same way, silently. Say so, then end.
    const bool broken = s.error() == platform::kMissingWebExtension;
    if (broken) show_broken_install(app);
    // Without a main window for another reason the rest still starts.
    app->post([then, broken] { (void)then(!broken); });
    return;
  }
  if (!at_login) {
    if (Status shown = app->show_window(window::kMainLabel); !shown) log("window", "show failed: {}", shown.error());
    if (Status focused = app->focus_window(window::kMainLabel); !focused)
      log("window", "focus failed: {}", focused.error());
  }
}

void setup(const platform::AppHandle& app, const config::AppContext& context, std::function<void()> after) {
  // The context outlives the application's run.
  std::weak_ptr<platform::App> weak = app;
  open_main_window(app, [weak, context = &context, after](bool running) {
    if (auto strong = weak.lock(); running && strong) setup_after_window(strong, *context);
    if (after) after();
    return running;
  });
}

bool end_for_quit(std::chrono::milliseconds ceiling) {
  // Nothing new starts; what runs ends with its children, and what it owes is still reported.
  quit::gate().close();
  // Every card open or still to come answers deny, so each directive reports before the end.
  consent_window::deny_all();
  relay_run::end_for_quit();
  relay_computeruse::end_for_quit();
  (void)relay_zalo::end_for_quit(std::chrono::seconds(3));
  const bool idle = quit::gate().wait_idle(ceiling, kQuitQuiet);
  quit::gate().finish();
  if (!idle) log("app", "quitting while {} piece(s) of work still run", quit::gate().busy());
  relay_run::kill_running();
  return idle;
}

namespace {

// A second launch and the desktop's re-activation, the same for every launch.
platform::GtkApp::Launch later_launches(const platform::AppHandle& app) {
  platform::GtkApp::Launch launch;
  launch.second_launch = [app](std::vector<std::string> args, std::string) {
    handle_second_launch(app, args, deeplink::open_in_app);
  };
  launch.reopen = [app] { window::show_main(app); };
  return launch;
}

}  // namespace

platform::GtkApp::Launch shell_launch(const platform::AppHandle& app, const config::AppContext& context,
                                      std::function<void()> after_setup) {
  platform::GtkApp::Launch launch = later_launches(app);
  launch.setup = [app, &context, after_setup] { setup(app, context, after_setup); };
  return launch;
}

platform::GtkApp::Launch program_launch(const platform::AppHandle& app, ContextBuild& build,
                                        Result<std::string> executable) {
  ContextBuild* b = &build;
  // Kept by the main window's guard answer: a weak handle, the window being the application's.
  std::weak_ptr<platform::App> weak = app;
  std::function<void()> finish = [weak, b, executable] {
    auto app = weak.lock();
    if (!app) return;
    const config::AppContext& built = b->context();
    // A quit that began while the context was in the making: nothing of setup starts any more.
    if (quit::gate().closing()) return;
    const nlohmann::json* update_section = built.config.plugin("updater");
    updater::set_builder(selfupdate::builder_for(update_section ? *update_section : nlohmann::json(),
                                                 built.package.version, executable));
    setup_after_window(app, built);
  };
  platform::GtkApp::Launch launch = later_launches(app);
  launch.setup = [app, b, finish] {
    install_shell(app, [b]() -> const config::AppContext& { return b->context(); });
    // Once the guard runs, which is after the window went to the display: the network library
    // opens then (the loader's lock would hold back the toolkit's own loading before the map).
    std::weak_ptr<platform::App> window_owner = app;
    open_main_window(app, [window_owner, b, finish](bool running) {
      auto app = window_owner.lock();
      if (!running || !app) return false;
      // Before the dashboard loads: an install without it requests nothing from the service.
      if (Status net = netlib::open(); !net) {
        log("app", "{}", net.error());
        show_broken_install(app);
        return false;
      }
      // A page that needed the context already built it here.
      if (b->started())
        finish();
      else
        b->start([app, finish] { app->post(finish); });
      return true;
    });
  };
  return launch;
}

void run(int argc, char** argv) {
  // Writing to a child that has ended must fail with an error, not end the program.
  child_process::ignore_broken_pipe();
  // Built once the main window is on its way (program_launch): the context's first URL opens the
  // HTTP library (its URL parser). TLS is set up first, before the program's own use opens the
  // library.
  ContextBuild context_build(config::EmbeddedPages::builtin(), [](config::EmbeddedPages pages) {
    tls::ensure_crypto_provider();
    return config::build_context(std::move(pages));
  });
  platform::set_keychain(std::make_shared<platform::SecretKeychain>(std::string(build::app_id)));
  std::vector<std::string> args(argv, argv + argc);

  platform::GtkApp::Options options;
  options.app_id = std::string(build::app_id);
  options.app_name = "OmbrixPA";
  options.args = args;
  options.local_schemes = {std::string(config::kLocalScheme), std::string(config::kConsentScheme),
                           std::string(config::kZaloScheme)};
  options.quit_on_signals = true;
  // Lives until the process ends.
  auto* app = new std::shared_ptr<platform::GtkApp>(platform::GtkApp::create(std::move(options)));
  platform::AppHandle handle = *app;
  platform::set_updater_restart(std::make_shared<platform::GtkUpdaterRestart>(*app));
  auto executable = install_layout::running_executable();
  // Another copy's clean-up after an update must not remove the folder this one runs from.
  if (executable) {
    if (Status held = install_layout::hold_running_folder(*executable); !held)
      log("updater", "cannot hold the program's folder: {}", held.error());
  }
  // A shell command still running must not outlive the program, however it ends.
  std::atexit([] { relay_run::kill_running(); });
  platform::GtkApp::Launch launch = program_launch(handle, context_build, executable);
  launch.quitting = [] { (void)end_for_quit(kQuitCeiling); };
  const int status = (*app)->run(std::move(launch));
  relay_run::kill_running();
  // A build still running ends before the process does (with its own end when it failed); a
  // hand-off never started one.
  if (context_build.started()) (void)context_build.context();
  // Neither the first instance nor a hand-off: the application could not be built.
  if (status != 0 && !(*app)->is_primary()) fatal("error while building OmbrixPA desktop");
  std::exit(status);
}

}  // namespace ombrix
