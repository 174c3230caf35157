#include "platform/ipc_scheme.h"

#include <optional>

#include <libsoup/soup.h>

#include "lib/config.h"
#include "platform/gobject_ptr.h"
#include "platform/main_thread.h"
#include "platform/scheme_reply.h"
#include "platform/view_label.h"

namespace mirtel::platform {

namespace {

using RequestPtr = GObjectPtr<WebKitURISchemeRequest>;

// One request waiting for its answer. While the dispatcher runs, an answer is held back, so
// that a call the dispatcher does not know is rejected with the shell's own text and not with
// the text of the answer it dropped. Main thread only.
class PendingReply {
 public:
  PendingReply(RequestPtr request, std::string allow_origin)
      : request_(std::move(request)), allow_origin_(std::move(allow_origin)) {}

  void deliver(CommandResult result) {
    if (holding_) {
      if (!held_) held_.emplace(std::move(result));
      return;
    }
    finish(std::move(result));
  }

  void hold() { holding_ = true; }

  void release(bool taken, const std::string& command) {
    holding_ = false;
    if (!taken) {
      finish(CommandResult::failure(unknown_command_text(command)));
    } else if (held_) {
      finish(std::move(*held_));
    }
    held_.reset();
  }

  void finish(CommandResult result) {
    if (finished_) return;
    finished_ = true;
    Reply reply = encode_result(std::move(result));
    finish_scheme_request(request_.get(), reply.status, reply.content_type, std::move(reply.body), allow_origin_);
  }

 private:
  RequestPtr request_;
  std::string allow_origin_;
  bool holding_ = false;
  bool finished_ = false;
  std::optional<CommandResult> held_;
};

RequestHead read_head(WebKitURISchemeRequest* request) {
  RequestHead head;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  head.method = method ? method : "";
  head.path = path ? path : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) head.origin = origin;
    if (const char* marker = soup_message_headers_get_one(headers, std::string(ipc_marker_header).c_str())) {
      head.marker = marker;
    }
  }
  head.window_label = view_label(webkit_uri_scheme_request_get_web_view(request));
  return head;
}

Headers read_headers(WebKitURISchemeRequest* request) {
  Headers headers;
  SoupMessageHeaders* soup_headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!soup_headers) return headers;
  soup_message_headers_foreach(
      soup_headers,
      [](const char* name, const char* value, gpointer data) {
        add_header(*static_cast<Headers*>(data), name, value);
      },
      &headers);
  return headers;
}

// Only ever called for the bridge's own requests: their bodies are strings or byte buffers, held
// in memory by WebKit.
Outcome<Bytes> read_body(WebKitURISchemeRequest* request) {
  auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  Bytes body;
  if (!stream) return body;
  guint8 chunk[64 * 1024];
  for (;;) {
    GError* raw_error = nullptr;
    gssize n = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, &raw_error);
    if (n < 0) {
      GErrorPtr error(raw_error);
      return fail(error->message);
    }
    if (n == 0) return body;
    body.insert(body.end(), chunk, chunk + n);
  }
}

std::string header_value(const Headers& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& endpoint = *static_cast<const std::shared_ptr<const IpcEndpoint>*>(data);
  auto admission = admit(read_head(request), endpoint->marker, endpoint->check);
  switch (admission.verdict) {
    case Admission::Verdict::silence:
      finish_scheme_request(request, 403, "text/plain", "", {});
      return;
    case Admission::Verdict::refuse:
      finish_scheme_request(request, 400, "application/json",
                            encode_result(CommandResult::failure(admission.text)).body,
                            admission.allow_origin);
      return;
    case Admission::Verdict::pass:
      break;
  }

  auto reply = std::make_shared<PendingReply>(RequestPtr::ref(request), admission.allow_origin);
  Headers headers = read_headers(request);
  auto bytes = read_body(request);
  if (!bytes) {
    reply->finish(CommandResult::failure("command " + admission.command + ": " + bytes.error()));
    return;
  }
  auto body = decode_body(header_value(headers, ipc_body_header), std::move(*bytes), admission.command);
  if (!body) {
    reply->finish(CommandResult::failure(body.error()));
    return;
  }

  Answer answer([reply](CommandResult result) {
    run_on_main_thread([reply, result = std::move(result)]() mutable { reply->deliver(std::move(result)); });
  });
  // The marker stays with the channel; commands see the caller's headers.
  headers.erase(std::string(ipc_marker_header));
  CommandCall call{admission.command, std::move(*body), std::move(headers), std::move(answer)};
  reply->hold();
  bool taken = endpoint->deliver(std::move(call));
  reply->release(taken, admission.command);
}

void free_endpoint(gpointer data) { delete static_cast<std::shared_ptr<const IpcEndpoint>*>(data); }

}  // namespace

void register_ipc_scheme(WebKitWebContext* context, std::shared_ptr<const IpcEndpoint> endpoint) {
  std::string scheme(ipc_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_request,
                                         new std::shared_ptr<const IpcEndpoint>(std::move(endpoint)),
                                         free_endpoint);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace mirtel::platform
