/*
 * Serves HTTP/1.1 on an ephemeral loopback port. An acceptor thread starts one thread per
 * connection, and each thread reads one request, records it, and then either sends the handler's
 * canned reply or holds the connection open. One mutex guards the requests, the accept count, the
 * open sockets and the flags. One condition variable wakes both the accept waiters and the hung
 * connections.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace quorix::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; any error simply stops sending.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one request: the head, then a Content-Length body. False when the peer went away first.
bool read_request(int fd, SeenRequest& request) {
  std::string data;
  char buffer[4096];
  std::size_t head_end;
  // Reads until the blank line that ends the head, giving up on a closed peer, a recv error or a
  // head past 1 MiB. Bytes after the blank line are the start of the body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || data.size() > (1u << 20)) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, head_end);
  std::string body = data.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t s1 = request_line.find(' ');
  const std::size_t s2 = request_line.rfind(' ');
  request.method = request_line.substr(0, s1);
  // The target is what lies between the first and last spaces, so "GET /a b HTTP/1.1" gives "/a
  // b".
  request.target = request_line.substr(s1 + 1, s2 - s1 - 1);
  std::size_t length = 0;
  // Splits each header line at its first colon, lower-cases the name and strips leading spaces
  // from the value. Lines without a colon are skipped, and the last Content-Length wins.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    const std::string name = lower(line.substr(0, colon));
    if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    request.headers.emplace_back(name, value);
  }
  // Extra bytes that arrived past length are cut off below.
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  request.body = body.substr(0, length);
  return true;
}

}  // namespace

std::vector<std::string> SeenRequest::values(const std::string& lower_name) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (name == lower_name) out.push_back(value);
  }
  return out;
}

CannedReply reply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) {
  // The reason phrase is always "Status"; the caller's headers come before Content-Length and
  // Connection: close.
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return {raw, false};
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back into port_.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so port_ and the listening socket are ready before any connection is served.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    // Setting released_ wakes the hung connections, and shutting down their sockets makes blocked
    // recv calls return.
    stopping_ = true;
    released_ = true;
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // connections_ is taken only after the acceptor is joined, so no thread can be added after this.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int TestServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool TestServer::wait_accepted(int count, int seconds) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return accepted_ >= count; });
}

void TestServer::release_hung() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

void TestServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    // Checked under the lock, so a connection accepted during teardown is closed rather than given
    // a thread the destructor would never join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    open_fds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
    cv_.notify_all();
  }
}

void TestServer::serve(int fd) {
  SeenRequest request;
  if (read_request(fd, request)) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const CannedReply canned = handler_(request);
    if (canned.hang) {
      std::unique_lock lock(mutex_);
      // The fd stays open until the destructor or release_hung sets released_.
      cv_.wait(lock, [this] { return released_; });
    } else {
      send_all(fd, canned.raw);
    }
  }
  std::lock_guard lock(mutex_);
  // The fd leaves open_fds_ under the lock before it is closed, so the destructor never shuts down
  // a reused descriptor number.
  open_fds_.erase(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace quorix::testing
