#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "bridge.hpp"
#include "qt_services.hpp"
#include "qt_app_impl.hpp"
#include "scene_graph_choice.hpp"
#include "tarn/platform/log.hpp"
#include "tarn/platform/opener.hpp"
#include "web_window.hpp"

namespace tarn::platform::qt {

namespace fs = std::filesystem;

namespace {

// Serves the embedded page files on tarn://app/, decompressed, with their content types.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(const context::AppContext& context, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), context_(context) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != QLatin1String(kAppHost)) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    std::string path = url.path(QUrl::FullyEncoded).toStdString();
    if (path.empty() || path == "/") path = "/index.html";
    auto bytes = context::asset_get(context_, path);
    if (!bytes) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(context::mime_type_for(path).data()), buffer);
  }

 private:
  const context::AppContext& context_;
};

fs::path xdg_dir(const char* variable, const char* fallback_below_home) {
  if (const char* value = std::getenv(variable); value && *value && fs::path(value).is_absolute()) return value;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / fallback_below_home;
}

// The per-user folders named after the application identifier.
fs::path app_data_dir_for(const std::string& identifier) { return xdg_dir("XDG_DATA_HOME", ".local/share") / identifier; }
fs::path app_cache_dir_for(const std::string& identifier) { return xdg_dir("XDG_CACHE_HOME", ".cache") / identifier; }

// How long the web engine is given to write the pages' storage once the program is ending.
constexpr std::chrono::milliseconds kWebEngineShutdown{1000};

// SIGTERM and SIGHUP (a desktop session that ends, a service manager that stops the program) and
// SIGINT (Ctrl+C in the terminal that started it) end the event loop as the tray's "Quit" does,
// so that what the pages stored is kept. The handler only writes a byte to a pipe; the main
// thread reads it.
int g_end_pipe[2] = {-1, -1};

void on_end_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(g_end_pipe[1], &byte, 1);
  errno = saved;
}

void end_on_signals(QObject* context) {
  if (::pipe2(g_end_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_end_pipe[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
    char bytes[16];
    while (::read(g_end_pipe[0], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

// The renderer of the OpenGL that Qt would draw with, or none when it cannot make a context.
static std::optional<std::string> opengl_renderer() {
  QOpenGLContext context;
  if (!context.create()) return std::nullopt;
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::string renderer = text ? text : "";
  context.doneCurrent();
  return renderer;
}

// Without graphics acceleration the web views are drawn through Qt's software scene graph (see
// scene_graph_choice.hpp). Runs after the application exists and before the web engine starts,
// which reads the choice once.
void apply_scene_graph_choice() {
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  if (choose_scene_graph(env, opengl_renderer) == SceneGraph::kSoftware)
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

// ---- QtApp ----

QtApp::QtApp(const AppBuilder& builder, const context::AppContext& context, QWebEngineProfile* profile)
    : context_(context),
      profile_(profile),
      invoke_handler_(builder.invoke_handler_),
      main_thread_(std::this_thread::get_id()),
      tasks_(std::make_unique<TaskPool>(builder.task_workers_)),
      opener_(builder.opener_),
      dialogs_(builder.dialogs_),
      store_(builder.store_),
      main_context_(new QObject()) {}

QtApp::~QtApp() { delete main_context_; }

void QtApp::emit_event(std::string_view event, const Json& payload) {
  QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
  QString json = QString::fromStdString(json_to_string(payload));
  run_on_main_thread([this, name, json] {
    std::vector<std::shared_ptr<QtWindow>> windows;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& [label, window] : windows_) windows.push_back(window);
    }
    for (auto& window : windows) {
      auto* widget = window->widget();
      if (!widget || !widget->page()) continue;
      auto* channel = widget->page()->webChannel();
      if (!channel) continue;
      if (auto* bridge = qobject_cast<Bridge*>(channel->registeredObjects().value(QStringLiteral("tarn"))))
        bridge->deliver_event(name, json);
    }
  });
}

void QtApp::on_page_event(std::string event, PageEventHandler handler) {
  std::lock_guard lock(page_events_mutex_);
  page_event_handlers_[std::move(event)] = std::move(handler);
}

Status QtApp::hear_page_event(std::string_view window_label, std::string_view event, const Json& payload) {
  PageEventHandler handler;
  {
    std::lock_guard lock(page_events_mutex_);
    if (auto it = page_event_handlers_.find(event); it != page_event_handlers_.end()) handler = it->second;
  }
  return handler ? handler(window_label, payload) : ok();
}

std::shared_ptr<Window> QtApp::get_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> QtApp::build_window(const WindowSpec& spec) {
  if (!on_main_thread()) return fail("windows are built on the main thread");
  if (ending_) return fail("the program is ending");
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
  }
  if (!context::capability_covers_window(context_.command_permissions, spec.label))
    return fail("no capability covers the window `" + spec.label + "`");
  auto window = std::make_shared<QtWindow>(*this, spec);
  std::lock_guard lock(windows_mutex_);
  windows_.emplace(spec.label, window);
  return std::shared_ptr<Window>(window);
}

void QtApp::shut_down_web_engine() {
  ending_ = true;
  // The pages first (each view owns its page), then the profile, whose shutdown writes the local
  // storage that the engine otherwise writes only seconds after a change.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<QWebEngineView*>(widget)) delete widget;
  delete profile_;
  profile_ = nullptr;
  // The engine finishes writing on its own threads, answering to the main thread's event loop.
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < kWebEngineShutdown.count())
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
}

void QtApp::forget_window(const std::string& label) {
  std::shared_ptr<QtWindow> gone;
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  gone = std::move(it->second);
  windows_.erase(it);
  // The widget is deleted later by the window's destructor, outside this event handler.
  QTimer::singleShot(0, main_context_, [gone] {});
}

std::optional<PhysicalPoint> QtApp::cursor_position() {
  QPoint p = QCursor::pos();
  double scale = 1.0;
  if (auto* screen = QGuiApplication::screenAt(p)) scale = screen->devicePixelRatio();
  return PhysicalPoint{p.x() * scale, p.y() * scale};
}

namespace {
Monitor to_monitor(const QScreen& screen) {
  const QRect g = screen.geometry();
  const double scale = screen.devicePixelRatio();
  return Monitor{static_cast<std::int32_t>(g.x() * scale), static_cast<std::int32_t>(g.y() * scale),
                 static_cast<std::uint32_t>(g.width() * scale), static_cast<std::uint32_t>(g.height() * scale), scale};
}
}  // namespace

std::optional<Monitor> QtApp::monitor_from_point(PhysicalPoint at) {
  for (QScreen* screen : QGuiApplication::screens()) {
    Monitor m = to_monitor(*screen);
    if (at.x >= m.x && at.y >= m.y && at.x < m.x + static_cast<double>(m.width) &&
        at.y < m.y + static_cast<double>(m.height))
      return m;
  }
  return std::nullopt;
}

std::optional<Monitor> QtApp::primary_monitor() {
  if (auto* screen = QGuiApplication::primaryScreen()) return to_monitor(*screen);
  return std::nullopt;
}

std::optional<NativeWindow> QtApp::foreground_window() { return desktop_foreground_window(); }
bool QtApp::set_foreground_window(NativeWindow window) { return desktop_set_foreground_window(window); }
bool QtApp::is_window(NativeWindow window) { return desktop_is_window(window); }

void QtApp::exit_app(int code) {
  run_on_main_thread([code] { QCoreApplication::exit(code); });
}

void QtApp::run_on_main_thread(std::function<void()> work) {
  QMetaObject::invokeMethod(main_context_, std::move(work), Qt::QueuedConnection);
}

void QtApp::spawn_task(std::function<void()> work) { tasks_->spawn(std::move(work)); }

void QtApp::message_dialog_show(const DialogSpec& spec, std::function<void(bool)> on_answer) {
  if (!dialogs_) return;  // no dialog service: nothing is shown and nothing answers
  run_on_main_thread([spec, on_answer = std::move(on_answer)]() mutable { show_message_dialog(spec, std::move(on_answer)); });
}

Status QtApp::open_url_in_browser(std::string_view url, std::function<void(Status)> on_exit) {
  if (!opener_) return fail("the URL opener is not registered");
  QUrl target(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  if (!target.isValid()) return fail("invalid URL");
  // The desktop's opener, whose exit status tells a browser that could not be started.
  return open_with_system_opener(url, std::move(on_exit));
}

Status QtApp::open_url_checked(std::string_view url) {
  if (!context::opener_allows(context_.command_permissions, url))
    return fail("Not allowed to open url " + std::string(url));
  return open_url_in_browser(url);
}

Status QtApp::build_tray(const TraySpec& spec) { return build_system_tray(spec); }

namespace {
// Stands in when the windowing system offers no hotkeys: every registration fails, so each
// binding is simply not served.
class NoGlobalShortcuts final : public GlobalShortcuts {
 public:
  Status shortcut_register(const Shortcut&) override { return fail("global hotkeys are not available"); }
  Status shortcut_unregister_all() override { return ok(); }
  void set_handler(std::function<void(const Shortcut&, ShortcutState)>) override {}
};
}  // namespace

void QtApp::set_global_shortcuts(std::unique_ptr<GlobalShortcuts> shortcuts) {
  shortcuts_ = shortcuts ? std::move(shortcuts) : std::make_unique<NoGlobalShortcuts>();
}

GlobalShortcuts& QtApp::global_shortcuts() { return *shortcuts_; }

Result<std::shared_ptr<Store>> QtApp::store_open(std::string_view file_name) {
  if (!store_) return fail("the settings store is not registered");
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  std::lock_guard lock(stores_mutex_);
  auto it = stores_.find(file_name);
  if (it == stores_.end())
    it = stores_.emplace(std::string(file_name), JsonFileStore::open(*dir / std::string(file_name))).first;
  return it->second;
}

Result<fs::path> QtApp::app_data_dir() { return app_data_dir_for(context_.identifier); }
Result<fs::path> QtApp::app_cache_dir() { return app_cache_dir_for(context_.identifier); }

bool QtApp::handle_command(CommandCall& call) { return invoke_handler_ && invoke_handler_(call); }

// ---- AppBuilder ----

AppBuilder& AppBuilder::single_instance(std::function<void(AppHandle)> on_second_instance) {
  single_instance_ = true;
  on_second_instance_ = std::move(on_second_instance);
  return *this;
}
AppBuilder& AppBuilder::opener() {
  opener_ = true;
  return *this;
}
AppBuilder& AppBuilder::dialogs() {
  dialogs_ = true;
  return *this;
}
AppBuilder& AppBuilder::store() {
  store_ = true;
  return *this;
}
AppBuilder& AppBuilder::window_state(std::vector<std::string> denied_labels) {
  window_state_ = true;
  window_state_denied_ = std::move(denied_labels);
  return *this;
}
AppBuilder& AppBuilder::global_shortcuts(std::function<std::unique_ptr<GlobalShortcuts>()> make_service,
                                         std::function<void(App&, const Shortcut&, ShortcutState)> handler) {
  make_shortcuts_ = std::move(make_service);
  shortcut_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(std::function<bool(CommandCall&)> handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::task_workers(std::size_t workers) {
  task_workers_ = workers;
  return *this;
}
AppBuilder& AppBuilder::setup(std::function<Status(App&)> setup) {
  setup_ = std::move(setup);
  return *this;
}

int AppBuilder::run(const context::AppContext& context) {
  // Chromium will not start as root with its sandbox; root only happens in containers and CI.
  if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);

  // Chromium's own logging would otherwise reach the error stream; only fatal reports remain.
  // WebRTC's errors and warnings pass the log level (they are verbose levels -2 and -1 to Chromium),
  // so the verbose level goes below them as well.
  {
    std::string flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "";
    if (flags.find("--log-level") == std::string::npos) flags += " --log-level=3 --v=-3";
    // Development and test builds talk to the local voice room on 127.0.0.1: WebRTC must be allowed
    // on the loopback address, with the real address in its candidates. Never in a release build.
    if (std::string_view(TARN_EXTRA_CA_FILE).size() > 0)
      flags += " --allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns";
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  }
  // Qt's own messages (the web engine's start-up notes among them) are not the program's
  // diagnostics. A fatal one (no windowing system to start on, among others) means the application
  // cannot run: one line with the platform's words, then exit code 101.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) {
      fatal_exit("running the application failed: " + message.simplified().toStdString());
    }
  });

  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The web engine reports its start-up parameters on the error stream; the program's diagnostics
  // stay the only lines there.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.debug=false\nqt.webenginecontext.info=false"));

  static int argc = 1;
  static char name[] = "tarn";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QString::fromStdString(context.product_name));
  QApplication::setApplicationVersion(QString::fromStdString(context.version));
  QApplication::setDesktopFileName(QString::fromStdString(context.identifier));

  std::unique_ptr<SingleInstanceGuard> guard;
  if (single_instance_) {
    guard = std::make_unique<SingleInstanceGuard>(context.identifier);
    if (!guard->acquire()) return 0;  // the running copy has been told
  }

  apply_scene_graph_choice();
  const fs::path data_dir = app_data_dir_for(context.identifier);
  auto* profile = new QWebEngineProfile(QStringLiteral("tarn"), &application);
  profile->setPersistentStoragePath(QString::fromStdString((data_dir / "webview").string()));
  profile->setCachePath(QString::fromStdString((app_cache_dir_for(context.identifier) / "webview").string()));
  profile->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  profile->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  profile->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  profile->installUrlSchemeHandler(kAppScheme, new AssetSchemeHandler(context, profile));
  QWebEngineScript bootstrap;
  bootstrap.setName(QStringLiteral("tarn-bridge"));
  bootstrap.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bootstrap.setWorldId(QWebEngineScript::MainWorld);
  bootstrap.setRunsOnSubFrames(false);
  bootstrap.setSourceCode(bridge_bootstrap_script());
  profile->scripts()->insert(bootstrap);

  auto app = std::make_shared<QtApp>(*this, context, profile);
  for (auto& manage : states_) manage(*app);
  app->set_global_shortcuts(make_shortcuts_ ? make_shortcuts_() : nullptr);
  if (shortcut_handler_) {
    std::weak_ptr<QtApp> weak = app;
    app->global_shortcuts().set_handler([weak, handler = shortcut_handler_](const Shortcut& s, ShortcutState state) {
      if (auto strong = weak.lock()) handler(*strong, s, state);
    });
  }
  if (window_state_) install_window_state(*app, data_dir / ".window-state.json", window_state_denied_);
  if (guard) {
    std::weak_ptr<QtApp> weak = app;
    guard->on_second_instance([weak, callback = on_second_instance_] {
      if (auto strong = weak.lock(); strong && callback) callback(strong);
    });
  }

  QTimer::singleShot(0, &application, [&] {
    if (!setup_) return;
    if (auto result = setup_(*app); !result) {
      log_stderr("Failed to setup app: error encountered during setup hook: " + result.error());
      QCoreApplication::exit(101);
    }
  });
  end_on_signals(&application);
  const int exit_code = QApplication::exec();
  // What the pages stored reaches disk; threads, servers and tasks end with the process.
  app->shut_down_web_engine();
  // Only then may a next copy start: the guard removes its lock file and socket.
  guard.reset();
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

}  // namespace tarn::platform::qt
