// Development and test builds only: the local servers' test authority, trusted for connections
// to this machine that the web engine would otherwise refuse.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QUrl>
#include <string>

namespace tarn::platform::qt {

// True when `chain` (the server's certificate first) verifies up to a certificate of `ca_file`, for
// the host of `url`, and that host is the loopback address. Nothing else is ever accepted.
bool chain_ends_at_extra_authority(const QList<QSslCertificate>& chain, const std::string& ca_file, const QUrl& url);

}  // namespace tarn::platform::qt
