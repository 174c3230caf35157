/* The reference for agent calls from the page: the smallest WebKitGTK window whose custom scheme
 * "echo" answers each request after one blocking line round trip to a small C echo child (the
 * same program, run with --echo). Loads the page given as its argument. */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "page_window.h"

/* The parent's ends of the two pipes, set by start_child before any page loads; handle writes and
   reads them on the main loop, so each echo request holds the window until the child answers. */
static FILE* to_child;
static FILE* from_child;

/* The child's loop: each line is flushed at once, since the parent waits on it with a blocking
   fgets. */
static int echo_lines(void) {
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    fputs(line, stdout);
    fflush(stdout);
  }
  return 0;
}

static void handle(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  char line[4096];
  fprintf(to_child, "%s\n", webkit_uri_scheme_request_get_path(request));
  fflush(to_child);
  /* At end of file or on a read error the answer is empty rather than a failed request. */
  if (!fgets(line, sizeof line, from_child)) line[0] = '\0';
  const gsize size = strlen(line);
  /* The stream frees its own copy with g_free, since line lives on this stack; the length counts
     the newline the child echoed back. */
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(line), (gssize)size, g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

static int start_child(const char* self) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    /* Closing all four original descriptors leaves the child only stdin and stdout, so no stray
       write end keeps its stdin open. */
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[0]), close(to[1]), close(from[0]), close(from[1]);
    /* Runs this same program in echo mode; _exit(127) if exec fails. */
    execl(self, self, "--echo", (char*)NULL);
    _exit(127);
  }
  /* Dropping the child's ends lets fgets on from_child see end of file once the child exits. */
  close(to[0]);
  close(from[1]);
  to_child = fdopen(to[1], "w");
  from_child = fdopen(from[0], "r");
  return to_child && from_child ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--echo") == 0) return echo_lines();
  /* The fork happens before gtk_init, so the child starts with no GTK state. */
  if (start_child("/proc/self/exe") != 0) return 1;
  gtk_init(&argc, &argv);
  const char* url = argc > 1 ? argv[1] : "http://localhost:3100/reference";
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "echo", handle, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  /* Secure and CORS-enabled, together with the header set in handle, so the http page can fetch
     echo: URLs and read the answers. */
  webkit_security_manager_register_uri_scheme_as_secure(security, "echo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "echo");
  return run_page_window(url);
}
