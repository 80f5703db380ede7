// Where the program's page comes from: its embedded files on tarn://app, or, in a development
// build (TARN_DEV_SERVER), the development server at the context's development URL.
#pragma once

#include <QString>
#include <QUrl>

namespace tarn::platform::qt {

// The address of one page file, e.g. "index.html".
QUrl app_page_url(const QString& path);

// Whether an address belongs to the program's own page.
bool is_app_origin(const QUrl& url);

}  // namespace tarn::platform::qt
