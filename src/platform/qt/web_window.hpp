// A top-level window that shows the page in a web view, and its platform::Window adapter.
#pragma once

#include <QPointer>
#include <QWebEngineView>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tarn/platform/window.hpp"

namespace tarn::platform::qt {

class QtApp;
class X11OverlayKeeper;

// Answers the page's requests for devices and other permissions: the microphone for the program's
// own origin, nothing else.
void answer_permission_requests(QWebEnginePage& page);
// Development and test builds: a certificate that verifies up to the extra certificate authority,
// for a server on the loopback address, is accepted (the local voice room's wss connection).
void answer_certificate_errors(QWebEnginePage& page);

class WebWindow : public QWebEngineView {
  Q_OBJECT
 public:
  WebWindow(QtApp& app, const WindowSpec& spec);
  std::function<void(WindowEvent&)> on_event;  // set by the adapter

 protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fire(WindowEventKind kind, bool focused = false);
  bool input_shape_reapplied_ = false;
};

class QtWindow final : public Window, public std::enable_shared_from_this<QtWindow> {
 public:
  QtWindow(QtApp& app, const WindowSpec& spec);
  ~QtWindow() override;

  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status set_always_on_top(bool on) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status set_focusable(bool focusable) override;
  Status set_position(PhysicalPoint at) override;
  Status set_size(PhysicalSize size) override;
  Status close() override;
  Status set_drawn_area(std::optional<std::vector<WindowRect>> area) override;
  Result<NativeWindow> native_handle() override;
  void on_window_event(std::function<void(WindowEvent&)> handler) override;

  WebWindow* widget() const { return widget_.data(); }
  void deliver(WindowEvent& event);

 private:
  // Runs `request` on the main thread: at once there, posted from anywhere else.
  Status request(std::function<void(WebWindow&)> request);
  QtApp& app_;
  std::string label_;
  QPointer<WebWindow> widget_;
  std::atomic<NativeWindow> handle_{0};
  // On X11, keeps an always-on-top window above a full-screen window in front.
  std::unique_ptr<X11OverlayKeeper> keeper_;
  std::mutex handlers_mutex_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
};

}  // namespace tarn::platform::qt
