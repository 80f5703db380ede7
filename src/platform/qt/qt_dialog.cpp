#include "qt_dialog.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "tarn/platform/tasks.hpp"

namespace tarn::platform::qt {

namespace {

// The open dialogs shown as single, by title and message (main thread only).
std::map<std::pair<std::string, std::string>, QPointer<QMessageBox>>& single_dialogs() {
  static auto* open = new std::map<std::pair<std::string, std::string>, QPointer<QMessageBox>>;
  return *open;
}

void bring_to_front(QMessageBox* box) {
  box->show();
  box->raise();
  box->activateWindow();
}

}  // namespace

void show_qt_message_dialog(const DialogSpec& spec, std::function<void(bool)> on_answer) {
  const auto key = std::make_pair(spec.title, spec.message);
  if (spec.single) {
    if (auto it = single_dialogs().find(key); it != single_dialogs().end()) {
      // One that has been answered and is on its way out is not shown again.
      if (it->second && it->second->isVisible()) {
        bring_to_front(it->second);
        return;
      }
      single_dialogs().erase(it);
    }
  }
  auto* box = new QMessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);  // resets the window flags
  // Above the overlay, which stays on top of every other window: a dialog under it would be
  // hidden, or cut by what the overlay draws.
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box->setIcon(QMessageBox::Information);
  box->setWindowTitle(QString::fromStdString(spec.title));
  box->setText(QString::fromStdString(spec.message));
  QPushButton* ok = box->addButton(QString::fromStdString(spec.ok_label), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QString::fromStdString(spec.cancel_label), QMessageBox::RejectRole);
  box->setDefaultButton(ok);
  box->setEscapeButton(cancel);

  // Exactly one answer, whichever way the dialog ends.
  auto answer = std::make_shared<std::function<void(bool)>>(std::move(on_answer));
  auto deliver = [answer](bool yes) {
    if (!*answer) return;
    auto callback = std::move(*answer);
    *answer = nullptr;
    if (!spawn_thread("dialog-answer", [callback, yes] { callback(yes); })) callback(yes);
  };
  QPointer<QAbstractButton> ok_button = ok;
  QObject::connect(box, &QMessageBox::buttonClicked, box,
                   [deliver, ok_button](QAbstractButton* clicked) { deliver(clicked == ok_button); });
  QObject::connect(box, &QObject::destroyed, [deliver] { deliver(false); });
  if (spec.single) {
    single_dialogs()[key] = box;
    QObject::connect(box, &QObject::destroyed, [key] {
      auto it = single_dialogs().find(key);
      if (it != single_dialogs().end() && !it->second) single_dialogs().erase(it);
    });
  }
  bring_to_front(box);
}

}  // namespace tarn::platform::qt
