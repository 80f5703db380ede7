/*
 * Carries calls from a page's script into the application and brings the answers back, matched by
 * the id the page gave each call. The slots first check the address of the page; those that take
 * text then bound its length, and those that take JSON check its nesting depth before parsing it.
 * Refusals and immediate results go out through answer(), while a command may answer later through
 * its responder, which queues the reply to the bridge. The script at the end is the page's side of
 * this: it turns the slots into promises and the event signal into listener calls.
 */
#include "bridge.hpp"

#include <QFile>
#include <QMetaObject>
#include <QWebEnginePage>
#include <initializer_list>
#include <optional>
#include <string>

#include "app_origin.hpp"
#include "qt_app_impl.hpp"
#include "tarn/context/context.hpp"

namespace tarn::platform::qt {

namespace {

// Answers a command call on the bridge of the page that made it, on the main thread. The page may
// be gone by then; the answer is dropped.
class BridgeResponder final : public CommandResponder {
 public:
  BridgeResponder(QPointer<Bridge> bridge, int id) : bridge_(std::move(bridge)), id_(id) {}

 protected:
  // The value becomes text on the calling thread, and the queued call captures copies instead of
  // this, so the responder may be destroyed before the call runs. The bridge is checked here
  // because invokeMethod needs a living object, and again when the call runs.
  void deliver(bool ok, Json value) override {
    QString json = QString::fromStdString(json_to_string(value));
    QPointer<Bridge> bridge = bridge_;
    int id = id_;
    if (!bridge) return;
    QMetaObject::invokeMethod(
        bridge.data(),
        [bridge, id, ok, json] {
          if (bridge) bridge->deliver_reply(id, ok, json);
        },
        Qt::QueuedConnection);
  }

 private:
  QPointer<Bridge> bridge_;
  int id_;
};

// The longest message a page may send, in UTF-16 code units (a script string's length) over all
// of its texts: far above the largest real one (a drawn-area report of 64 rectangles, a keybind
// record), and refused before it is converted or parsed, so that no message holds up the main thread.
constexpr qsizetype kPageMessageMax = 1024 * 1024;

// Gives the refusal text, or nothing when the sum of the lengths is within the limit. A 6-unit
// name with 1048570 units of arguments makes exactly 1048576 and passes; one unit more is refused.
std::optional<std::string> oversized(std::initializer_list<const QString*> texts) {
  qsizetype length = 0;
  for (const QString* text : texts) length += text->size();
  if (length <= kPageMessageMax) return std::nullopt;
  return "message too large for the bridge: " + std::to_string(length) + " characters, at most " +
         std::to_string(kPageMessageMax);
}

}  // namespace

// The page becomes the QObject parent and so deletes the bridge with itself. The application is
// held by reference and must outlive the bridge.
Bridge::Bridge(QtApp& app, QString label, QWebEnginePage* page)
    : QObject(page), app_(app), label_(std::move(label)), page_(page) {}

// Reads the address anew on every call, because a page can navigate elsewhere while its bridge
// object stays the same.
bool Bridge::from_own_origin() const {
  if (!page_) return false;
  return is_app_origin(page_->url());
}

void Bridge::answer(int id, bool ok, const Json& value) {
  emit reply(id, ok, QString::fromStdString(json_to_string(value)));
}

void Bridge::invoke(int id, const QString& name, const QString& args_json) {
  if (!from_own_origin()) {
    answer(id, false, Json("the program's commands answer only its own page"));
    return;
  }
  if (auto refused = oversized({&name, &args_json})) {
    answer(id, false, Json(*refused));
    return;
  }
  CommandCall call;
  call.name = name.toStdString();
  const std::string args_text = args_json.toStdString();
  // Depth is measured on the raw text, since json_from_checked_slice comes after this check and
  // has to be given text that passed it.
  if (auto too_deep = json_depth_error(args_text)) {
    answer(id, false, Json("invalid args for command `" + call.name + "`: " + *too_deep));
    return;
  }
  auto args = json_from_checked_slice<Json>(args_text);
  // Handlers can count on an object: text that fails to parse, or parses to something else such as
  // [1,2], becomes {}.
  call.args = args && args->is_object() ? std::move(*args) : Json::object();
  // The label comes from the bridge and not from the message, so a page cannot name another window
  // as the caller.
  call.window_label = label_.toStdString();
  call.app = app_.clone_app_handle();
  call.responder = std::make_shared<BridgeResponder>(QPointer<Bridge>(this), id);
  // A second reference is kept because the handler receives the call as mutable and may move the
  // responder out of it. The rejection below still needs one.
  auto responder = call.responder;
  bool handled = app_.handle_command(call);
  // False also covers an application without an invoke handler. A handled command gets no answer
  // here, as its responder gives it, perhaps after this slot has returned.
  if (!handled) responder->reject("Command " + call.name + " not found");
}

void Bridge::emit_event(int id, const QString& name, const QString& payload_json) {
  if (!from_own_origin()) {
    answer(id, false, Json("the program's events are open only to its own page"));
    return;
  }
  if (auto refused = oversized({&name, &payload_json})) {
    answer(id, false, Json(*refused));
    return;
  }
  const std::string payload_text = payload_json.toStdString();
  if (auto too_deep = json_depth_error(payload_text)) {
    answer(id, false, Json("invalid payload for event `" + name.toStdString() + "`: " + *too_deep));
    return;
  }
  auto payload = json_from_checked_slice<Json>(payload_text);
  const Json value = payload ? *payload : Json();
  // A handler registered for this event hears it before the windows do. Its error goes back to the
  // page and stops the event; an event without a handler passes.
  if (auto heard = app_.hear_page_event(label_.toStdString(), name.toStdString(), value); !heard) {
    answer(id, false, Json(heard.error()));
    return;
  }
  // Reaches every window that has a bridge, the sender's included. Delivery is queued on the main
  // thread, so the success reply below is emitted before the event.
  app_.emit_event(name.toStdString(), value);
  answer(id, true, Json());
}

void Bridge::close(int id) {
  if (!from_own_origin()) {
    answer(id, false, Json("not allowed"));
    return;
  }
  // Answered before closing, because the page waiting for the reply may go away with its window. A
  // label without a window still gets success.
  answer(id, true, Json());
  if (auto window = app_.get_window(label_.toStdString())) (void)window->close();
}

void Bridge::open_url(int id, const QString& url) {
  if (!from_own_origin()) {
    answer(id, false, Json("not allowed"));
    return;
  }
  if (auto refused = oversized({&url})) {
    answer(id, false, Json(*refused));
    return;
  }
  // The address is matched against the context's opener permissions before it reaches the system
  // opener; a refusal or failure comes back as the rejection text.
  auto opened = app_.open_url_checked(url.toStdString());
  if (opened) answer(id, true, Json());
  else answer(id, false, Json(opened.error()));
}

QString bridge_bootstrap_script() {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString source;
  // The channel library goes in front because the script below uses QWebChannel as soon as it
  // runs. If the resource cannot be opened, that script finds no QWebChannel and returns without
  // defining window.__TARN_BRIDGE__.
  if (channel_js.open(QIODevice::ReadOnly)) source = QString::fromUtf8(channel_js.readAll());
  // Each call takes the next id and waits in pending; its reply removes the entry, so a second
  // reply with the same id is ignored. Listeners are wrapped, so one handler registered twice is
  // called twice and each returned function removes only its own registration. Handlers run over a
  // copy of the set, which lets them unsubscribe during an event. MESSAGE_MAX must change together
  // with kPageMessageMax.
  source += QStringLiteral(R"JS(
;(function () {
  'use strict';
  if (window.__TARN_BRIDGE__ || typeof QWebChannel === 'undefined' || !window.qt || !qt.webChannelTransport) return;
  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;
  window.__TARN_BRIDGE__ = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      const native = channel.objects.tarn;
      native.reply.connect(function (id, ok, json) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        let value = null;
        try { value = JSON.parse(json); } catch (e) { value = String(json); }
        if (ok) call.resolve(value); else call.reject(value);
      });
      native.event.connect(function (name, json) {
        const set = listeners.get(name);
        if (!set) return;
        let payload = null;
        try { payload = JSON.parse(json); } catch (e) { return; }
        for (const handler of Array.from(set)) {
          try { handler(payload); } catch (e) { console.error(e); }
        }
      });
      // Refused here before it is sent, as the program refuses it: see kPageMessageMax.
      const MESSAGE_MAX = 1048576;
      function call(slot, args) {
        let length = 0;
        for (const arg of args) if (typeof arg === 'string') length += arg.length;
        if (length > MESSAGE_MAX)
          return Promise.reject('message too large for the bridge: ' + length + ' characters, at most ' + MESSAGE_MAX);
        return new Promise(function (res, rej) {
          const id = nextId++;
          pending.set(id, { resolve: res, reject: rej });
          native[slot].apply(native, [id].concat(args));
        });
      }
      resolve(Object.freeze({
        label: native.label,
        invoke: function (name, args) {
          return call('invoke', [String(name), JSON.stringify(args === undefined ? {} : args)]);
        },
        listen: function (event, handler) {
          let set = listeners.get(event);
          if (!set) { set = new Set(); listeners.set(event, set); }
          const wrapped = function (payload) { handler(payload); };
          set.add(wrapped);
          return function () { set.delete(wrapped); };
        },
        emit: function (event, payload) {
          return call('emit_event', [String(event), JSON.stringify(payload === undefined ? null : payload)]);
        },
        close: function () { return call('close', []); },
        openUrl: function (url) { return call('open_url', [String(url)]); },
      }));
    });
  });
})();
)JS");
  return source;
}

}  // namespace tarn::platform::qt
