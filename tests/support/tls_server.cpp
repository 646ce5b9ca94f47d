/*
 * Starts an HTTPS server on loopback with a key and certificate made by the openssl command. The
 * constructor returns at the first step that fails, leaving port_ at 0. Requests are served on
 * thread_, which the destructor ends and joins.
 */
#include "support/tls_server.h"

#include <chrono>
#include <cstdlib>

namespace testing_support {

TlsServer::TlsServer(httplib::Server::Handler handler) {
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      keys_.File("key.pem") + "' -out '" + cert_path() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    return;
  }
  server_ =
      std::make_unique<httplib::SSLServer>(cert_path().c_str(), keys_.File("key.pem").c_str());
  if (!server_->is_valid()) {
    return;
  }
  server_->Post(R"(/.*)", std::move(handler));
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 500 x 10 ms = 5 s for the listening thread to come up.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  port_ = server_->is_running() ? port : 0;
}

TlsServer::~TlsServer() {
  if (server_) {
    // Makes listen_after_bind() return; the join below would otherwise not end.
    server_->stop();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string TlsServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testing_support
