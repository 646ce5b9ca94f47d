// An HTTPS server on 127.0.0.1 with a certificate of its own, made for the
// test by openssl: nobody vouches for it unless a test trusts cert_path().
#ifndef ZELTOURL_TESTS_TLS_SERVER_H
#define ZELTOURL_TESTS_TLS_SERVER_H

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "support/files.h"

namespace testing_support {

class TlsServer {
 public:
  // Answers every POST with handler; port() is 0 when it could not start.
  explicit TlsServer(httplib::Server::Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;
  // The certificate, which is its own authority.
  std::string cert_path() const { return keys_.File("cert.pem"); }

 private:
  TempDir keys_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testing_support

#endif
