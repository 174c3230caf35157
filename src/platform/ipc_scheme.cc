#include "platform/ipc_scheme.h"

#include <optional>
#include <set>

#include <libsoup/soup.h>

#include "base/context.h"
#include "base/free_memory.h"
#include "platform/gobject_ptr.h"
#include "platform/ipc_pieces.h"
#include "platform/main_thread.h"
#include "platform/scheme_reply.h"
#include "platform/view_label.h"

namespace mirtel::platform {

namespace {

using RequestPtr = GObjectPtr<WebKitURISchemeRequest>;

// Calls sent whole up to this size are decoded on the main thread.
constexpr std::size_t decode_here_bytes = 4 * 1024;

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
    finish_scheme_request(request_.get(), reply.status, reply.content_type, std::move(reply.body),
                          allow_origin_);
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

// Only ever called for the bridge's own requests: their bodies are strings or byte buffers of at
// most one piece, held in memory by WebKit. Appends to into.
Outcome<void> read_body(WebKitURISchemeRequest* request, Bytes& into) {
  auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return {};
  guint8 chunk[64 * 1024];
  for (;;) {
    GError* raw_error = nullptr;
    gssize n = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, &raw_error);
    if (n < 0) {
      GErrorPtr error(raw_error);
      return fail(error->message);
    }
    if (n == 0) return {};
    if (into.size() + static_cast<std::size_t>(n) > max_request_body) return fail("body too large");
    into.insert(into.end(), chunk, chunk + n);
  }
}

std::string header_value(const Headers& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

// The scheme's state: what it answers with, and the calls whose pieces are still arriving.
// Main thread only.
struct Channel {
  explicit Channel(std::shared_ptr<const IpcEndpoint> e) : endpoint(std::move(e)) {}
  ~Channel() {
    if (sweep) g_source_remove(sweep);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Writing to memory for the first time is what costs on this path, so bodies are read into
  // buffers that have been written before.
  Bytes buffer() {
    if (spare.empty()) {
      Bytes fresh;
      fresh.reserve(max_request_body);
      return fresh;
    }
    Bytes kept = std::move(spare.back());
    spare.pop_back();
    return kept;
  }
  void give_back(Bytes used) {
    used.clear();
    if (spare.size() < 4) spare.push_back(std::move(used));
  }

  std::shared_ptr<const IpcEndpoint> endpoint;
  // Whole calls handed to the background and not yet routed: a call decoded here must not
  // overtake them.
  std::size_t whole_calls_queued = 0;
  PieceAssembler pieces;
  std::vector<Bytes> spare;
  std::set<WebKitWebView*> watched;  // views whose loads and end drop their calls' pieces
  guint sweep = 0;                   // the timer that drops abandoned calls while any is open
};
using ChannelPtr = std::shared_ptr<Channel>;

// Bodies of abandoned or refused calls are freed in the background as well.
void release_dropped(Channel& channel) {
  auto dropped = channel.pieces.take_dropped();
  if (dropped.empty()) return;
  channel.endpoint->in_background([dropped = std::make_shared<std::vector<std::shared_ptr<Bytes>>>(
                                       std::move(dropped))] { release_bodies(std::move(*dropped)); });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new top document: every document that was sending pieces is gone.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto& channel = *static_cast<Channel*>(data);
    channel.pieces.drop_view(reinterpret_cast<std::uintptr_t>(view));
    release_dropped(channel);
  }
}

void on_view_gone(gpointer data, GObject* view) {
  auto& channel = *static_cast<Channel*>(data);
  channel.pieces.drop_view(reinterpret_cast<std::uintptr_t>(view));
  release_dropped(channel);
  channel.watched.erase(reinterpret_cast<WebKitWebView*>(view));
}

gboolean sweep_idle_calls(gpointer data) {
  auto& channel = *static_cast<Channel*>(data);
  channel.pieces.drop_idle(PieceAssembler::Clock::now());
  release_dropped(channel);
  if (!channel.pieces.empty()) return G_SOURCE_CONTINUE;
  channel.sweep = 0;
  return G_SOURCE_REMOVE;
}

// Hands a call whose arguments are decoded to the dispatcher. Main thread.
void route(const IpcEndpoint& endpoint, const std::shared_ptr<PendingReply>& reply,
           const std::string& command, CommandBody body, Headers headers) {
  Answer answer([reply](CommandResult result) {
    run_on_main_thread([reply, result = std::move(result)]() mutable { reply->deliver(std::move(result)); });
  });
  // The marker stays with the channel; commands see the caller's headers.
  headers.erase(std::string(ipc_marker_header));
  CommandCall call{command, std::move(body), std::move(headers), std::move(answer)};
  reply->hold();
  bool taken = endpoint.deliver(std::move(call));
  reply->release(taken, command);
}

// Routes a call once its arguments are decoded, or answers why they could not be. Main thread.
void route_decoded(const IpcEndpoint& endpoint, const std::shared_ptr<PendingReply>& reply,
                   const std::string& command, Outcome<CommandBody> body, Headers headers) {
  if (!body) {
    reply->finish(CommandResult::failure(body.error()));
  } else {
    route(endpoint, reply, command, std::move(*body), std::move(headers));
  }
}

// One request on its way to the dispatcher: a whole call, or a piece of one. Everything that
// grows with the body beyond a few KiB (copying it, decoding the arguments, freeing the text) is
// done in the background; the main thread only routes. Whole calls and pieces have a queue each, run in the
// order the requests came, so calls of each kind reach the dispatcher in that order too.
struct CallJob {
  std::weak_ptr<Channel> channel;
  std::shared_ptr<PendingReply> reply;
  std::string command;
  Headers headers;
  std::string kind;
  Bytes bytes;  // the request's own body, in a buffer the channel reuses
  std::optional<PieceAssembler::Step> step;
  std::optional<Outcome<CommandBody>> body;  // once the call is complete

  // In the background.
  void work() {
    if (!step) {
      body.emplace(decode_body(kind, Bytes(bytes.begin(), bytes.end()), command));
      return;
    }
    // The first write to that memory is the costly part.
    step->body->insert(step->body->end(), bytes.begin(), bytes.end());
    if (step->last) {
      // Raw bytes become the call's body; JSON text is freed once decoded.
      body.emplace(decode_body(kind, std::move(*step->body), command));
      step->body.reset();
      if (kind != "raw") give_back_free_memory();
    } else {
      // When the call was dropped meanwhile, its body is this job's to free.
      const bool dropped = step->body.use_count() == 1;
      step->body.reset();
      if (dropped) give_back_free_memory();
    }
  }

  // Back on the main thread. Only now is a piece answered, so the bridge sends the next one;
  // the last one's answer is the call's.
  void finish() {
    auto open = channel.lock();
    if (!open) return;
    open->give_back(std::move(bytes));
    if (!step) --open->whole_calls_queued;
    if (!body) {
      reply->finish(CommandResult::null());
    } else {
      route_decoded(*open->endpoint, reply, command, std::move(*body), std::move(headers));
    }
  }
};

void run_job(const ChannelPtr& channel, std::shared_ptr<CallJob> job) {
  if (!job->step) ++channel->whole_calls_queued;
  const auto& queue = job->step ? channel->endpoint->in_background : channel->endpoint->whole_in_background;
  // The job ends on the main thread: it holds the request, which belongs there.
  queue([job = std::move(job)]() mutable {
    job->work();
    run_on_main_thread([job = std::move(job)] { job->finish(); });
  });
}

void take_piece(const ChannelPtr& channel, WebKitURISchemeRequest* request,
                std::shared_ptr<PendingReply> reply, const Admission& admission, Headers headers,
                const Piece& piece, Bytes bytes) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto step = channel->pieces.add(reinterpret_cast<std::uintptr_t>(view), admission.allow_origin,
                                  admission.command, piece, bytes.size(), PieceAssembler::Clock::now());
  release_dropped(*channel);
  if (!step) {
    channel->give_back(std::move(bytes));
    reply->finish(CommandResult::failure(step.error()));
    return;
  }
  if (!channel->pieces.empty()) {
    if (view && channel->watched.insert(view).second) {
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), channel.get());
      g_object_weak_ref(G_OBJECT(view), on_view_gone, channel.get());
    }
    if (!channel->sweep) channel->sweep = g_timeout_add_seconds(5, sweep_idle_calls, channel.get());
  }
  std::string kind = step->kind;
  run_job(channel, std::make_shared<CallJob>(CallJob{channel, std::move(reply), admission.command,
                                                     std::move(headers), std::move(kind), std::move(bytes),
                                                     std::move(*step), std::nullopt}));
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  const ChannelPtr& channel = *static_cast<ChannelPtr*>(data);
  const IpcEndpoint& endpoint = *channel->endpoint;
  auto admission = admit(read_head(request), endpoint.marker, endpoint.check);
  switch (admission.verdict) {
    case Admission::Verdict::silence: finish_scheme_request(request, 403, "text/plain", "", {}); return;
    case Admission::Verdict::refuse:
      finish_scheme_request(request, 400, "application/json",
                            encode_result(CommandResult::failure(admission.text)).body,
                            admission.allow_origin);
      return;
    case Admission::Verdict::pass: break;
  }

  auto reply = std::make_shared<PendingReply>(RequestPtr::ref(request), admission.allow_origin);
  Headers headers = read_headers(request);
  Bytes buffer = channel->buffer();
  auto read = read_body(request, buffer);
  auto piece = read_piece(headers, admission.command);
  if (!read || !piece) {
    channel->give_back(std::move(buffer));
    reply->finish(
        CommandResult::failure(!read ? "command " + admission.command + ": " + read.error() : piece.error()));
    return;
  }
  if (*piece) {
    take_piece(channel, request, std::move(reply), admission, std::move(headers), **piece, std::move(buffer));
    return;
  }
  std::string kind = header_value(headers, ipc_body_header);
  // Decoding a small call costs less than the hop to another thread and back, and its size
  // bounds the work; it is done here unless it would overtake a call sent before it.
  if (buffer.size() <= decode_here_bytes && channel->whole_calls_queued == 0) {
    auto body = decode_body(kind, Bytes(buffer.begin(), buffer.end()), admission.command);
    channel->give_back(std::move(buffer));
    route_decoded(endpoint, reply, admission.command, std::move(body), std::move(headers));
    return;
  }
  run_job(channel,
          std::make_shared<CallJob>(CallJob{channel, std::move(reply), admission.command, std::move(headers),
                                            std::move(kind), std::move(buffer), std::nullopt, std::nullopt}));
}

void free_channel(gpointer data) { delete static_cast<ChannelPtr*>(data); }

}  // namespace

void register_ipc_scheme(WebKitWebContext* context, std::shared_ptr<const IpcEndpoint> endpoint) {
  std::string scheme(ipc_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_request,
                                         new ChannelPtr(std::make_shared<Channel>(std::move(endpoint))),
                                         free_channel);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace mirtel::platform
