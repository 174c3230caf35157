#include "service_mock/service_mock.h"

#include <cstdlib>
#include <iostream>

namespace mirtel::testing {

ServiceMock::ServiceMock() {
  // One catch-all route hands every GET to answer, which does the path lookup itself.
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    answer(request, response);
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ < 0) {
    std::cerr << "service mock: cannot bind 127.0.0.1\n";
    std::abort();
  }
  // The constructor then waits until the server runs, so a test can send requests right after
  // construction.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

ServiceMock::~ServiceMock() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set and signalled before the server stops because stalled replies wait only on
    // it and endless ones check it between chunks.
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  server_.stop();
  thread_.join();
}

std::string ServiceMock::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ServiceMock::set(const std::string& path, MockReply reply) {
  std::lock_guard lock(mutex_);
  // A later set for the same path replaces the earlier reply.
  replies_[path] = std::move(reply);
}

void ServiceMock::redirect(const std::string& path, int status, const std::string& location) {
  set(path, MockReply{.status = status, .headers = {{"Location", location}}});
}

std::vector<std::string> ServiceMock::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ServiceMock::answer(const httplib::Request& request, httplib::Response& response) {
  MockReply reply;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so paths answered with 404 appear in requests() too.
    requests_.push_back(request.path);
    auto it = replies_.find(request.path);
    if (it == replies_.end()) {
      response.status = 404;
      return;
    }
    // The reply is copied so the body captured by providers is unaffected by a concurrent set.
    reply = it->second;
  }
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  switch (reply.delivery) {
    case MockReply::Delivery::whole: response.body = reply.body; break;
    case MockReply::Delivery::cut_short:
      // Announces 100 bytes more than the body: a 10-byte body claims 110 and the connection
      // closes after 10.
      response.set_content_provider(reply.body.size() + 100, "application/octet-stream",
                                    [body = reply.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write(body.data(), body.size());
                                      return false;  // closes the connection before the announced length
                                    });
      break;
    case MockReply::Delivery::stalled:
      response.set_content_provider(
          reply.body.size() + 100, "application/octet-stream",
          [this, body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Only the first call writes; every call then blocks until stopping_ is set.
            if (offset == 0) sink.write(body.data(), body.size());
            std::unique_lock lock(mutex_);
            stopping_changed_.wait(lock, [this] { return stopping_; });
            return false;
          });
      break;
    case MockReply::Delivery::announced:
      response.set_content_provider(reply.announced, "application/octet-stream",
                                    [body = reply.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      sink.write(body.data(), body.size());
                                      return false;
                                    });
      break;
    case MockReply::Delivery::endless:
      // Chunked with no length; each call writes the body again until stopping_ is set or a write
      // fails because the client has gone.
      response.set_chunked_content_provider("application/octet-stream",
                                            [this, body = reply.body](std::size_t, httplib::DataSink& sink) {
                                              {
                                                std::lock_guard lock(mutex_);
                                                if (stopping_) return false;
                                              }
                                              return sink.write(body.data(), body.size());
                                            });
      break;
  }
}

}  // namespace mirtel::testing
