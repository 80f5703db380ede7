/*
 * Builds page addresses and checks origins against one base chosen at compile time, so both follow
 * the same build setting.
 */
#include "app_origin.hpp"

#include "tarn/context/context.hpp"
#include "tarn/platform/qt/qt_app.hpp"

namespace tarn::platform::qt {

namespace {

QUrl origin_base() {
#ifdef TARN_DEV_SERVER
  return QUrl(QString::fromUtf8(context::kDevUrl.data(), static_cast<qsizetype>(context::kDevUrl.size())));
#else
  QUrl base;
  base.setScheme(QString::fromLatin1(kAppScheme));
  base.setHost(QString::fromLatin1(kAppHost));
  base.setPath(QStringLiteral("/"));
  return base;
#endif
}

}  // namespace

QUrl app_page_url(const QString& path) {
  QUrl url = origin_base();
  // A QUrl with a host needs an absolute path to be valid: "index.html" becomes "/index.html",
  // empty becomes "/".
  url.setPath(path.startsWith('/') ? path : QLatin1Char('/') + path);
  return url;
}

bool is_app_origin(const QUrl& url) {
  const QUrl base = origin_base();
  // An unset port reads as -1, so a spelled-out default port does not match a base without one.
  return url.scheme() == base.scheme() && url.host() == base.host() && url.port() == base.port();
}

}  // namespace tarn::platform::qt
