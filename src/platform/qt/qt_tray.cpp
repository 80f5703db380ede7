#include "qt_tray.hpp"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <memory>

#include "tarn/platform/log.hpp"

namespace tarn::platform::qt {

namespace {

// The icon and its menu live as long as the process: they are never deleted (the application tears
// its top-level widgets down itself, the icon's included), only hidden when the event loop ends.
struct TrayHolder : QObject {
  QSystemTrayIcon* icon = nullptr;
  QMenu* menu = nullptr;
};

Result<QIcon> make_icon(const TrayImage& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.empty()) {
    QIcon fallback = QApplication::windowIcon();
    if (!fallback.isNull()) return fallback;
    QPixmap plain(32, 32);
    plain.fill(QColor(0x2f, 0x6f, 0x5f));
    return QIcon(plain);
  }
  if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return fail("the tray icon's image does not match its size");
  QImage pixels(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(pixels.copy()));
}

}  // namespace

Status build_qt_tray(const TraySpec& spec) {
  if (!qApp) return fail("the application is not running");
  auto icon = make_icon(spec.icon);
  if (!icon) return std::unexpected(icon.error());

  auto* holder = new TrayHolder();
  holder->setObjectName(QString::fromStdString(spec.id));
  holder->menu = new QMenu();
  for (const auto& item : spec.menu) {
    if (item.separator) {
      holder->menu->addSeparator();
      continue;
    }
    QAction* action = holder->menu->addAction(QString::fromStdString(item.text));
    action->setData(QString::fromStdString(item.id));
    QObject::connect(action, &QAction::triggered, holder, [handler = spec.on_menu_event, id = item.id] {
      if (handler) handler(id);
    });
  }

  holder->icon = new QSystemTrayIcon(*icon);
  holder->icon->setToolTip(QString::fromStdString(spec.tooltip));
  holder->icon->setContextMenu(holder->menu);
  // A left click is reported as Trigger, except the second click of a quick pair, which Qt reports
  // as DoubleClick in its place: both are one click of the left button on the icon.
  QObject::connect(holder->icon, &QSystemTrayIcon::activated, holder,
                   [handler = spec.on_left_button_up](QSystemTrayIcon::ActivationReason reason) {
                     const bool left_click = reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick;
                     if (left_click && handler) handler();
                   });
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    log_stderr("[tray] no system tray on this desktop yet: the icon appears once one starts");
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, holder, [icon = holder->icon] { icon->hide(); });
  holder->icon->show();
  return ok();
}

}  // namespace tarn::platform::qt
