// A blank page in one frameless window of the size of the primary screen, on the same web engine
// as the program: what the engine alone costs, for the passive-cost benchmark.
#include <QApplication>
#include <QScreen>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWebEngineView view;
  view.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  view.setGeometry(QApplication::primaryScreen()->geometry());
  view.setUrl(QUrl(QStringLiteral("about:blank")));
  view.show();
  return QApplication::exec();
}
