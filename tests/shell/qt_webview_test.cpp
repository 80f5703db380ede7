// The web view's answers to a page's permission requests, in a real web engine on a private X
// server: the program's own origin gets the microphone, any other origin is refused, and no request
// is left pending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "private_display.hpp"
#include "tarn/platform/qt/qt_app.hpp"
#include "web_window.hpp"

namespace tarn::platform::qt {

bool g_display_ready = false;

namespace {

// Serves an empty page for every address of the scheme.
class EmptyPages : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto* buffer = new QBuffer(job);
    buffer->setData("<!doctype html><html><head></head><body></body></html>");
    buffer->open(QIODevice::ReadOnly);
    job->reply("text/html", buffer);
  }
};

template <class F>
bool spin_until(F done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Evaluates `script` in `page` and waits for its value as text.
QString evaluate(QWebEnginePage& page, const QString& script, int ms = 5000) {
  QString value;
  bool done = false;
  page.runJavaScript(script, [&](const QVariant& v) {
    value = v.toString();
    done = true;
  });
  spin_until([&] { return done; }, ms);
  return value;
}

// Loads `url` in a shown page whose requests are answered, asks for the microphone and gives back
// how the request settled: "granted", "rejected:<name>", or "pending".
std::string ask_for_the_microphone(const QString& url) {
  static QWebEngineProfile* profile = [] {
    auto* p = new QWebEngineProfile();  // kept for the life of the process, like the program's own
    p->installUrlSchemeHandler(kAppScheme, new EmptyPages(p));
    return p;
  }();
  auto* view = new QWebEngineView();
  auto* page = new QWebEnginePage(profile, view);
  answer_permission_requests(*page);
  view->setPage(page);
  view->resize(200, 200);
  view->show();
  bool loaded = false;
  QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
  page->load(QUrl(url));
  std::string outcome = "not loaded";
  // A hidden page's requests wait until it is shown: ask once the page is visible.
  if (spin_until([&] { return loaded; }, 15000) &&
      spin_until([&] { return evaluate(*page, QStringLiteral("document.visibilityState")) == "visible"; }, 15000)) {
    evaluate(*page, QStringLiteral(R"JS(
      window.__mic = 'pending';
      navigator.mediaDevices.getUserMedia({ audio: true })
          .then(() => { window.__mic = 'granted'; }, (e) => { window.__mic = 'rejected:' + e.name; });
      true
    )JS"));
    QString settled;
    spin_until(
        [&] {
          settled = evaluate(*page, QStringLiteral("window.__mic"));
          return settled != QLatin1String("pending");
        },
        8000);
    outcome = settled.toStdString();
  }
  view->hide();
  view->deleteLater();
  return outcome;
}

TEST(WebViewPermissions, OnlyTheOwnOriginGetsTheMicrophoneAndNoRequestIsLeftPending) {
  if (!g_display_ready) GTEST_SKIP() << "no private X server";
  EXPECT_EQ(ask_for_the_microphone(QStringLiteral("tarn://app/index.html")), "granted");
  EXPECT_EQ(ask_for_the_microphone(QStringLiteral("tarn://elsewhere/index.html")), "rejected:NotAllowedError");
}

}  // namespace
}  // namespace tarn::platform::qt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<tarn::testing::PrivateDisplay> display;
  if (!::testing::GTEST_FLAG(list_tests)) display = std::make_unique<tarn::testing::PrivateDisplay>();
  if (display && display->ok()) {
    ::setenv("DISPLAY", display->name().c_str(), 1);
    tarn::platform::qt::g_display_ready = true;
  }
  ::setenv("QT_QPA_PLATFORM", tarn::platform::qt::g_display_ready ? "xcb" : "offscreen", 1);
  // A fake capture device stands in for a microphone; the sandbox refuses to start as root.
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream --log-level=3", 1);
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  QWebEngineUrlScheme scheme(tarn::platform::qt::kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  auto* app = new QApplication(argc, argv);
  (void)app;
  const int result = RUN_ALL_TESTS();
  // Like the program, end without tearing the web engine down.
  std::fflush(nullptr);
  display.reset();
  std::_Exit(result);
}
