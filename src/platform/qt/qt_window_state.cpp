/*
 * Remembers the position and size of top-level windows across runs, in a JSON file keyed by window
 * label. An event filter on the application notices a labelled window's first show, restores its
 * saved rectangle and gives it a tracker. The tracker puts later moves and resizes into one state
 * object shared by the tracked windows, which writes them out after a pause, on hide or close, and
 * at quit. The filter needs the QApplication to exist, and a window needs its label property set
 * before it is shown.
 */
#include "qt_window_state.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <algorithm>

#include "tarn/platform/json.hpp"
#include "tarn/platform/log.hpp"
#include "tarn/platform/store.hpp"

namespace tarn::platform::qt {

// ---- WindowStateFile ----

namespace {
constexpr std::string_view kUnreadableState =
    "no window geometry is restored and nothing is saved over it until it can be read";
}  // namespace

WindowStateFile::WindowStateFile(std::filesystem::path file, std::vector<std::string> denied_labels)
    : file_(std::move(file)), denied_(std::move(denied_labels)) {
  remove_interrupted_writes(file_);
  auto text = read_settings_file(file_);
  // An unreadable file and a damaged one part ways here. Setting unreadable_ makes put note which
  // labels change and makes save read the file again before it writes. A damaged file sets no such
  // flag, so the next save replaces it.
  if (!text && text.error().unreadable) {
    unreadable_ = unreadable_settings_text(file_, text.error().text, kUnreadableState);
    log_stderr("[window-state] " + *unreadable_);
    return;
  }
  if (!text) {
    // Treated as a damaged file: nothing restored, and replaced only by the next save.
    log_stderr("[window-state] " + file_.string() + " is " + text.error().text + "; no window geometry is restored");
    return;
  }
  if (*text) entries_ = entries_of(**text);
}

// Takes no lock itself, since save calls it with mutex_ already held. Text that is not a JSON
// object gives an empty map, and one bad entry is skipped without losing the others.
std::map<std::string, SavedGeometry> WindowStateFile::entries_of(const std::string& text) const {
  std::map<std::string, SavedGeometry> entries;
  auto parsed = json_from_slice<SortedJson>(text);
  if (!parsed || !parsed->is_object()) return entries;
  for (const auto& [label, entry] : parsed->items()) {
    if (denied(label) || !entry.is_object()) continue;
    auto number = [&entry](const char* key) -> std::optional<int> {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
      auto value = it->get<std::int64_t>();
      // The bound keeps the cast to int within range. 1000000 passes, while 1000001 counts as
      // missing and so drops that window's whole entry.
      if (value < -1'000'000 || value > 1'000'000) return std::nullopt;
      return static_cast<int>(value);
    };
    auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0) continue;
    entries[label] = SavedGeometry{*x, *y, *width, *height};
  }
  return entries;
}

bool WindowStateFile::denied(const std::string& label) const {
  return std::find(denied_.begin(), denied_.end(), label) != denied_.end();
}

std::optional<SavedGeometry> WindowStateFile::get(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(label);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void WindowStateFile::put(const std::string& label, const SavedGeometry& geometry) {
  if (denied(label) || geometry.width <= 0 || geometry.height <= 0) return;
  std::lock_guard lock(mutex_);
  entries_[label] = geometry;
  // Only these labels win over the file's own entries when save merges the two.
  if (unreadable_) put_since_.insert(label);
}

Status WindowStateFile::save() {
  SortedJson all = SortedJson::object();
  {
    std::lock_guard lock(mutex_);
    if (unreadable_) {
      // Never written over while it cannot be read; once it can, what it holds is kept beside the
      // windows moved since.
      auto text = read_settings_file(file_);
      // The flag stays set on this return, so each later save tries the read again.
      if (!text && text.error().unreadable) return fail(*unreadable_);
      auto entries = text && *text ? entries_of(**text) : std::map<std::string, SavedGeometry>();
      // Suppose the file holds A and B and only A moved while it was unreadable: B comes from the
      // file and A from memory. This must run before entries_ is replaced, or A's new geometry
      // would be lost.
      for (const auto& label : put_since_) entries[label] = entries_[label];
      entries_ = std::move(entries);
      unreadable_.reset();
      put_since_.clear();
    }
    for (const auto& [label, g] : entries_)
      all[label] = SortedJson{{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}};
  }
  return write_file_atomically(file_, json_to_string(all, 2));
}

// ---- Qt glue ----

namespace {

constexpr char kLabelProperty[] = "tarnWindowLabel";

// The inner (client) rectangle: what setGeometry takes back, with or without a frame around it,
// before and after the window manager has placed the window.
SavedGeometry geometry_of(const QWidget& window) {
  const QRect inner = window.geometry();
  return SavedGeometry{inner.x(), inner.y(), inner.width(), inner.height()};
}

// Any overlap is enough. On a single 1920-pixel-wide screen starting at 0, a window at x=1900
// still counts, but one at x=2500, left from a detached monitor, does not.
bool on_some_screen(const QRect& frame) {
  for (const QScreen* screen : QGuiApplication::screens())
    if (screen->availableGeometry().intersects(frame)) return true;
  return false;
}

class GeometryTracker : public QObject {
 public:
  GeometryTracker(QWidget* window, std::string label, std::shared_ptr<WindowStateFile> state)
      : QObject(window), window_(window), label_(std::move(label)), state_(std::move(state)) {
    writer_.setSingleShot(true);
    writer_.setInterval(500);
    connect(&writer_, &QTimer::timeout, this, [this] { write(); });
    if (qApp) connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { write(); });
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_) {
      switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
          // Maximized, full-screen and minimized rectangles are not recorded, so the last ordinary
          // geometry remains the one to restore.
          if (window_->isVisible() && !(window_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen |
                                                                   Qt::WindowMinimized))) {
            state_->put(label_, geometry_of(*window_));
            // Restarts the 500 ms wait, so a drag that sends many events is written once, after it
            // pauses.
            writer_.start();
          }
          break;
        case QEvent::Close:
        case QEvent::Hide:
          write();
          break;
        default:
          break;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  // Stopping the timer avoids a second save of the same change. A failed save is not reported
  // here, but the geometry stays in memory for the next write.
  void write() {
    writer_.stop();
    (void)state_->save();
  }

  QPointer<QWidget> window_;
  std::string label_;
  std::shared_ptr<WindowStateFile> state_;
  QTimer writer_;
};

class ShowWatcher : public QObject {
 public:
  explicit ShowWatcher(std::shared_ptr<WindowStateFile> state) : QObject(qApp), state_(std::move(state)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(watched);
      const QString label = widget->property(kLabelProperty).toString();
      if (widget->isWindow() && !label.isEmpty() && !widget->property("tarnGeometryTracked").toBool()) {
        // Without this mark, hiding and showing the window again would add a second tracker and
        // reapply saved geometry.
        widget->setProperty("tarnGeometryTracked", true);
        track_window_geometry(widget, label.toStdString(), state_);
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::shared_ptr<WindowStateFile> state_;
};

}  // namespace

void track_window_geometry(QWidget* window, const std::string& label, std::shared_ptr<WindowStateFile> state) {
  if (!window || !state || state->denied(label)) return;
  if (auto saved = state->get(label)) {
    const QRect inner(saved->x, saved->y, saved->width, saved->height);
    // A rectangle that is off every screen gives back only its size, leaving the position unset so
    // the window cannot open out of reach.
    if (on_some_screen(inner))
      window->setGeometry(inner);
    else
      window->resize(saved->width, saved->height);
  }
  // The window owns the tracker as its QObject parent and deletes it.
  new GeometryTracker(window, label, std::move(state));
}

void install_qt_window_state(std::filesystem::path file, std::vector<std::string> denied_labels) {
  if (!qApp) return;
  auto state = std::make_shared<WindowStateFile>(std::move(file), std::move(denied_labels));
  qApp->installEventFilter(new ShowWatcher(std::move(state)));
}

}  // namespace tarn::platform::qt
