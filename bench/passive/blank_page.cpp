// A blank page in one frameless window of the size of the primary screen, on the same web engine
// as the program and through the scene graph the program would choose on this machine (the
// player's setting in the environment, else the software one on a software OpenGL): what the
// engine alone costs, the floor of the benchmarks.
//
// With --bridge-traffic=JSON the page also carries bridge traffic like the program's page: a web
// channel object with the program's bridge signature, and a page script that calls it on timers.
// JSON is a list of {"everyMs", "kind" ("invoke" or "emit"), "bytes"}: an "invoke" is answered
// with a reply of `bytes` characters from the event loop after --answer-delay-ms (as the program
// answers a command once its request to the service is back), an "emit" carries `bytes` characters out and comes back as an event to the page. The
// difference between this window and the program is then what the program's own work costs.
// With --translucent the window is see-through like the program's HUD. With --animate[=FPS] the
// page turns one 220-pixel round element in a corner FPS times a second (30 by default), as the
// pinned minimap of the program turns with the player: what the engine alone costs to animate that
// much of the window (the floor of the map benchmarks); the page's setFloorFps(FPS) changes the
// rate, 0 stops it. With --url=URL the window shows that page
// instead (the voice benchmark's floor loads its room client so).
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <cstdio>

#include "scene_graph_choice.hpp"

namespace {

// The program's bridge, minus the program: answers are filler text of the asked-for length.
class EchoBridge : public QObject {
  Q_OBJECT

 public:
  EchoBridge(int answer_delay_ms, QObject* parent) : QObject(parent), answer_delay_ms(answer_delay_ms) {}
  const int answer_delay_ms;

 public slots:
  void invoke(int id, const QString& name, const QString& args_json) {
    const int bytes = QJsonDocument::fromJson(args_json.toUtf8()).object().value(QStringLiteral("bytes")).toInt();
    const QString answer = QStringLiteral("\"%1\"").arg(QString(qMax(0, bytes - 2), QLatin1Char('x')));
    Q_UNUSED(name);
    QTimer::singleShot(answer_delay_ms, this, [this, id, answer] { emit reply(id, true, answer); });
  }
  void emit_event(int id, const QString& name, const QString& payload_json) {
    emit event(name, payload_json);
    emit reply(id, true, QStringLiteral("null"));
  }

 signals:
  void reply(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& json);
};

// The page side: the web channel client, then one timer per traffic entry.
QString traffic_script(const QString& traffic_json) {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString source;
  if (channel_js.open(QIODevice::ReadOnly)) source = QString::fromUtf8(channel_js.readAll());
  source += QStringLiteral(R"JS(
;(function () {
  const traffic = %1;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    const native = channel.objects.echo;
    const pending = new Map();
    let nextId = 1;
    native.reply.connect(function (id, ok, json) {
      const done = pending.get(id);
      pending.delete(id);
      if (done) done(JSON.parse(json));
    });
    native.event.connect(function (name, json) { JSON.parse(json); });
    // each entry on its own phase, as the program's polls start apart and drift apart
    traffic.forEach(function (entry, i) {
      const filler = 'x'.repeat(Math.max(0, entry.bytes - 12));
      setTimeout(function () {
        setInterval(function () {
          const id = nextId++;
          pending.set(id, function () {});
          if (entry.kind === 'emit') native.emit_event(id, 'traffic-' + i, JSON.stringify({ filler: filler }));
          else native.invoke(id, 'traffic-' + i, JSON.stringify({ bytes: entry.bytes }));
        }, entry.everyMs);
      }, (entry.everyMs * (i + 1)) / (traffic.length + 1));
    });
  });
})();
)JS");
  return source.arg(traffic_json);
}

// One 220-pixel round element turned 30 times a second (a timer, then the frame it asks for).
constexpr const char* kAnimatedPage = R"HTML(<!doctype html><title>blank</title>
<style>
html, body { margin: 0; background: transparent; }
#holder { position: fixed; left: 24px; bottom: 24px; width: 220px; height: 220px; border-radius: 50%; overflow: hidden; }
#turning { position: absolute; inset: -40px; will-change: transform;
  background: conic-gradient(#1d3b2a, #49704f, #c9b27a, #2b4f6e, #1d3b2a); }
</style>
<div id="holder"><div id="turning"></div></div>
<script>
let angle = 0;
let timer = null;
const turning = document.getElementById('turning');
function turn() {
  angle = (angle + 3) % 360;
  turning.style.transform = 'rotate(' + angle + 'deg)';
  schedule();
}
// the timer leaves a few milliseconds for the frame it asks for; 0 frames a second stops the turning
function schedule() {
  clearTimeout(timer);
  if (window.floorFps > 0) timer = setTimeout(() => requestAnimationFrame(turn), Math.max(0, 1000 / window.floorFps - 4));
}
window.setFloorFps = (fps) => {
  window.floorFps = fps;
  schedule();
};
window.setFloorFps(%1);
</script>)HTML";

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tarn::platform::qt::apply_scene_graph_choice();
  QString traffic;
  bool translucent = false;
  int animate_fps = 0;
  QString url;
  int answer_delay_ms = 0;
  for (const QString& arg : QApplication::arguments().mid(1)) {
    if (arg.startsWith(QStringLiteral("--bridge-traffic="))) {
      traffic = arg.mid(int(sizeof("--bridge-traffic=")) - 1);
      if (!QJsonDocument::fromJson(traffic.toUtf8()).isArray()) {
        std::fprintf(stderr, "--bridge-traffic takes a JSON list\n");
        return 2;
      }
    } else if (arg.startsWith(QStringLiteral("--answer-delay-ms="))) {
      answer_delay_ms = qMax(0, arg.mid(int(sizeof("--answer-delay-ms=")) - 1).toInt());
    } else if (arg == QStringLiteral("--translucent")) {
      translucent = true;
    } else if (arg == QStringLiteral("--animate")) {
      animate_fps = 30;
    } else if (arg.startsWith(QStringLiteral("--animate="))) {
      animate_fps = arg.mid(int(sizeof("--animate=")) - 1).toInt();
      if (animate_fps < 1 || animate_fps > 240) {
        std::fprintf(stderr, "--animate takes 1 to 240 frames a second\n");
        return 2;
      }
    } else if (arg.startsWith(QStringLiteral("--url="))) {
      url = arg.mid(int(sizeof("--url=")) - 1);
    }
  }

  QWebEngineView view;
  view.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  if (translucent) {
    view.setAttribute(Qt::WA_TranslucentBackground);
    view.page()->setBackgroundColor(Qt::transparent);
  }
  if (!traffic.isEmpty()) {
    auto* channel = new QWebChannel(view.page());
    channel->registerObject(QStringLiteral("echo"), new EchoBridge(answer_delay_ms, channel));
    view.page()->setWebChannel(channel);
    QWebEngineScript script;
    script.setName(QStringLiteral("bridge-traffic"));
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setSourceCode(traffic_script(traffic));
    view.page()->scripts().insert(script);
  }
  view.setGeometry(QApplication::primaryScreen()->geometry());
  const bool animate = animate_fps > 0;
  const QString html =
      animate ? QString::fromUtf8(kAnimatedPage).arg(animate_fps) : QStringLiteral("<!doctype html><title>blank</title>");
  if (!url.isEmpty()) view.setUrl(QUrl(url));
  else if (traffic.isEmpty() && !animate) view.setUrl(QUrl(QStringLiteral("about:blank")));
  else view.setHtml(html, QUrl(QStringLiteral("https://blank.invalid/")));
  view.show();
  return QApplication::exec();
}

#include "blank_page.moc"
