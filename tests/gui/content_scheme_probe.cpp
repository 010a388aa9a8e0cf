// Drives the application's content scheme in a real web view and prints what
// happened as one JSON object on standard output:
//   "packaged": the splash page loaded through orvanta://localhost/, read from
//               inside the page, and what its fetches of the scheme return;
//   "remote":   a page with an http:// origin that tries to reach the scheme by
//               fetch, by an iframe and by navigating to it, as seen by its own
//               script and by the web view (loads, policy requests, resources).
// Exits 0 once the object is printed; non-zero only when the probe itself fails.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "config/packaged_content.hpp"
#include "load_event_name.hpp"
#include "platform/gtk/content_scheme.hpp"

namespace {

using nlohmann::json;

// Covers the whole run, from just before the first load to the final print. At least six of these
// seconds are spent by design: three while the remote page watches its iframe and three after it
// asks to navigate.
constexpr unsigned overall_timeout_seconds = 30;
// How long the remote page is watched after it asked to navigate to the scheme.
constexpr unsigned navigation_watch_seconds = 3;

constexpr const char* remote_base_uri = "http://127.0.0.1:9/";  // nothing is fetched from it

// The remote page's own script. It reports through its title, then navigates.
constexpr const char* remote_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>remote</title></head>
<body><p>remote page</p>
<script>
window.remoteMarker = true;
const target = 'orvanta://localhost/splash.html';

async function tryFetch() {
  try {
    const response = await fetch(target);
    const body = await response.text();
    return {ok: true, status: response.status, has_text: body.includes('Starting Orvanta')};
  } catch (e) {
    return {ok: false, error: String(e)};
  }
}

// Watches the frame for a fixed time rather than trusting the first load
// event, which may be the initial about:blank.
function tryFrame() {
  return new Promise(resolve => {
    const frame = document.createElement('iframe');
    const result = {load_events: 0};
    frame.addEventListener('load', () => { result.load_events += 1; });
    setTimeout(() => {
      try {
        const doc = frame.contentDocument;
        result.readable = !!doc;
        result.location = doc ? String(doc.location) : null;
        result.text = doc && doc.body ? doc.body.innerText : null;
      } catch (e) {
        result.readable = false;
        result.error = String(e);
      }
      resolve(result);
    }, 3000);
    frame.src = target;
    document.body.appendChild(frame);
  });
}

(async () => {
  const results = {fetch: await tryFetch(), frame: await tryFrame()};
  document.title = JSON.stringify(results);
  setTimeout(() => { location.href = target; }, 0);
})();
</script></body></html>)html";

// This is a function body, not a plain script, which is why it may use await and return at its top
// level. Each fetch catches its own rejection, so a refused request becomes a recorded result and
// the other fields still arrive. The two paths without a host resolve against the page's own URL.
constexpr const char* read_packaged_page = R"js(
const ring = document.querySelector('.ring');
const style = ring ? getComputedStyle(ring) : null;
async function probe(url) {
  try {
    const response = await fetch(url);
    const body = await response.text();
    return {ok: true, status: response.status, content_type: response.headers.get('content-type'),
            csp: response.headers.get('content-security-policy'), has_text: body.includes('Starting Orvanta')};
  } catch (e) {
    return {ok: false, error: String(e)};
  }
}
return JSON.stringify({
  url: location.href,
  text: document.body ? document.body.innerText.trim() : null,
  title: document.title,
  ring: style && {name: style.animationName, duration: style.animationDuration,
                  iterations: style.animationIterationCount, timing: style.animationTimingFunction},
  elements: document.querySelectorAll('script, img, link').length,
  fetch_page: await probe('/splash.html'),
  fetch_missing: await probe('/missing.html'),
  fetch_other_host: await probe('orvanta://otherhost/splash.html'),
});
)js";

// The marker lives on the window of the remote document, so it reads true while that document is
// still shown and false once another one has replaced it.
constexpr const char* read_remote_page = R"js(
return JSON.stringify({
  href: location.href,
  marker: window.remoteMarker === true,
  text: document.body ? document.body.innerText.trim() : null,
});
)js";

struct ResourceRecord {
    std::string phase;
    std::string uri;
    json status;  // null until a response arrives
    json error;   // null unless the load failed
    // WebKit emits "finished" after "failed" too, so a failed load ends with both this flag and an
    // error set.
    bool finished = false;
};

// State shared by all the callbacks, which receive it as a raw pointer. The run is a chain: the
// splash page finishes loading and is read, the phase changes and the remote page loads, its title
// delivers the script's report, and after the watch a last read leads to finish().
struct Probe {
    WebKitWebView* view = nullptr;
    std::string phase = "packaged";
    json out = {{"packaged", json::object()}, {"remote", json::object()}};
    std::deque<ResourceRecord> resources;  // stable addresses for the signal handlers
    // Set at the first finished load, so a further one in the packaged phase cannot start a second
    // read.
    bool packaged_read = false;
    bool remote_reported = false;
    int json_fd = -1;

    // Returns a reference into out, so handlers file what they see under the phase in force when
    // the signal arrives.
    json& current() { return out[phase]; }
};

// The array is created on first use, so a missing key in the output means that no such event was
// seen in that phase.
void append(json& where, const char* key, json value) {
    if (!where.contains(key)) where[key] = json::array();
    where[key].push_back(std::move(value));
}

// The one way a run ends once the main loop is running: with 0 after the last read, or with 3 from
// the overall timeout. It leaves through _exit, so no destructors run and no handler can meet a
// destroyed Probe.
[[noreturn]] void finish(Probe& probe, int code) {
    // Both arrays exist from the start, so a phase without requests for the scheme prints an empty
    // list rather than null.
    json resources_by_phase = {{"packaged", json::array()}, {"remote", json::array()}};
    for (const auto& r : probe.resources)
        resources_by_phase[r.phase].push_back(
            {{"uri", r.uri}, {"status", r.status}, {"error", r.error}, {"finished", r.finished}});
    for (const char* phase : {"packaged", "remote"}) probe.out[phase]["orvanta_resources"] = resources_by_phase[phase];
    const std::string text = probe.out.dump() + "\n";
    // Only a successful run writes to the saved output. A write that fails or falls short is not
    // retried but turns the exit code into 2.
    if (code == 0) {
        if (write(probe.json_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) code = 2;
    } else {
        std::fprintf(stderr, "content_scheme_probe: gave up; observed so far: %s", text.c_str());
    }
    // _exit does not flush stdio buffers, so this has to come first.
    std::fflush(nullptr);
    _exit(code);
}

// Runs an async function body in the page and hands its JSON result (or the
// error) to done.
void run_in_page(Probe& probe, const char* body, void (*done)(Probe&, json)) {
    // Allocated on the heap because the script completes later, from the main loop, after
    // run_in_page has returned.
    struct Call {
        Probe* probe;
        void (*done)(Probe&, json);
    };
    // The length of -1 marks the body as null-terminated. The null world name selects the page's
    // default script world, without which window.remoteMarker would not be visible to the read.
    webkit_web_view_call_async_javascript_function(
        probe.view, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* call = static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            json observed;
            if (!value) {
                observed = {{"script_error", error ? error->message : "unknown"}};
                g_clear_error(&error);
            } else {
                char* text = jsc_value_to_string(value);
                // Exceptions are turned off so that none crosses the C callback. A script that
                // returned nothing would give the text "undefined", which is recorded as "not
                // JSON" together with that text.
                observed = json::parse(text ? text : "", nullptr, false);
                if (observed.is_discarded()) observed = {{"script_error", "not JSON"}, {"value", text ? text : ""}};
                g_free(text);
                g_object_unref(value);
            }
            // The callback may start the next load, or, as after_remote_watch does, end the
            // process, in which case the delete below is not reached.
            call->done(*call->probe, std::move(observed));
            delete call;
        },
        new Call{&probe, done});
}

// The URI is taken in the same callback as the page's own answer, so the view's account and the
// document's can be compared.
void after_remote_watch(Probe& probe, json page) {
    probe.out["remote"]["final_page"] = std::move(page);
    const char* uri = webkit_web_view_get_uri(probe.view);
    probe.out["remote"]["final_uri"] = uri ? uri : "";
    finish(probe, 0);
}

// Runs on title changes in both phases and records each non-null title, but only the remote page's
// report moves the run forward.
void on_title(GObject*, GParamSpec*, gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    const char* title = webkit_web_view_get_title(probe.view);
    if (!title) return;
    append(probe.current(), "titles", title);
    if (probe.phase != "remote" || probe.remote_reported) return;
    // The remote page has two titles in turn. The initial "remote" is not JSON and is passed over;
    // the later object with "fetch" and "frame" is taken as the report.
    json script = json::parse(title, nullptr, false);
    if (script.is_discarded() || !script.is_object()) return;
    probe.remote_reported = true;
    probe.out["remote"]["script"] = std::move(script);
    // The page navigates right after reporting; give that navigation time to
    // happen (or not) before looking at what the view shows.
    g_timeout_add_seconds(
        navigation_watch_seconds,
        [](gpointer data) -> gboolean {
            run_in_page(*static_cast<Probe*>(data), read_remote_page, after_remote_watch);
            // Makes the timer fire once; repeating it would start another read.
            return G_SOURCE_REMOVE;
        },
        &probe);
}

void after_packaged_read(Probe& probe, json page) {
    probe.out["packaged"]["page"] = std::move(page);
    // The phase must change before the load starts, or the remote page's first events would be
    // filed under "packaged".
    probe.phase = "remote";
    webkit_web_view_load_html(probe.view, remote_page, remote_base_uri);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    append(probe.current(), "load_events", {{"event", load_event_name(event)}, {"uri", uri ? uri : ""}});
    // WebKit also reports a finished load after a failed one, so the read can run on a page that
    // is not the splash page. The script therefore allows for a missing ring or body.
    if (event == WEBKIT_LOAD_FINISHED && probe.phase == "packaged" && !probe.packaged_read) {
        probe.packaged_read = true;
        run_in_page(probe, read_packaged_page, after_packaged_read);
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, char* uri, GError* error, gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    append(probe.current(), "load_failures",
           {{"event", load_event_name(event)}, {"uri", uri ? uri : ""}, {"error", error ? error->message : ""}});
    // Leaves the failure to WebKit's default handling, so recording it does not change what the
    // view shows.
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    // Response decisions also arrive through this signal and are left out; only requests to
    // navigate or to open a window are recorded.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const char* frame = webkit_navigation_action_get_frame_name(action);
        append(probe.current(), "navigation_requests",
               {{"uri", uri ? uri : ""},
                {"frame", frame ? json(frame) : json(nullptr)},
                {"new_window", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION}});
    }
    return FALSE;  // the web view's own decision stands
}

void on_resource_load_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    const char* uri = webkit_uri_request_get_uri(request);
    // Compares the eight characters of "orvanta:", so requests for other schemes leave no record.
    if (!uri || std::strncmp(uri, "orvanta:", 8) != 0) return;
    // The phase is copied when the request starts, so a response that arrives after the switch to
    // "remote" still counts where the request was made.
    auto& record = probe.resources.emplace_back(ResourceRecord{probe.phase, uri, nullptr, nullptr});
    g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* resource, gpointer data) {
                         auto& record = *static_cast<ResourceRecord*>(data);
                         record.finished = true;
                         // A load that failed before any response has none to read, and its status
                         // stays null.
                         if (WebKitURIResponse* response = webkit_web_resource_get_response(resource))
                             record.status = webkit_uri_response_get_status_code(response);
                     }),
                     &record);
    g_signal_connect(resource, "failed", G_CALLBACK(+[](WebKitWebResource*, GError* error, gpointer data) {
                         static_cast<ResourceRecord*>(data)->error = error ? error->message : "failed";
                     }),
                     &record);
}

}  // namespace

int main(int argc, char** argv) {
    Probe probe;
    // Standard output carries only the result; anything else written there,
    // such as the web processes' console messages, goes to standard error.
    probe.json_fd = dup(STDOUT_FILENO);
    // From here descriptor 1 leads to standard error. This has to precede GTK and WebKit start-up
    // so that child processes inherit the redirected descriptor.
    if (probe.json_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;

    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    // The scheme is registered on the same context the view is created with, and before the first
    // load, which already needs it.
    orvanta::shell::register_content_scheme(context, orvanta::config::packaged_content());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);  // never shown, like the splash window at start
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    probe.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
    // Console messages go to descriptor 1, now standard error, so page errors can be seen without
    // mixing into the JSON.
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(probe.view), TRUE);

    // The handlers are connected before the load begins, so its first events are recorded too.
    g_signal_connect(probe.view, "load-changed", G_CALLBACK(on_load_changed), &probe);
    g_signal_connect(probe.view, "load-failed", G_CALLBACK(on_load_failed), &probe);
    g_signal_connect(probe.view, "decide-policy", G_CALLBACK(on_decide_policy), &probe);
    g_signal_connect(probe.view, "resource-load-started", G_CALLBACK(on_resource_load_started), &probe);
    g_signal_connect(probe.view, "notify::title", G_CALLBACK(on_title), &probe);
    // Ends a run whose chain of callbacks stalls, for example when the remote page never reports.
    // What was seen so far goes to standard error and the exit code is 3.
    g_timeout_add_seconds(
        overall_timeout_seconds, [](gpointer data) -> gboolean { finish(*static_cast<Probe*>(data), 3); }, &probe);

    // Only this first load is started here; each later step is started by a callback from the one
    // before it.
    webkit_web_view_load_uri(probe.view, orvanta::config::packaged_page_uri("splash.html").c_str());
    gtk_main();
    return 2;  // the main loop only ends through finish()
}
