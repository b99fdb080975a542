/*
 * Builds the WebKit view that hosts the page and serves it through two URL schemes: "qm" returns
 * files from the resource bundle, and "qm-file" returns thumbnails of local photos. A "qm-file"
 * request becomes a FileJob pushed onto a pool of at most two worker threads. The worker checks
 * the file and asks for a thumbnail, then hands the job back to the main thread through on_main,
 * which answers and frees it. Both schemes answer through finish, which adds the app's security
 * and caching headers. The view's handlers block navigation outside page_origin, reload the page
 * after its web process dies, and forward window drops to the page.
 */
#include "webview.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "bridge.h"
#include "thumbnail.h"
#include "qm/fd.h"
#include "qm/json.h"
#include "qm/text.h"

namespace qm::app {
namespace {

// ---- the two schemes -------------------------------------------------------

void finish_refused(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& why) {
  // The request fails with an error in the G_IO_ERROR domain, carrying `why` as its message.
  GError* error = g_error_new_literal(G_IO_ERROR, code, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Takes over the caller's reference to `stream` and drops it at the end, so callers must not unref
// the stream themselves.
void finish(const App& app, WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
            std::string_view type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  std::string mime(type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The headers replace the response's own, content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // The same policy, no-store and nosniff headers go on every page file and every thumbnail,
  // because both schemes end here.
  soup_message_headers_append(headers, "Content-Security-Policy", app.csp.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A URI that page_file accepts, such as the index.html that load_page asks for, is looked up under
// the bundle's web/ folder.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto name = page_file(uri ? uri : "");
  GBytes* bytes = nullptr;
  if (name) {
    std::string key = std::string(resources) + "web/" + *name;
    bytes = g_resources_lookup_data(key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  // A rejected name and a name with no resource both leave bytes null and get the same refusal, so
  // *name below is read only when it holds a value.
  if (!bytes) return finish_refused(request, G_IO_ERROR_NOT_FOUND, "The page has no such file.");
  gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  // The memory stream takes its own reference to the bytes, so dropping ours on the next line
  // leaves the data alive for as long as the stream needs it.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  // `data` is the App that make_view registered with this scheme.
  finish(*static_cast<App*>(data), request, stream, size, content_type(*name));
}

// One local-file request on its way: found, read and decoded on a worker,
// answered on the window's thread.
struct FileJob {
  App* app;
  WebKitURISchemeRequest* request;  // a reference of its own
  std::string uri;
  // Set only on success; answer_file uses its presence alone to choose between a response and a
  // refusal.
  std::shared_ptr<const Thumbnail> thumbnail;
  // The message sent when no thumbnail was made; each failing path in make_file_answer writes its
  // own text here.
  std::string refused;
};

void answer_file(FileJob* job) {
  // The lambda runs on the main thread, where WebKit requests must be finished. The unique_ptr
  // deletes the job once the lambda returns.
  on_main([job] {
    std::unique_ptr<FileJob> owned(job);
    if (!job->thumbnail) {
      finish_refused(job->request, G_IO_ERROR_PERMISSION_DENIED, job->refused);
    } else {
      // The bytes stay with the cache's copy for as long as the stream reads them.
      auto* keep = new std::shared_ptr<const Thumbnail>(job->thumbnail);
      // The free function deletes the heap shared_ptr when the last reference to the GBytes goes,
      // and that deletion is what releases the thumbnail.
      GBytes* bytes = g_bytes_new_with_free_func(
          job->thumbnail->bytes.data(), job->thumbnail->bytes.size(),
          [](gpointer p) { delete static_cast<std::shared_ptr<const Thumbnail>*>(p); }, keep);
      gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      finish(*job->app, job->request, stream, size, job->thumbnail->type);
    }
    // Drops the reference that serve_file took, now that the request has its answer.
    g_object_unref(job->request);
    // The count falls only after the answer is sent, so it covers each job from the moment it is
    // queued until it is answered.
    job->app->file_jobs.fetch_sub(1);
  });
}

// On a worker: nothing here may run on the window's thread, as the file may
// lie on a mount that never answers.
void make_file_answer(gpointer data, gpointer) {
  auto* job = static_cast<FileJob*>(data);
  App& app = *job->app;
  job->refused = "Quillmoor shows only the sample files of its last scans.";
  // The URI is checked against app.allowed before any file is opened; a refusal carries its own
  // text in the error.
  auto file = open_local_file(job->uri, app.allowed);
  if (!file) {
    job->refused = file.error();
    return answer_file(job);
  }
  platform::Fd fd(file->fd);
  struct stat st {};
  // Only raster image types pass: any type outside image/, SVG, or a failed fstat gets the
  // photo-only refusal.
  if (!file->type.starts_with("image/") || file->type == "image/svg+xml" || ::fstat(fd.fd, &st) != 0) {
    job->refused = "Quillmoor shows a thumbnail only of a photo.";
    return answer_file(job);
  }
  // The cache key is the path, then a NUL that no path can contain, then device, inode, size,
  // mtime and ctime. Example: "/a.jpg", device 2049, inode 12, size 5000, mtime 100 s 5 ns and the
  // same ctime give "/a.jpg\0" followed by "2049:12:5000:100.5:100.5". A rewritten or replaced
  // file therefore gets a fresh key.
  std::string key = file->path + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                    std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                    std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
                    std::to_string(st.st_ctim.tv_nsec);
  // Decoded by a helper process, which this worker only waits for, within a deadline.
  static const std::string helper = thumbnail_helper_beside_program();
  // The helper path is worked out once, on the first job, by thread-safe static initialisation. It
  // is then shared by both workers.
  auto made = thumbnail_for(app.thumbnails, helper, key, fd.fd, static_cast<std::uint64_t>(st.st_size));
  if (made) job->thumbnail = std::move(*made);
  else job->refused = made.error();
  answer_file(job);
}

void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<App*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The pool is made on the first file request, with at most two threads, shared rather than
  // exclusive. If making it fails, this request is refused and the next one tries again.
  if (!app.file_pool) {
    app.file_pool = g_thread_pool_new(make_file_answer, nullptr, 2, FALSE, nullptr);
    if (!app.file_pool) return finish_refused(request, G_IO_ERROR_FAILED, "No thumbnail can be made now.");
  }
  // The request is referenced so it outlives this handler until answer_file. The URI is copied so
  // the job depends on nothing the request owns.
  auto* job = new FileJob{&app, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), uri ? uri : "", nullptr, {}};
  // Counted before the push, so the main-thread decrement in answer_file can never run ahead of
  // it.
  app.file_jobs.fetch_add(1);
  g_thread_pool_push(app.file_pool, job, nullptr);
}

// ---- drops -------------------------------------------------------------------

void drag_event(App& app, const char* type) {
  // Sends {"type":"enter"}, "over" or "leave" to the page on its "drop" channel, with an empty
  // second argument.
  deliver(app, "drop", "", qm::json::Writer().begin_object().key("type").text(type).end_object().take());
}

GdkDragAction on_drag_enter(GtkDropTarget*, double, double, gpointer data) {
  drag_event(*static_cast<App*>(data), "enter");
  // Returning COPY tells GTK the drop would be taken as a copy, so the pointer shows that drops
  // are accepted.
  return GDK_ACTION_COPY;
}

GdkDragAction on_drag_motion(GtkDropTarget*, double, double, gpointer data) {
  drag_event(*static_cast<App*>(data), "over");
  return GDK_ACTION_COPY;
}

void on_drag_leave(GtkDropTarget*, gpointer data) { drag_event(*static_cast<App*>(data), "leave"); }

gboolean on_drop(GtkDropTarget*, const GValue* value, double, double, gpointer data) {
  qm::json::Writer payload;
  payload.begin_object().key("type").text("drop").key("paths").begin_list();
  // Any value that is not a file list still yields a drop event, with an empty "paths" list.
  if (G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
    GSList* files = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
    for (GSList* at = files; at; at = at->next) {
      char* path = g_file_get_path(G_FILE(at->data));
      // Files with no local path are left out; g_file_get_path returns null for them.
      if (!path) continue;
      payload.text(qm::text::lossy(path));
      g_free(path);
    }
    // Only the list is freed; the GFile objects stay owned by the GdkFileList.
    g_slist_free(files);
  }
  payload.end_list().end_object();
  deliver(*static_cast<App*>(data), "drop", "", payload.take());
  // Example payload: {"type":"drop","paths":["/home/u/Photos"]}. TRUE accepts the drop.
  return TRUE;
}

// ---- the page's guards ---------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Requests for a new window are refused outright.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as responses, are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only URIs that begin with page_origin may load; every other navigation, and a request with no
  // URI, is ignored.
  if (uri && std::string_view(uri).starts_with(page_origin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null means no new view, and so no new window, is ever made for the page.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Returning TRUE suppresses the context menu. Debug builds return FALSE, which lets WebKit's own
// menu appear.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*, gpointer) {
#ifdef QM_DEBUG_BUILD
  return FALSE;
#else
  return TRUE;
#endif
}

void load_page(App& app) {
  webkit_web_view_load_uri(app.view, (std::string(page_origin) + "index.html").c_str());
}

// Without its web process the window would stay blank: the page is loaded
// again, and says why once it is there. A running scan is stopped, as the
// page that waited for it is gone. A page that cannot even load again ends
// the program.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto& app = *static_cast<App*>(data);
  bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  // Trace of repeated crashes: a crash after a finished load sets the notice and reloads. Each
  // later crash before a finished load raises failed_reloads, and the third such crash (count 3 >
  // 2) calls could_not_start. A crash before the very first load has no notice and calls it at
  // once, without touching the count.
  if (!app.page_loaded && (app.notice.empty() || ++app.failed_reloads > 2))
    could_not_start(memory ? "the page's web process ran out of memory."
                           : "the page's web process ended unexpectedly.");
  if (app.page_loaded) {
    app.page_loaded = false;
    // stop_scan reports whether a scan was running, and only then is the restart hint added to the
    // notice.
    bool stopped = stop_scan(app.running);
    app.notice = std::string(memory ? "The window ran out of memory and was opened again."
                                    : "The window stopped unexpectedly and was opened again.") +
                 (stopped ? " The scan was stopped; start it again." : "");
  }
  // app.view is a weak pointer that GObject clears when the view is destroyed, so no reload is
  // attempted on a view that is gone.
  if (app.view) load_page(app);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& app = *static_cast<App*>(data);
  // Only a finished load counts as the page being there; earlier load stages are ignored.
  if (event != WEBKIT_LOAD_FINISHED) return;
  app.page_loaded = true;
  // A finished load resets the count, so only crashes in a row can end the program.
  app.failed_reloads = 0;
  if (app.notice.empty()) return;
  // The notice is delivered once and cleared, so a later load does not repeat it.
  deliver(app, "event", "window-notice", qm::json::Writer().text(app.notice).take());
  app.notice.clear();
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (app.window) gtk_window_destroy(app.window);
}

// ---- automation (WebDriver) ---------------------------------------------------------

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  // The session drives the app's existing view instead of getting a new one.
  return static_cast<App*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, product);
  webkit_application_info_set_version(info, version[0], version[1], version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

}  // namespace

WebKitWebView* make_view(App& app) {
  WebKitWebContext* context = webkit_web_context_get_default();
  // &app is passed with no destroy function, so the App must outlive the web context that calls
  // these handlers.
  webkit_web_context_register_uri_scheme(context, "qm", serve_page, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, "qm-file", serve_file, &app, nullptr);
  if (app.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge goes into the content manager before the view exists, so it is present from the
  // page's first load.
  add_bridge(app, content);

  WebKitSettings* settings = webkit_settings_new();
#ifdef QM_DEBUG_BUILD
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Compositing in OpenGL on the processor only delays the first paint.
  if (app.software_rendering)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The view keeps its own references to the content manager and the settings, which is why ours
  // are dropped right after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", app.automation,
                                            nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  // These three guards need no app state and get no user data.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &app);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
  return view;
}

void take_drops(App& app, GtkWidget* window) {
  // Captured before the view sees them: the view would swallow them, or open
  // the dropped folder as a page.
  GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  // Capture phase runs this controller on the window before the web view gets the event.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop), GTK_PHASE_CAPTURE);
  g_signal_connect(drop, "enter", G_CALLBACK(on_drag_enter), &app);
  g_signal_connect(drop, "motion", G_CALLBACK(on_drag_motion), &app);
  g_signal_connect(drop, "leave", G_CALLBACK(on_drag_leave), &app);
  g_signal_connect(drop, "drop", G_CALLBACK(on_drop), &app);
  gtk_widget_add_controller(window, GTK_EVENT_CONTROLLER(drop));
}

}  // namespace qm::app
