#include "qt_single_instance.hpp"

#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QVariant>
#include <cstdlib>

#include "tarn/platform/log.hpp"

namespace tarn::platform::qt {

namespace fs = std::filesystem;

namespace {

constexpr char kHello[] = "second-instance\n";

fs::path user_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && fs::is_directory(xdg)) return xdg;
  // Qt makes (and checks the owner and mode of) a per-user folder when the variable is missing.
  QString location = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!location.isEmpty()) return location.toStdString();
  return fs::temp_directory_path();
}

}  // namespace

struct InstanceGuard::State {
  std::string base;  // identifier-uid
  fs::path dir;
  std::unique_ptr<QLockFile> lock;
  std::unique_ptr<QLocalServer> server;
  std::function<void()> callback;
};

InstanceGuard::InstanceGuard(std::string identifier, fs::path runtime_dir) : state_(std::make_unique<State>()) {
  state_->base = identifier + "-" + std::to_string(::getuid());
  state_->dir = runtime_dir.empty() ? user_runtime_dir() : std::move(runtime_dir);
}

InstanceGuard::~InstanceGuard() {
  if (state_->server) state_->server->close();
  if (state_->lock) state_->lock->unlock();
}

fs::path InstanceGuard::lock_path() const { return state_->dir / (state_->base + ".lock"); }
fs::path InstanceGuard::socket_path() const { return state_->dir / (state_->base + ".socket"); }

void InstanceGuard::on_second_instance(std::function<void()> callback) { state_->callback = std::move(callback); }

bool InstanceGuard::acquire() {
  std::error_code ec;
  fs::create_directories(state_->dir, ec);
  const QString socket_name = QString::fromStdString(socket_path().string());

  state_->lock = std::make_unique<QLockFile>(QString::fromStdString(lock_path().string()));
  state_->lock->setStaleLockTime(0);  // only a dead holder makes the lock stale, never its age
  // A later copy can meet the first before it listens: ask again for a short while.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (state_->lock->tryLock(0)) break;
    if (state_->lock->error() != QLockFile::LockFailedError) {
      // The folder cannot hold a lock: run without the guard rather than not at all.
      log_stderr("[instance] cannot take the single-instance lock in " + state_->dir.string());
      return true;
    }
    QLocalSocket socket;
    socket.connectToServer(socket_name);
    if (socket.waitForConnected(200)) {
      socket.write(kHello);
      socket.waitForBytesWritten(1000);
      socket.disconnectFromServer();
      return false;
    }
    QThread::msleep(100);
  }
  if (!state_->lock->isLocked()) {
    // Held by a live copy that never answers: a second copy would fight it for the hotkeys.
    log_stderr("[instance] another copy holds the lock but does not answer");
    return false;
  }

  QLocalServer::removeServer(socket_name);  // a killed copy's socket file
  state_->server = std::make_unique<QLocalServer>();
  state_->server->setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(state_->server.get(), &QLocalServer::newConnection, state_->server.get(), [state = state_.get()] {
    while (QLocalSocket* peer = state->server->nextPendingConnection()) {
      // The later copy writes one line and hangs up; the line may be read before or after the
      // hang-up is seen, and counts once.
      auto consume = [state, peer] {
        if (peer->property("tarnHandled").toBool() || !peer->canReadLine()) return;
        peer->setProperty("tarnHandled", true);
        const QByteArray line = peer->readLine(64);
        if (line == kHello && state->callback) state->callback();
      };
      QObject::connect(peer, &QLocalSocket::readyRead, peer, consume);
      QObject::connect(peer, &QLocalSocket::disconnected, peer, [peer, consume] {
        consume();
        peer->deleteLater();
      });
      consume();
    }
  });
  if (!state_->server->listen(socket_name))
    log_stderr("[instance] cannot listen for later starts: " + state_->server->errorString().toStdString());
  return true;
}

}  // namespace tarn::platform::qt
