// The app's custom scheme: the embedded interface and the command bridge transport.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge/admission.hpp"
#include "bridge/call_body.hpp"
#include "lib/random_key.hpp"
#include "shell/shell_state.hpp"

namespace tarnwick::shell {

namespace {

// Counted in bytes, after percent-decoding.
constexpr size_t max_command_name = 512;

// A response whose body is `body`, kept until WebKit has read it.
GObjectPtr<WebKitURISchemeResponse> response_with(std::string body) {
  auto* holder = new std::string(std::move(body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, holder));
  const gint64 length = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  return GObjectPtr<WebKitURISchemeResponse>(webkit_uri_scheme_response_new(stream.get(), length));
}

// For answers that are complete in memory. The page can read the answer only if `allow_origin` is
// its own origin, so command answers pass the caller's origin along.
void finish(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
            const char* allow_origin) {
  GObjectPtr<WebKitURISchemeResponse> response = response_with(std::move(body));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin);
  soup_message_headers_append(headers, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The responder picks status, headers and body from the full URI, query included; this function
// carries them over to WebKit unchanged.
void answer_asset(ShellState& s, WebKitURISchemeRequest* request) {
  assets::Response r = s.responder.respond(webkit_uri_scheme_request_get_uri(request));
  GObjectPtr<WebKitURISchemeResponse> response = response_with(std::move(r.body));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit takes the MIME type from the response's own property, so the header is copied there
    // too. Header names compare without regard to case.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

bridge::OwnPages own_pages(const ShellState& s) {
  const std::string& dev = s.ctx.dev_server_url;
  return {context::own_origin, dev.empty() ? std::string() : dev.substr(0, dev.size() - 1)};
}

// Keeps a missing header apart from an empty one. The view borrows the text, so it must not
// outlive the request or web view it came from.
std::optional<std::string_view> optional_text(const char* text) {
  return text ? std::optional<std::string_view>(text) : std::nullopt;
}

// A call is accepted only from the app's own page in the main window, carrying that page's key.
bool accepted(ShellState& s, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Collects what the admission check needs. A request without a view, headers or method still
  // gets checked, with those fields empty; the key it is held against is the one start_new_page
  // made last.
  const bridge::CallRequest call{
      .from_app_view = view == s.ui.view.get(),
      .view_uri = optional_text(view ? webkit_web_view_get_uri(view) : nullptr),
      .method = method ? method : "",
      .origin = optional_text(headers ? soup_message_headers_get_one(headers, "Origin") : nullptr),
      .key = optional_text(headers ? soup_message_headers_get_one(headers, "X-Tarnwick-Key") : nullptr),
  };
  return bridge::admits_call(own_pages(s), s.page.key, call);
}

// A refused call is closed at once with a network error: left open, each would hold its request until the
// page changed, and a page could pile them up. The error says nothing about why.
void refuse(WebKitURISchemeRequest* request) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// One accepted call while its body is being read. It travels as a raw pointer through GLib's
// callback and body_read takes ownership back. `shell` is borrowed, so the shell state must
// outlive every read in progress; `origin` is stored because `request` is moved away before the
// answer is made.
struct PendingCall {
  ShellState* shell;
  GObjectPtr<WebKitURISchemeRequest> request;
  std::string name;
  bool has_payload;
  GObjectPtr<GOutputStream> sink;
  std::string origin;
};

// Carries one answer over to the main thread. The reply allocates it, deliver frees it.
struct Delivery {
  GObjectPtr<WebKitURISchemeRequest> request;
  bridge::Answer answer;
  std::string allow_origin;
};

// Hands an answer to the page; runs on the GTK main thread.
gboolean deliver(gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  const char* origin = d->allow_origin.c_str();
  switch (d->answer.kind) {
    case bridge::Answer::Kind::value:
      finish(d->request.get(), 200, "application/json", json_text(d->answer.value), origin);
      break;
    case bridge::Answer::Kind::bytes:
      finish(d->request.get(), 200, "application/octet-stream", std::move(d->answer.bytes), origin);
      break;
    case bridge::Answer::Kind::failure:
      // A failure also has a JSON body; the status 400 is what sets it apart from a value.
      finish(d->request.get(), 400, "application/json", json_text(d->answer.value), origin);
      break;
  }
  // Must run once only: the delivery is deleted on return, so a repeated call would use freed
  // memory.
  return G_SOURCE_REMOVE;
}

// Builds the function through which a command answers, from whichever thread it finishes on. The
// function can be copied, so the request and the flag sit behind shared pointers: all copies
// answer the same request and see the same flag. If no copy is ever called, nothing is sent to the
// page.
bridge::Reply make_reply(GObjectPtr<WebKitURISchemeRequest> request, std::string allow_origin) {
  auto shared = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(request));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [shared, answered, allow_origin](bridge::Answer answer) {
    // The exchange is atomic, so of two threads answering together just one goes on, and the
    // request is moved out of `shared` once.
    if (answered->exchange(true)) return;  // a second answer to one call is a bug; the page sees the first
    auto* d = new Delivery{std::move(*shared), std::move(answer), allow_origin};
    // A null context means the main one. Called on the thread that owns it, deliver runs before
    // this returns; from another thread it is queued for the main loop.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, d, nullptr);
  };
}

void dispatch_body(PendingCall& call, GBytes* body) {
  ShellState& s = *call.shell;
  const std::string origin = call.origin;
  bridge::Reply reply = make_reply(std::move(call.request), origin);

  gsize size = 0;
  const auto* data = static_cast<const unsigned char*>(body ? g_bytes_get_data(body, &size) : nullptr);
  auto parsed = bridge::parse_call_body(data, size, call.has_payload);
  if (!parsed) {
    reply(bridge::Answer::fail(std::move(parsed.error())));
    return;
  }
  bridge::Call c;
  c.name = call.name;
  c.args = std::move(parsed->args);
  c.payload = std::move(parsed->payload);
  c.caller.webview_id = s.page.webview_id;
  c.caller.window_label = s.ctx.window.label;
  c.caller.own_page = true;  // only the app's own pages get this far
  c.caller.origin = origin;
  s.dispatcher->dispatch(std::move(c), reply);
}

void body_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* raw_error = nullptr;
  g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &raw_error);
  GErrorPtr error(raw_error);
  if (error) {
    make_reply(std::move(call->request),
               call->origin)(bridge::Answer::fail(std::string("invalid command call: ") + error->message));
    return;
  }
  GBytesPtr bytes(g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(call->sink.get())));
  dispatch_body(*call, bytes.get());
}

// The page's origin: our own scheme, or the development server in dev builds.
std::string page_origin(WebKitURISchemeRequest* request) {
  // The result is echoed as the allowed origin, which lets one code path serve both kinds of page.
  // A request without an Origin header counts as coming from our own scheme.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return origin ? origin : context::own_origin;
}

void answer_command(ShellState& s, WebKitURISchemeRequest* request, const std::string& raw_name) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0 && !s.ctx.dev_server_url.empty()) {
    // The development server's page is cross-origin to the scheme and asks first.
    GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
    webkit_uri_scheme_response_set_status(response.get(), 204, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin(request).c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers",
                                "Content-Type, X-Tarnwick-Key, X-Tarnwick-Payload");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
    return;
  }
  if (!accepted(s, request)) {
    refuse(request);
    return;
  }
  GCharPtr decoded(g_uri_unescape_string(raw_name.c_str(), nullptr));
  std::string name = decoded ? decoded.get() : raw_name;
  if (name.size() > max_command_name) name = name.substr(0, max_command_name);
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    GCharPtr fixed(g_utf8_make_valid(name.data(), static_cast<gssize>(name.size())));
    name = fixed.get();
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* payload_flag = soup_message_headers_get_one(headers, "X-Tarnwick-Payload");

  auto* call = new PendingCall{&s,
                               ref(request),
                               std::move(name),
                               payload_flag && std::strcmp(payload_flag, "1") == 0,
                               GObjectPtr<GOutputStream>(g_memory_output_stream_new_resizable()),
                               page_origin(request)};
  GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  if (!body) {
    std::unique_ptr<PendingCall> owned(call);
    dispatch_body(*owned, nullptr);
    return;
  }
  g_output_stream_splice_async(
      call->sink.get(), body.get(),
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr, body_read, call);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  ShellState& s = *static_cast<ShellState*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string p = path ? path : "";
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const bool on_localhost = uri.starts_with(context::own_origin);
  if (on_localhost && p.starts_with(command_path)) {
    answer_command(s, request, p.substr(command_path.size()));
  } else {
    answer_asset(s, request);
  }
}

}  // namespace

// A null URI, as from a view that has loaded nothing, is not an own page.
bool ShellState::is_own_uri(const char* uri) const { return uri && own_pages(*this).is_own_uri(uri); }

void register_scheme(ShellState& s, WebKitWebContext* context) {
  // `s` is passed as a bare pointer with no destroy callback, so it must outlive the web context.
  webkit_web_context_register_uri_scheme(context, context::scheme, on_scheme_request, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, context::scheme);
  // Lets pages of another origin make CORS requests to the scheme, which the dev server's page
  // depends on.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context::scheme);
}

void start_new_page(ShellState& s) {
  ++s.page.generation;
  s.dispatcher->webview_reset(s.page.webview_id);
  s.page.key = random_key();
  install_page_scripts(s);
  // The reason a page was loaded again is its own; the loads after it are ordinary.
  s.recovery.next_reason.clear();
}

}  // namespace tarnwick::shell
