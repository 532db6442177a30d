/*
 * Hosts the page in a GTK window with a WebKit view and carries messages both ways. Calls posted
 * by the page arrive in Impl::receive and go to the handler on a runtime worker; answers and
 * events come back through queue_script, which may be called from other threads, and drain hands
 * them to the view on the GTK thread. Pages and message documents are served under the window's
 * own URI scheme. The handler is set before run(), which builds the window, holds its thread in
 * the GTK loop and cleans up afterwards; stop() ends that loop.
 */
#include "window/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <deque>
#include <mutex>

#include "command/wire.h"
#include "platform/glib_text.h"
#include "platform/opener.h"
#include "runtime/runtime.h"
#include "shell/message_route.h"

namespace kelm::window {

using command::CallHandler;
using command::CallReply;
using command::DialogDone;
using command::DialogRequest;
using command::Host;
using command::Json;
using command::PageCall;
using command::Route;

using command::deliver_call;
using command::event_message;
using command::result_message;
using command::to_line;

namespace {

using platform::error_text;
using platform::GText;

// The receive function of the page's bridge.
constexpr std::string_view kReceiveFunction = "window.__kelm_receive";

// What the window adds to every page: drag regions move the window, and a double click on one
// maximises or restores it. Only a press on the marked element itself counts, so the controls
// inside a drag region keep their clicks.
constexpr const char* kDragScript = R"js(
(() => {
  const post = (cmd) => window.webkit.messageHandlers.kelm.postMessage(
      JSON.stringify({ t: "invoke", id: null, cmd, args: {} }));
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute("data-drag-region")) return;
    event.preventDefault();
    post(event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging");
  }, true);
})();
)js";

// Runs f once on the GTK thread (the default main context), later and never re-entrantly; jobs
// run in the order they were queued.
template <class F>
void on_gtk_thread(F f) {
  // GLib passes on only a pointer, so the callable moves to the heap. It is freed by the destroy
  // notify rather than by the callback, so it is also freed if the source is removed before it
  // ran.
  auto* job = new F(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<F*>(data); });
}

// Documents that carry their own content or none, so showing them fetches nothing from another
// site; decide lets the view load them like its own pages.
bool is_inert_document(std::string_view uri) {
  return uri.starts_with("about:") || uri.starts_with("data:") || uri.starts_with("blob:");
}

}  // namespace

// Yields one statement that calls the page's receive function with the message as a literal. The
// typeof test makes it do nothing on a document that has not defined the function. Invalid UTF-8
// in a string is replaced, where the default of dump would throw.
std::string receive_script(const Json& message) {
  std::string json = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  // JSON allows U+2028 and U+2029 raw inside strings; older script parsers end a line there.
  std::string escaped;
  escaped.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9. The casts are needed because plain
    // char may be signed, and a negative value would never equal 0xe2.
    if (i + 2 < json.size() && static_cast<unsigned char>(json[i]) == 0xe2 &&
        static_cast<unsigned char>(json[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(json[i + 2]) == 0xa8 || static_cast<unsigned char>(json[i + 2]) == 0xa9)) {
      escaped += static_cast<unsigned char>(json[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Two here and one from the loop pass over the three bytes just replaced.
      i += 2;
      continue;
    }
    escaped += json[i];
  }
  return "typeof " + std::string(kReceiveFunction) + " === \"function\" && " + std::string(kReceiveFunction) + "(" +
         escaped + ");";
}

// Held by shared_ptr because queued GTK jobs and the message coroutine can outlast the WindowHost
// that started them. Its state falls into three groups: what is set up before the loop runs, what
// only the GTK thread touches, and what the mutex guards.
struct WindowHost::Impl : std::enable_shared_from_this<WindowHost::Impl> {
  Impl(runtime::Runtime& rt, WindowOptions opts) : runtime(rt), options(std::move(opts)) {}

  // A reference only: the runtime must outlive this object and the work it has spawned.
  runtime::Runtime& runtime;
  WindowOptions options;
  // Not owned. Set by WindowHost's constructor and used to open links and to address replies.
  Host* host = nullptr;
  // Read without a lock on the GTK thread, so it has to be in place before the page can make its
  // first call.
  CallHandler handler;
  // Atomic because emit takes numbers without holding the mutex; the first event gets 1.
  std::atomic<std::uint64_t> next_event{1};

  // Whether `window` is set, for other threads.
  std::atomic<bool> window_open{false};
  // GTK thread only.
  GtkWidget* window = nullptr;
  // Belongs to the window that contains it and is cleared together with `window`; code that runs
  // later on the GTK thread checks it for null.
  WebKitWebView* view = nullptr;
  // `loaded` and `answered` are the two conditions of the snapshot and can come true in either
  // order.
  bool loaded = false;
  bool answered = false;
  // A member, so the script's text stays alive after maybe_snapshot has returned.
  std::string settle_script;
  bool snapshot_taken = false;

  // Scripts waiting for the GTK thread, in the order delivered; one idle drains them.
  std::mutex mutex;
  std::deque<std::string> outbox;
  // Whether the outbox holds an answer to a call, not only events; drain moves it on to
  // `answered`.
  bool outbox_has_answer = false;
  // True from the moment a drain is queued until it has taken the outbox, so at most one is
  // pending.
  bool drain_scheduled = false;
  // Once set, queue_script drops what it is given.
  bool closing = false;
  // `stop_asked` and `running` settle a stop() that comes before the loop starts; see run().
  bool stop_asked = false;
  bool running = false;

  std::string origin() const { return options.scheme + "://localhost"; }

  bool own_uri(std::string_view uri) const {
    const std::string prefix = origin() + "/";
    return uri == origin() || uri.starts_with(prefix);
  }

  // The options list which operations the window may perform itself; a command outside that list
  // goes to the handler.
  bool window_operation(std::string_view cmd) const {
    return std::find(options.window_operations.begin(), options.window_operations.end(), cmd) !=
           options.window_operations.end();
  }

  // Only the first script after a drain schedules a new one; later ones join the outbox and are
  // carried by the drain already queued. Ten events sent in a burst can thus cost a single call
  // into the web view.
  void queue_script(std::string script, bool is_answer) {
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      outbox.push_back(std::move(script));
      if (is_answer) outbox_has_answer = true;
      if (drain_scheduled) return;
      drain_scheduled = true;
    }
    // Done after the lock is released. The captured shared_ptr keeps Impl alive until the drain
    // has run.
    on_gtk_thread([self = shared_from_this()] { self->drain(); });
  }

  // Takes the whole outbox in one swap, so other threads wait only for that and not for WebKit.
  // The flag is reset in the same locked block: a script added afterwards finds it false and
  // schedules the next drain, so none is left behind.
  void drain() {
    std::deque<std::string> scripts;
    bool had_answer = false;
    {
      std::lock_guard lock(mutex);
      scripts.swap(outbox);
      had_answer = outbox_has_answer;
      outbox_has_answer = false;
      drain_scheduled = false;
    }
    // The window can be destroyed between queueing and draining; the scripts then have no page to
    // go to and are dropped.
    if (view == nullptr) return;
    std::string batch;
    for (auto& script : scripts) batch += script + "\n";
    webkit_web_view_evaluate_javascript(view, batch.data(), static_cast<gssize>(batch.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    // A batch of events alone does not count: the snapshot waits until the page has been given the
    // result of a call.
    if (had_answer) {
      answered = true;
      maybe_snapshot();
    }
  }

  // The page's call, as posted by its bridge; handed to the handler on a runtime worker.
  void receive(std::string text) {
    // A frame that cannot be read as a call is answered with the refusal receive_frame made. That
    // refusal is not marked as an answer, so it does not bring the snapshot nearer.
    command::Received received = command::receive_frame(text);
    if (!received.call) {
      queue_script(receive_script(received.refusal), false);
      return;
    }
    auto& invoke = received.call;
    if (invoke->cmd.starts_with("plugin:window|")) {
      // Window operations need the pointer's press on this thread; anything else of the window's
      // area is left to the handler, which refuses or answers it.
      if (window_operation(invoke->cmd) && run_window_operation(invoke->cmd)) {
        // The drag script posts a null id and waits for nothing, so only calls with an id get a
        // result.
        if (!invoke->id.is_null()) queue_script(receive_script(command::result_message(invoke->id, true, nullptr)), true);
        return;
      }
    }
    PageCall call{std::move(invoke->cmd), std::move(invoke->args), CallReply(host, 0, std::move(invoke->id))};
    // The job takes its own copy of the handler and the call itself, so the worker does not touch
    // Impl's fields and the GTK thread stays free while the handler works.
    boost::asio::post(runtime.executor(), [handler = handler, call = std::move(call)]() mutable {
      command::deliver_call(handler, std::move(call));
    });
  }

  // Returns whether the operation was done; false makes receive pass the call to the handler.
  bool run_window_operation(std::string_view cmd) {
    if (window == nullptr) return false;
    if (cmd == "plugin:window|internal_toggle_maximize") {
      if (gtk_window_is_maximized(GTK_WINDOW(window))) {
        gtk_window_unmaximize(GTK_WINDOW(window));
      } else {
        gtk_window_maximize(GTK_WINDOW(window));
      }
      return true;
    }
    if (cmd == "plugin:window|start_dragging") {
      // A display may lack a seat and a seat may lack a pointer, so the chain is tested link by
      // link before a position is asked for.
      GdkDisplay* display = gtk_widget_get_display(window);
      GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return false;
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // The press reaches this code as a script message without its GDK event, so the position is
      // asked of the device and the time is given as current. Button 1 is the one the drag script
      // reacts to.
      gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
      return true;
    }
    return false;
  }

  // Ends the request with a not-found error carrying `why`. The request takes what it needs from
  // the error, which is freed here.
  static void refuse(WebKitURISchemeRequest* request, const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // Answers a request with a file held in memory. The body is copied because WebKit reads the
  // stream after this function has returned, when `file` may be gone.
  static void respond(WebKitURISchemeRequest* request, const shell::PageFile& file) {
    const gsize size = file.body.size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(file.body.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, and the response below holds one to the
    // stream, so the local references can be dropped at once.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
    // Only a file that brings a policy gets the header; none is made up for the others.
    if (file.security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", file.security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // A message's document reads the store: the read runs on the blocking pool and the answer is
  // finished on the GTK thread, which never waits for it.
  static boost::asio::awaitable<void> fetch_message(std::shared_ptr<Impl> self, WebKitURISchemeRequest* request,
                                                    shell::MessageRequest wanted) {
    // The source and the wanted message are copied into the job, so the pool thread uses nothing
    // of Impl. `self` is a parameter by value and keeps Impl alive in the coroutine while it
    // waits.
    auto source = self->options.messages;
    auto job = [source, wanted = std::move(wanted)]() { return source(wanted); };
    auto file = co_await self->runtime.on_blocking_pool(std::move(job));
    on_gtk_thread([request, file = std::move(file)] {
      // Three outcomes: the read failed and its error is passed on, it worked but found no
      // message, or there is a document to send.
      if (!file) {
        refuse(request, file.error().c_str());
      } else if (!*file) {
        refuse(request, "no stored message has this id");
      } else {
        respond(request, **file);
      }
      // Gives back the reference serve_message took, whichever branch finished the request.
      g_object_unref(request);
    });
  }

  // Cuts the query out of the address: from "...?id=5#top" it first takes "id=5#top", then "id=5".
  // An address without a question mark gives an empty query, which read_message_query has to
  // judge.
  void serve_message(WebKitURISchemeRequest* request, std::string_view uri) {
    std::string_view query;
    if (const auto mark = uri.find('?'); mark != std::string_view::npos) query = uri.substr(mark + 1);
    if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    auto wanted = shell::read_message_query(query);
    if (!wanted) return refuse(request, "a message is asked for by its id");
    // Without a message source the page gets the same sentence as for an unknown id.
    if (!options.messages) return refuse(request, "no stored message has this id");
    // WebKit may drop its reference once the scheme callback returns, but the answer comes later,
    // so the request is held until fetch_message has finished it.
    g_object_ref(request);
    runtime.spawn("message document", fetch_message(shared_from_this(), request, std::move(*wanted)));
  }

  // Checks the origin first, so the scheme under another host gets no content. The message path is
  // taken out before the page files are asked, and an empty path means "/".
  void serve_scheme(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (uri == nullptr || !own_uri(uri) || !options.pages) return refuse(request, "not part of the page");
    if (path != nullptr && std::string_view(path) == shell::kMessagePath) return serve_message(request, uri);
    auto file = options.pages(path != nullptr && *path != '\0' ? path : "/");
    if (!file) return refuse(request, file.error().c_str());
    respond(request, *file);
  }

  // Keeps the web view on the page's own origin. Links the founder opens with the opener's rules
  // (target _blank or Ctrl/Shift held, primary button, no Meta or Alt, a web, mail or phone
  // address) go to the desktop's handler instead; every other way out is ignored.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Decisions about responses are not navigation and are left to WebKit.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // A request for a new window does not pass here even for the page's own address, since the
    // program shows a single web view.
    if (!new_window && (own_uri(target) || is_inert_document(target))) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
    // Super counts like Meta, because keyboards and desktops report that key under either mask.
    const bool meta_or_alt = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK | GDK_MOD1_MASK)) != 0;
    const bool ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    // A plain click on a web link without target _blank meets neither new_window nor
    // ctrl_or_shift, so it does nothing.
    if (link && primary && !meta_or_alt && (new_window || ctrl_or_shift) && platform::is_openable_link(target)) {
      if (auto opened = host->open_url(target); !opened) {
        std::fprintf(stderr, "kelm: could not open a link: %s\n", opened.error().c_str());
      }
    }
    // Reached also after the desktop has opened the link: the view itself must stay where it is.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Called when a load finishes and when an answer has been handed to the page; whichever comes
  // second gets past the test. An empty snapshot path turns the feature off.
  void maybe_snapshot() {
    if (options.snapshot_path.empty() || snapshot_taken || !loaded || !answered || view == nullptr) return;
    // Set before the asynchronous steps begin, so a further load or answer in the meantime does
    // not start a second picture.
    snapshot_taken = true;
    // The smoke test's walk first, when there is one; then two animation frames, so what it
    // led to has been drawn before the picture is taken.
    settle_script = "const answer = await (async () => {\n" + options.snapshot_script +
                    "\n})();\n"
                    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));\n"
                    "return String(answer);";
    // The text is a function body that uses await and return, which this call accepts and a plain
    // evaluation does not. Its callback runs once the returned promise has settled.
    webkit_web_view_call_async_javascript_function(
        view, settle_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          GError* failed = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failed);
          // A failed script is reported, but the picture is still taken, so there is something to
          // look at.
          if (value == nullptr) {
            std::fprintf(stderr, "kelm: the window script failed: %s\n", error_text(failed).c_str());
          } else {
            // With no script the wrapper still returns the text "undefined", which is not worth
            // printing.
            if (!self->options.snapshot_script.empty()) {
              const GText text(jsc_value_to_string(value));
              std::fprintf(stderr, "kelm: the window script answered: %s\n", text ? text.get() : "");
            }
            g_object_unref(value);
          }
          webkit_web_view_get_snapshot(
              WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
              [](GObject* view, GAsyncResult* shot, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), shot, &error);
                // No surface means there is nothing to write or free, only the error to report.
                if (surface == nullptr) {
                  std::fprintf(stderr, "kelm: the window snapshot failed: %s\n", error_text(error).c_str());
                  return;
                }
                const cairo_status_t written = cairo_surface_write_to_png(surface, self->options.snapshot_path.c_str());
                cairo_surface_destroy(surface);
                if (written != CAIRO_STATUS_SUCCESS) {
                  std::fprintf(stderr, "kelm: the window snapshot could not be written: %s\n",
                               cairo_status_to_string(written));
                  return;
                }
                std::fprintf(stderr, "kelm: window snapshot of %s written to %s\n",
                             webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view)), self->options.snapshot_path.c_str());
              },
              self);
        },
        this);
  }

  // Runs on the GTK thread and returns while the dialog is still open; the result comes through
  // `done` from the response signal. An empty list means the dialog was cancelled or closed.
  // Without a window the dialog has no parent.
  void show_dialog_now(DialogRequest request, DialogDone done) {
    using Kind = DialogRequest::Kind;
    GtkWindow* parent = window != nullptr ? GTK_WINDOW(window) : nullptr;
    if (request.kind == Kind::kMessage || request.kind == Kind::kConfirm) {
      const bool confirm = request.kind == Kind::kConfirm;
      // The text goes in through "%s", so a percent sign in the message is shown and not read as a
      // format.
      GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                 confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                                 confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                                 request.message.c_str());
      if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      // The signal carries only a pointer, so `done` moves to the heap; the response handler takes
      // it into a unique_ptr, which frees it after the call.
      auto* slot = new DialogDone(std::move(done));
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<DialogDone> finish(static_cast<DialogDone*>(data));
                         std::vector<std::string> chosen;
                         // OK is reported as the single entry "yes"; another response, such as
                         // Cancel or closing the box, leaves the list empty.
                         if (response == GTK_RESPONSE_OK) chosen.emplace_back("yes");
                         // The box goes away before `done` is called, so whatever that does next,
                         // such as opening another dialog, does not happen behind this one.
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*finish)(std::move(chosen));
                       }),
                       slot);
      gtk_widget_show(dialog);
      return;
    }
    // A kind other than message or confirm ends up here; kOpenFolder picks folders and the rest
    // pick files.
    const bool folder = request.kind == Kind::kOpenFolder;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.empty() ? nullptr : request.title.c_str(), parent,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request.multiple ? TRUE : FALSE);
    auto* slot = new DialogDone(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<DialogDone> finish(static_cast<DialogDone*>(data));
                       std::vector<std::string> chosen;
                       // The names are copied into strings before the list, which belongs to the
                       // caller along with its entries, is freed.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* item = names; item != nullptr; item = item->next) {
                           chosen.emplace_back(static_cast<const char*>(item->data));
                         }
                         g_slist_free_full(names, g_free);
                       }
                       // The native chooser is a plain object and not a widget, so it is released
                       // by dropping the reference its creation gave.
                       g_object_unref(d);
                       (*finish)(std::move(chosen));
                     }),
                     slot);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // The page's alert and confirm become the desktop's own message boxes; the page's script waits
  // for the founder's answer as it would in a browser.
  gboolean script_dialog(WebKitScriptDialog* dialog) {
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    DialogRequest request;
    request.kind = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? DialogRequest::Kind::kConfirm : DialogRequest::Kind::kMessage;
    request.title = options.title;
    request.message = webkit_script_dialog_get_message(dialog);
    // TRUE is returned before the founder has answered, so the reference keeps the dialog object
    // usable until the callback below.
    webkit_script_dialog_ref(dialog);
    show_dialog_now(std::move(request), [dialog, type](Result<std::vector<std::string>> chosen) {
      if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        // Only an OK confirms; a cancelled box and a failed dialog both count as no.
        webkit_script_dialog_confirm_set_confirmed(dialog, chosen && !chosen->empty() ? TRUE : FALSE);
      }
      // Closing is what lets the page's script continue, so it comes after the answer is set and
      // before the reference is given up.
      webkit_script_dialog_close(dialog);
      webkit_script_dialog_unref(dialog);
    });
    return TRUE;
  }

  // The order matters: the scheme, the script handler and the view's signals are all in place
  // before the start page is loaded at the end, so its first request and first call already find
  // someone to answer.
  Result<void> build() {
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Has WebKit treat the scheme as a secure origin, so the page does not lose features reserved
    // for such origins; the next call lets the scheme take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());
    webkit_web_context_register_uri_scheme(
        context, options.scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve_scheme(request); }, this,
        nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // "kelm" must be the same in three places: this signal detail, the handler registered below
    // and the name the drag script posts to. The signal is connected first so that no message can
    // arrive unheard.
    g_signal_connect(content, "script-message-received::kelm",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                       JSCValue* value = webkit_javascript_result_get_js_value(result);
                       // The bridge speaks in strings of JSON; a message of another type is
                       // dropped without a reply.
                       if (value == nullptr || !jsc_value_is_string(value)) return;
                       GText text(jsc_value_to_string(value));
                       static_cast<Impl*>(data)->receive(text ? text.get() : "");
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, "kelm");
    // Goes into the top frame only, so a document in an inner frame gets no drag listener, and at
    // document start, ahead of the page's own scripts.
    WebKitUserScript* drag = webkit_user_script_new(kDragScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, drag);
    webkit_user_script_unref(drag);

    // The context and the content manager can be given only at construction, hence g_object_new
    // with both properties.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        nullptr));
    // The view holds its own reference from here on.
    g_object_unref(content);
    // The options give channels from 0 to 255 while GDK wants 0 to 1: 51 becomes 0.2.
    const GdkRGBA background{options.background[0] / 255.0, options.background[1] / 255.0,
                             options.background[2] / 255.0, options.background[3] / 255.0};
    webkit_web_view_set_background_color(view, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) { return static_cast<Impl*>(data)->decide(decision, type); }),
                     this);
    // Null means no further web view is created; links meant for a new window are dealt with in
    // decide.
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
                       return static_cast<Impl*>(data)->script_dialog(dialog);
                     }),
                     this);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       // Only the end of a load matters here; the earlier stages of a load are
                       // skipped.
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       auto* self = static_cast<Impl*>(data);
                       self->loaded = true;
                       self->maybe_snapshot();
                     }),
                     this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Stored once the window exists and reset by the destroy handler, so has_window can answer
    // without touching a widget from another thread.
    window_open.store(true);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry limits{};
    limits.min_width = options.min_width;
    limits.min_height = options.min_height;
    // GDK_HINT_MIN_SIZE makes GTK read only the two minimum fields; the zeros in the rest set no
    // limit.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), options.decorations ? TRUE : FALSE);
    // Sixteen by sixteen pixels of four bytes make 1024 bytes. Data of another size leaves the
    // window without an icon, since the pixbuf would otherwise read it with the wrong layout.
    if (options.icon_rgba.size() == 16 * 16 * 4) {
      GBytes* pixels = g_bytes_new(options.icon_rgba.data(), options.icon_rgba.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
      g_bytes_unref(pixels);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    // The window is drawn in the page's own ground from the first frame, before the web view has
    // painted anything, instead of the theme's grey.
    {
      char css[96];
      std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", options.background[0],
                    options.background[1], options.background[2], options.background[3] / 255.0);
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider, css, -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(provider);
    }
    // The container takes ownership of the new view, so destroying the window takes the view with
    // it.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       // Clears both pointers on the GTK thread, so jobs still queued there, such
                       // as a drain or a raise, find null and do nothing.
                       self->window = nullptr;
                       self->window_open.store(false);
                       self->view = nullptr;
                       // The loop may already have ended (SIGTERM): destroying the window then
                       // only cleans up.
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);

    // The slash is added here, so start_path is written without a leading one.
    const std::string start = origin() + "/" + options.start_path;
    webkit_web_view_load_uri(view, start.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    return ok();
  }
};

WindowHost::WindowHost(runtime::Runtime& runtime, WindowOptions options)
    : impl_(std::make_shared<Impl>(runtime, std::move(options))) {
  // Impl does not own its host; it needs the pointer because replies and opened links go through
  // the Host interface.
  impl_->host = this;
}

// Queued jobs may keep Impl alive after this, so it is marked as closing and takes no more
// scripts. The window is not destroyed here; run() does that when its loop ends.
WindowHost::~WindowHost() {
  std::lock_guard lock(impl_->mutex);
  impl_->closing = true;
  impl_->outbox.clear();
}

// Takes no lock, so it is to be called before run().
void WindowHost::set_handler(CallHandler handler) { impl_->handler = std::move(handler); }

// Blocks the calling thread, which becomes the GTK thread, until the window is closed, stop() is
// called or a signal arrives. A display that cannot be opened is returned as a failure.
Result<void> WindowHost::run() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("the window cannot open the display");
  KELM_TRY_VOID(impl_->build());
  {
    std::lock_guard lock(impl_->mutex);
    // stop() can come before there is a loop to quit. Testing stop_asked and setting running under
    // one lock means that either this line sees the request or stop() sees running and queues the
    // quit, which then runs as soon as the loop starts.
    if (impl_->stop_asked) {
      gtk_widget_destroy(impl_->window);
      return ok();
    }
    impl_->running = true;
  }
  // Through GLib's own handlers: a library thread that does not block these signals may be the
  // one that receives them, and the handler only wakes the loop.
  const auto quit = +[](gpointer) -> gboolean {
    gtk_main_quit();
    // The source stays installed, so the g_source_remove calls after the loop still find it.
    return G_SOURCE_CONTINUE;
  };
  const guint on_term = g_unix_signal_add(SIGTERM, quit, nullptr);
  const guint on_int = g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  g_source_remove(on_term);
  g_source_remove(on_int);
  {
    // From here on a late stop() finds running false and queues no quit, and scripts are no longer
    // accepted.
    std::lock_guard lock(impl_->mutex);
    impl_->running = false;
    impl_->closing = true;
    impl_->outbox.clear();
  }
  // Still set when a signal or stop() ended the loop; when the founder closed the window, the
  // destroy handler has already cleared it.
  if (impl_->window != nullptr) {
    GtkWidget* window = impl_->window;
    impl_->window = nullptr;
    impl_->view = nullptr;
    gtk_widget_destroy(window);
  }
  return ok();
}

void WindowHost::stop() {
  clicks_.close();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_asked = true;
    if (!impl_->running) return;
  }
  // gtk_main_quit has to run on the thread of the loop, and stop() may be called from another.
  on_gtk_thread([] { gtk_main_quit(); });
}

// The route is not used because there is only one page to deliver to. A message whose "t" is
// "result" is marked as an answer, which is what the snapshot waits for.
void WindowHost::deliver(Route, const Json& message) {
  const bool is_answer = message.contains("t") && message["t"] == "result";
  impl_->queue_script(receive_script(message), is_answer);
}

// An event is not an answer, so it never sets off the snapshot.
void WindowHost::emit(std::string_view event, const Json& payload) {
  impl_->queue_script(receive_script(command::event_message(event, impl_->next_event.fetch_add(1), payload)), false);
}

// On a desktop a missing handler is the founder's to fix, so it is said rather than printed.
Result<void> WindowHost::open_url(std::string_view url) {
  return platform::open_link(url, platform::WithoutHandler::kFail);
}

Result<void> WindowHost::open_path(std::string_view path) { return platform::open_file(path); }
Result<void> WindowHost::reveal_path(std::string_view path) { return platform::reveal_file(path); }

// Can be called off the GTK thread. The job holds impl_ and not `this`, so it stays valid if the
// WindowHost goes first.
void WindowHost::show_dialog(DialogRequest request, DialogDone done) {
  on_gtk_thread([impl = impl_, request = std::move(request), done = std::move(done)]() mutable {
    impl->show_dialog_now(std::move(request), std::move(done));
  });
}

Result<void> WindowHost::show_toast(std::string_view title, std::string_view body,
                                    std::function<void()> on_click) {
  // The click callback is wrapped by clicks_, the same object stop() closes.
  return platform::show_toast({std::string(title), std::string(body), clicks_.guard(std::move(on_click))});
}

bool WindowHost::has_window() { return impl_->window_open.load(); }

void WindowHost::raise_window() {
  on_gtk_thread([impl = impl_] {
    // Tested inside the job, because the window may be closed between the call and its turn on the
    // GTK thread.
    if (impl->window == nullptr) return;
    // In this order a minimised window is restored, a hidden one is shown, and only then is it
    // brought to the front.
    gtk_window_deiconify(GTK_WINDOW(impl->window));
    gtk_widget_show(impl->window);
    gtk_window_present(GTK_WINDOW(impl->window));
  });
}

}  // namespace kelm::window
