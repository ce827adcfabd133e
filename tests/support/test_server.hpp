#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorix::testing {

// One request as the server read it. Header names are lower-cased; values are raw bytes.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> values(const std::string& lower_name) const;
};

// What the server sends back: raw bytes, then the connection is closed. With `hang` the server
// sends nothing and holds the connection until release_hung() or its end.
struct CannedReply {
  std::string raw;
  bool hang = false;
};

// A complete response with Content-Length and "Connection: close".
CannedReply reply(int status, const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, one thread per connection.
class TestServer {
 public:
  using Handler = std::function<CannedReply(const SeenRequest&)>;

  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  std::vector<SeenRequest> requests() const;
  int accepted() const;
  // Waits (bounded) until `count` connections have been accepted.
  bool wait_accepted(int count, int seconds) const;
  // Lets every hanging connection close.
  void release_hung();

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> connections_;
  std::set<int> open_fds_;
  std::vector<SeenRequest> requests_;
  int accepted_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace quorix::testing
