#include "qt_dialog.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <memory>

#include "tarn/platform/tasks.hpp"

namespace tarn::platform::qt {

void show_qt_message_dialog(const DialogSpec& spec, std::function<void(bool)> on_answer) {
  auto* box = new QMessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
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
  box->show();
  box->raise();
  box->activateWindow();
}

}  // namespace tarn::platform::qt
