// A stand-in for the service's download endpoints, served on 127.0.0.1 inside the test process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace mirtel::testing {

struct MockReply {
  enum class Delivery {
    whole,      // the body as it is
    cut_short,  // announces more bytes than it sends, then closes the connection
    stalled,    // sends the body, then neither more bytes nor the end until the mock stops
    announced,  // announces `announced` bytes, sends the body, then closes the connection
    endless,    // announces no length and sends the body over and over until the client goes
  };
  int status = 200;
  std::string body;
  std::uint64_t announced = 0;
  std::multimap<std::string, std::string> headers;
  Delivery delivery = Delivery::whole;
};

class ServiceMock {
 public:
  ServiceMock();  // 127.0.0.1 on a free port
  ~ServiceMock();
  ServiceMock(const ServiceMock&) = delete;
  ServiceMock& operator=(const ServiceMock&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  int port() const { return port_; }

  // GET path answers reply from now on; a path without a reply answers 404.
  void set(const std::string& path, MockReply reply);
  void set(const std::string& path, std::string body) { set(path, MockReply{.body = std::move(body)}); }
  void redirect(const std::string& path, int status, const std::string& location);

  // The paths requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  void answer(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::map<std::string, MockReply> replies_;
  std::vector<std::string> requests_;
};

}  // namespace mirtel::testing
