// One bridge object per page, published on the page's web channel as "tarn". The page's bootstrap
// script wraps it into `window.__TARN_BRIDGE__`.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>

#include "tarn/platform/commands.hpp"

class QWebEnginePage;

namespace tarn::platform::qt {

class QtApp;

class Bridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)

 public:
  Bridge(QtApp& app, QString label, QWebEnginePage* page);
  QString label() const { return label_; }

  // Delivers an event to this page (main thread).
  void deliver_event(const QString& name, const QString& json) { emit event(name, json); }
  // Answers a call of this page (main thread).
  void deliver_reply(int id, bool ok, const QString& json) { emit reply(id, ok, json); }

 public slots:
  void invoke(int id, const QString& name, const QString& args_json);
  void emit_event(int id, const QString& name, const QString& payload_json);
  void close(int id);
  void open_url(int id, const QString& url);

 signals:
  void reply(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& json);

 private:
  bool from_own_origin() const;
  void answer(int id, bool ok, const Json& value);
  QtApp& app_;
  QString label_;
  QPointer<QWebEnginePage> page_;
};

// The script placed into every page before its own scripts run.
QString bridge_bootstrap_script();

}  // namespace tarn::platform::qt
