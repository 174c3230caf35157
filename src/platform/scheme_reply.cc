/*
 * Builds a complete custom-scheme response from an in-memory body and finishes the request with
 * it. The body's Bytes is wrapped in a GBytes without copying and streamed through a memory input
 * stream. The response then gets a status, a content type and headers. The string_view overload
 * copies its text into Bytes and forwards.
 */
#include "platform/scheme_reply.h"

#include <libsoup/soup.h>

#include "platform/gobject_ptr.h"

namespace mirtel::platform {

void finish_scheme_request(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
                           std::string_view body, const std::string& allow_origin) {
  finish_scheme_request(request, status, content_type, Bytes(body.begin(), body.end()), allow_origin);
}

void finish_scheme_request(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
                           Bytes body, const std::string& allow_origin) {
  // The size is taken before body is moved from.
  const gsize size = body.size();
  // The GBytes owns this heap Bytes, and its free function deletes it when the last reference
  // goes.
  auto* owned = new Bytes(std::move(body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer data) { delete static_cast<Bytes*>(data); }, owned));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  // The reason phrase comes from libsoup's table for the status; for example, 404 gives Not Found.
  webkit_uri_scheme_response_set_status(response.get(), status, soup_status_get_phrase(status));

  // The navigation takes its MIME type from here, fetch() from the header.
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // no-store keeps replies from being cached.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!allow_origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace mirtel::platform
