#include "web_window.hpp"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWindow>
#include <cmath>

#include "app_origin.hpp"
#include "bridge.hpp"
#include "qt_app_impl.hpp"
#include "test_authority.hpp"
#include "x11_overlay_keeper.hpp"
#include "x11_shape.hpp"
#include "tarn/platform/dev_build.hpp"
#include "tarn/platform/log.hpp"

namespace tarn::platform::qt {

namespace {

// A page that stays on the program's own origin. Every navigation away from it is refused and
// opens nothing, whoever asked for it (script can follow links, assign the location or submit
// forms without the player): a web address reaches the system browser only through the opener
// command, or from a new-window request ("_blank" links, window.open) that the engine marks as
// started by the player, within the opener's scope.
class GuardedPage : public QWebEnginePage {
 public:
  GuardedPage(QtApp& app, QWebEngineProfile* profile, QObject* parent)
      : QWebEnginePage(profile, parent), app_(app) {
    answer_permission_requests(*this);
    answer_certificate_errors(*this);
    QObject::connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
      // Never opened in a window of the program: the request is left unanswered.
      if (request.isUserInitiated()) (void)app_.open_url_checked(request.requestedUrl().toString().toStdString());
    });
    // A navigation the engine commits without asking (about:blank, say) is undone: the window
    // goes back to its page.
    QObject::connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
      if (is_app_origin(url) || url.isEmpty() || !home_.isValid()) return;
      setUrl(home_);
    });
  }

  // Where the window goes back to when it is taken away from its origin.
  void set_home(const QUrl& url) { home_ = url; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return is_app_origin(url); }

  // The page's console is for its developers; it never reaches the program's error stream.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

 private:
  QtApp& app_;
  QUrl home_;
};

}  // namespace

void answer_certificate_errors(QWebEnginePage& page) {
  // A release build has no extra authority: every certificate error stays refused.
  static const std::string extra_ca_file = dev::extra_ca_file();
  if (extra_ca_file.empty()) return;
  QObject::connect(&page, &QWebEnginePage::certificateError, &page, [](QWebEngineCertificateError error) {
    if (error.isOverridable() && chain_ends_at_extra_authority(error.certificateChain(), extra_ca_file, error.url()))
      error.acceptCertificate();
    else
      error.rejectCertificate();
  });
}

void answer_permission_requests(QWebEnginePage& page) {
  // Unanswered, a request stays pending for ever (getUserMedia never settles): every request is
  // answered at once. Only the program's own page gets the microphone, its voice client's input.
  QObject::connect(&page, &QWebEnginePage::featurePermissionRequested, &page,
                   [&page](const QUrl& origin, QWebEnginePage::Feature feature) {
                     const bool granted = is_app_origin(origin) && feature == QWebEnginePage::MediaAudioCapture;
                     page.setFeaturePermission(origin, feature,
                                               granted ? QWebEnginePage::PermissionGrantedByUser
                                                       : QWebEnginePage::PermissionDeniedByUser);
                   });
}

namespace {

double scale_of(const QWidget& widget) {
  const QScreen* screen = widget.screen();
  return screen ? screen->devicePixelRatio() : 1.0;
}

}  // namespace

WebWindow::WebWindow(QtApp& app, const WindowSpec& spec) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto* page = new GuardedPage(app, app.profile(), this);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("tarn"), new Bridge(app, QString::fromStdString(spec.label), page));
  page->setWebChannel(channel);
  setPage(page);
  setContextMenuPolicy(Qt::NoContextMenu);

  Qt::WindowFlags flags = Qt::Window;
  if (!spec.decorations) flags |= Qt::FramelessWindowHint;
  if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (spec.skip_taskbar) flags |= Qt::Tool;
  if (!spec.shadow) flags |= Qt::NoDropShadowWindowHint;
  setWindowFlags(flags);
  if (spec.transparent) {
    setAttribute(Qt::WA_TranslucentBackground);
    page->setBackgroundColor(Qt::transparent);
  }
  if (!spec.focused) setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle(QString::fromStdString(spec.title));
  setProperty("tarnWindowLabel", QString::fromStdString(spec.label));

  if (spec.min_inner_size)
    setMinimumSize(static_cast<int>(std::lround(spec.min_inner_size->width)),
                   static_cast<int>(std::lround(spec.min_inner_size->height)));
  const double scale = scale_of(*this);
  if (spec.physical_size)
    resize(static_cast<int>(std::lround(spec.physical_size->width / scale)),
           static_cast<int>(std::lround(spec.physical_size->height / scale)));
  else if (spec.inner_size)
    resize(static_cast<int>(std::lround(spec.inner_size->width)),
           static_cast<int>(std::lround(spec.inner_size->height)));
  if (!spec.resizable) setFixedSize(size());
  if (spec.position)
    move(static_cast<int>(std::lround(spec.position->x / scale)), static_cast<int>(std::lround(spec.position->y / scale)));

  const QUrl url = app_page_url(QString::fromStdString(spec.url.empty() ? "index.html" : spec.url));
  page->set_home(url);
  setUrl(url);

  // The window exists natively from here on, so its handle can be asked for at once.
  create();
  if (!spec.focused) windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, true);
  windowHandle()->installEventFilter(this);
}

void WebWindow::fire(WindowEventKind kind, bool focused) {
  if (!on_event) return;
  WindowEvent event{kind, focused, {}};
  on_event(event);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  bool prevented = false;
  if (on_event) {
    WindowEvent close{WindowEventKind::CloseRequested, false, [&prevented] { prevented = true; }};
    on_event(close);
  }
  if (prevented) {
    event->ignore();
    return;
  }
  event->accept();
  fire(WindowEventKind::Destroyed);
}

void WebWindow::moveEvent(QMoveEvent* event) {
  QWebEngineView::moveEvent(event);
  fire(WindowEventKind::Moved);
}

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  fire(WindowEventKind::Resized);
}

void WebWindow::changeEvent(QEvent* event) {
  QWebEngineView::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) fire(WindowEventKind::Focused, isActiveWindow());
}

bool WebWindow::event(QEvent* event) { return QWebEngineView::event(event); }

bool WebWindow::eventFilter(QObject* watched, QEvent* event) {
  // A reparenting window manager copies the client's input shape to its frame only when it is told
  // the shape changed while it manages the window: a click-through shape set before the window was
  // first shown is set again once the window is on screen.
  if (event->type() == QEvent::Expose && watched == windowHandle() && !input_shape_reapplied_ &&
      windowHandle()->isExposed()) {
    input_shape_reapplied_ = true;
    if (windowHandle()->flags() & Qt::WindowTransparentForInput) {
      windowHandle()->setFlag(Qt::WindowTransparentForInput, false);
      windowHandle()->setFlag(Qt::WindowTransparentForInput, true);
    }
  }
  return QWebEngineView::eventFilter(watched, event);
}

// ---- QtWindow ----

QtWindow::QtWindow(QtApp& app, const WindowSpec& spec) : app_(app), label_(spec.label) {
  auto* widget = new WebWindow(app, spec);
  widget_ = widget;
  handle_ = static_cast<NativeWindow>(widget->winId());
  widget->on_event = [this](WindowEvent& event) { deliver(event); };
  // A full-screen window in front outranks "always on top" in X11 window managers.
  if (spec.always_on_top && QGuiApplication::platformName() == QLatin1String("xcb"))
    keeper_ = X11OverlayKeeper::start(handle_);
  if (spec.visible) widget->show();  // unfocused windows: WA_ShowWithoutActivating keeps the focus where it is
}

QtWindow::~QtWindow() {
  if (widget_) {
    widget_->on_event = nullptr;
    widget_->deleteLater();
  }
}

void QtWindow::deliver(WindowEvent& event) {
  std::vector<std::function<void(WindowEvent&)>> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    handlers = handlers_;
  }
  for (auto& handler : handlers) handler(event);
  if (event.kind == WindowEventKind::Destroyed) {
    handle_ = 0;
    app_.forget_window(label_);
  }
}

Status QtWindow::request(std::function<void(WebWindow&)> work) {
  if (app_.on_main_thread()) {
    if (!widget_) return fail("the window is closed");
    work(*widget_);
    return ok();
  }
  QPointer<WebWindow> widget = widget_;
  if (!widget) return fail("the window is closed");
  QMetaObject::invokeMethod(
      widget.data(),
      [widget, work = std::move(work)] {
        if (widget) work(*widget);
      },
      Qt::QueuedConnection);
  return ok();
}

Status QtWindow::show() {
  return request([](WebWindow& w) { w.show(); });
}
Status QtWindow::hide() {
  return request([](WebWindow& w) { w.hide(); });
}
Status QtWindow::set_focus() {
  return request([](WebWindow& w) {
    w.raise();
    w.activateWindow();
    w.setFocus(Qt::OtherFocusReason);
  });
}
Status QtWindow::unminimize() {
  return request([](WebWindow& w) {
    if (w.isMinimized()) w.showNormal();
  });
}
Status QtWindow::set_always_on_top(bool on) {
  return request([on](WebWindow& w) {
    if (auto* handle = w.windowHandle()) handle->setFlag(Qt::WindowStaysOnTopHint, on);
  });
}
Status QtWindow::set_ignore_cursor_events(bool ignore) {
  return request([ignore](WebWindow& w) {
    if (auto* handle = w.windowHandle()) handle->setFlag(Qt::WindowTransparentForInput, ignore);
  });
}
Status QtWindow::set_focusable(bool focusable) {
  return request([focusable](WebWindow& w) {
    w.setAttribute(Qt::WA_ShowWithoutActivating, !focusable);
    if (auto* handle = w.windowHandle()) handle->setFlag(Qt::WindowDoesNotAcceptFocus, !focusable);
  });
}
Status QtWindow::set_position(PhysicalPoint at) {
  return request([at](WebWindow& w) {
    const double scale = scale_of(w);
    w.move(static_cast<int>(std::lround(at.x / scale)), static_cast<int>(std::lround(at.y / scale)));
  });
}
Status QtWindow::set_size(PhysicalSize size) {
  return request([size](WebWindow& w) {
    const double scale = scale_of(w);
    const QSize logical(static_cast<int>(std::lround(size.width / scale)), static_cast<int>(std::lround(size.height / scale)));
    if (w.minimumSize() == w.maximumSize())
      w.setFixedSize(logical);  // not resizable by the user, but by the program
    else
      w.resize(logical);
  });
}
Status QtWindow::close() {
  return request([](WebWindow& w) { w.close(); });
}

Status QtWindow::set_drawn_area(std::optional<std::vector<WindowRect>> area) {
  auto apply = [area = std::move(area)](WebWindow& w) -> Status {
    std::optional<std::vector<PhysicalRect>> rects;
    if (area) rects = to_physical(*area, scale_of(w));
    return x11_set_bounding_shape(static_cast<NativeWindow>(w.winId()), rects);
  };
  if (app_.on_main_thread()) {
    if (!widget_) return fail("the window is closed");
    return apply(*widget_);
  }
  return request([apply = std::move(apply), label = label_](WebWindow& w) {
    if (auto shaped = apply(w); !shaped) log_stderr("[" + label + "] could not shape the window: " + shaped.error());
  });
}

Result<NativeWindow> QtWindow::native_handle() {
  NativeWindow handle = handle_;
  if (handle == 0) return fail("the window has no native handle");
  return handle;
}

void QtWindow::on_window_event(std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

}  // namespace tarn::platform::qt
