/*
 * Tells a callback whether a compositing manager is running, by following who owns the screen's
 * _NET_WM_CM_S selection. start opens a private connection, subscribes to owner changes and only
 * then launches the thread in Session::run, which reports the first state and afterwards each
 * change. The callback therefore runs on that thread. Destroying the watch destroys the Session,
 * which wakes the thread and joins it before closing what it uses.
 */
#include "tarn/platform/x11/compositing_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tarn::platform::x11 {

// start fills in the fields before the thread exists, and from then on the thread uses them
// without a lock. A Session left half built by an early return is still cleaned up, as the
// destructor tests each resource.
struct CompositingManagerWatch::Session {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_atom_t selection = XCB_ATOM_NONE;
  std::uint8_t xfixes_first_event = 0;
  int wake_fd = -1;
  std::function<void(bool)> on_change;
  std::thread thread;

  // The join comes before the closing, or run would go on using a closed descriptor and a freed
  // connection. The watch must not be destroyed from inside the callback, because a thread cannot
  // join itself.
  ~Session() {
    if (thread.joinable()) {
      // An eventfd takes 8-byte writes and stays readable until read, so the wake-up is not lost
      // if it comes before the thread reaches poll.
      const std::uint64_t one = 1;
      (void)!write(wake_fd, &one, sizeof one);
      thread.join();
    }
    if (wake_fd >= 0) close(wake_fd);
    if (c) xcb_disconnect(c);
  }

  // Whether the selection has an owner now; none when the server does not answer.
  std::optional<bool> owned() const {
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    if (!reply) return std::nullopt;
    const bool has_owner = reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    return has_owner;
  }

  void run() {
    pthread_setname_np(pthread_self(), "compositor-watch");
    std::optional<bool> reported = owned();
    // Without an answer the callback hears false, but reported stays empty, so the next answer is
    // passed on even if it is false too.
    on_change(reported.value_or(false));
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      bool changed = false;
      // The queue is drained before sleeping, because waiting for a reply in owned() can already
      // have read events off the socket, and poll would not wake for those.
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        // The mask strips the bit that marks events sent by other clients. Extension events are
        // numbered from a base the server assigns.
        if ((event->response_type & 0x7f) == xfixes_first_event + XCB_XFIXES_SELECTION_NOTIFY) changed = true;
        std::free(event);
      }
      if (xcb_connection_has_error(c)) return;
      if (changed) {
        // The owner is asked again rather than read from the event: several changes may have come.
        const auto now = owned();
        // When one manager replaces another and the answer is true both times, the callback is not
        // called again.
        if (now && now != reported) {
          reported = now;
          on_change(*now);
        }
        // Goes back to the queue rather than to poll, since the call to owned() may have queued
        // more events.
        continue;
      }
      const int ready = poll(fds, 2, -1);
      // An interrupted poll simply goes round again.
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && (fds[1].revents & POLLIN)) return;
    }
  }
};

CompositingManagerWatch::CompositingManagerWatch(std::unique_ptr<Session> session) : session_(std::move(session)) {}

CompositingManagerWatch::~CompositingManagerWatch() = default;

Result<std::unique_ptr<CompositingManagerWatch>> CompositingManagerWatch::start(std::function<void(bool)> on_change,
                                                                                const char* display) {
  auto s = std::make_unique<Session>();
  int screen_number = 0;
  s->c = xcb_connect(display && *display ? display : nullptr, &screen_number);
  if (xcb_connection_has_error(s->c)) return fail("could not connect to the X server");
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(s->c));
  // The number comes from the display name: for ":0.1" it is 1, so the iterator moves one step.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return fail("the X server has no screen " + std::to_string(screen_number));
  s->root = screens.data->root;

  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(s->c, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return fail("the X server has no XFixes extension");
  s->xfixes_first_event = xfixes->first_event;
  // XFixes must be asked for its version before its requests are used.
  auto* version = xcb_xfixes_query_version_reply(s->c, xcb_xfixes_query_version(s->c, 2, 0), nullptr);
  if (!version) return fail("the X server has no XFixes extension");
  std::free(version);

  const std::string name = "_NET_WM_CM_S" + std::to_string(screen_number);
  // The 0 has the atom created if it does not exist yet, so the selection can be followed before
  // any manager has started.
  auto* atom = xcb_intern_atom_reply(s->c, xcb_intern_atom(s->c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  if (!atom) return fail("the X server did not answer for " + name);
  s->selection = atom->atom;
  std::free(atom);

  // Followed before the first look at the owner, so that no change after it goes unseen.
  xcb_void_cookie_t select = xcb_xfixes_select_selection_input_checked(
      s->c, s->root, s->selection,
      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  if (xcb_generic_error_t* error = xcb_request_check(s->c, select)) {
    std::free(error);
    return fail("the X server refused to report the owner of " + name);
  }

  s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd < 0) return fail("could not make the watch's wake-up descriptor");
  s->on_change = std::move(on_change);
  // The thread keeps a plain pointer, which stays valid when the unique_ptr moves into the watch
  // because the Session itself does not move.
  Session* raw = s.get();
  s->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<CompositingManagerWatch>(new CompositingManagerWatch(std::move(s)));
}

}  // namespace tarn::platform::x11
