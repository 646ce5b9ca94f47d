// The library accepts and refuses exactly the HTTPS servers that curl, on
// the same libcurl and the same system store, accepts and refuses. Each
// case is a server on loopback with certificates made here; the store is a
// copy of the system's with the test's authority added by
// update-ca-certificates, seen as the system's by both clients in a private
// mount namespace, so the machine's own store is never touched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/download_host.h"
#include "support/files.h"
#include "support/trust_store.h"

namespace {

using testing_support::TempDir;
using testing_support::TrustStore;

// Keys and certificates are reference counted in OpenSSL, so these deleters drop one reference; an
// SSL_CTX that took its own keeps the object alive.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct CertSpec {
  std::string name;                        // the subject's common name
  std::string extensions;                  // "name=value|name=value", OpenSSL's config syntax
  long not_before_days = -1;               // from now
  long not_after_days = 30;                // from now
  const EVP_MD* (*digest)() = EVP_sha256;  // of the issuer's signature
};

Key EcKey() { return Key(EVP_EC_gen("P-256")); }
Key RsaKey(unsigned bits) { return Key(EVP_RSA_gen(bits)); }

// A certificate for key, signed by issuer_key under issuer's name, or by
// key itself when there is no issuer.
Cert MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // Incremented before use, so the first certificate gets 2 and no two made in this process share
  // a serial number.
  static long serial = 1;
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.name.c_str()), -1, -1, 0);
  // A certificate without an issuer names itself, which together with its own key's signature
  // makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_days * 86400);
  // Must come before the extensions: subjectKeyIdentifier=hash is computed from the key already in
  // the certificate.
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Gives the extension parser both certificates: hash reads the subject's key, and
  // authorityKeyIdentifier=keyid copies the identifier found in the issuer.
  X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string rest = spec.extensions;
  // Takes one item a round: "a=1|b=2" gives "a=1" and leaves "b=2", then gives "b=2" and leaves
  // nothing. Each item is split at its first '=', so a value may hold further ones, as in
  // "basicConstraints=critical,CA:TRUE".
  while (!rest.empty()) {
    const std::string item = rest.substr(0, rest.find('|'));
    rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : "";
    const std::string field = item.substr(0, item.find('='));
    X509_EXTENSION* extension =
        X509V3_EXT_conf(nullptr, &context, field.c_str(), item.substr(field.size() + 1).c_str());
    if (extension == nullptr) {
      return nullptr;
    }
    // The certificate gets a copy, appended at the end (-1), so the extension is still ours to
    // free.
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Comes last because the signature covers all the fields set above; a change after it would make
  // the certificate invalid.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, spec.digest()) <= 0) {
    return nullptr;
  }
  return cert;
}

const char kAuthority[] =
    "basicConstraints=critical,CA:TRUE|keyUsage=critical,keyCertSign,cRLSign|"
    "subjectKeyIdentifier=hash";
// The keyid needs an issuer with a subjectKeyIdentifier. Each issuer used with this list has one;
// the self-signed case brings a list of its own without the keyid.
const char kServer[] =
    "basicConstraints=critical,CA:FALSE|keyUsage=critical,digitalSignature,keyEncipherment|"
    "extendedKeyUsage=serverAuth|subjectAltName=IP:127.0.0.1,DNS:localhost|"
    "authorityKeyIdentifier=keyid";

// The assertion returns from this helper alone: the caller goes on, with the failure recorded.
void WritePem(const std::string& path, X509* cert) {
  FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  PEM_write_X509(out, cert);
  std::fclose(out);
}

// An HTTPS server on 127.0.0.1 that shows a certificate chain and answers
// each request with a small body and the naming line. It takes the oldest
// protocols and the weakest keys, so that the refusal is the client's.
class ChainServer {
 public:
  // chain[0] is the server's own certificate and must match key; the rest are sent after it, in
  // order. An early return leaves port_ at 0, which the tests check before they connect.
  ChainServer(EVP_PKEY* key, const std::vector<X509*>& chain, int only_version) {
    context_ = SSL_CTX_new(TLS_server_method());
    // At higher levels OpenSSL itself turns down short keys, SHA-1 signatures and old protocols,
    // and those cases would fail here before the client could judge them.
    SSL_CTX_set_security_level(context_, 0);
    SSL_CTX_set_cipher_list(context_, "ALL:@SECLEVEL=0");
    // The same lower and upper bound pins the server to a single protocol version.
    SSL_CTX_set_min_proto_version(context_, only_version);
    SSL_CTX_set_max_proto_version(context_, only_version);
    if (SSL_CTX_use_certificate(context_, chain[0]) != 1 ||
        SSL_CTX_use_PrivateKey(context_, key) != 1) {
      return;
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
      // add1 takes a reference of its own, so the caller still owns its certificates.
      SSL_CTX_add1_chain_cert(context_, chain[i]);
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address was zeroed, so it asks for port 0 and the system picks a free one; getsockname
    // then reads back which.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, since Serve uses the context and the listener without a lock.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ChainServer() {
    // The thread must be joined before the listener is closed and the context freed, as it uses
    // both. An idle thread notices the flag within one 50 ms poll; a busy one finishes its client
    // first.
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (listener_ >= 0) {
      close(listener_);
    }
    SSL_CTX_free(context_);
  }
  ChainServer(const ChainServer&) = delete;
  ChainServer& operator=(const ChainServer&) = delete;

  int port() const { return port_; }

 private:
  // Takes one client at a time, from handshake to close, on the single server thread.
  void Serve() {
    // A client that gives up mid-handshake must not end the test program:
    // this thread's writes then fail with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Polls so that it ends soon after the test is done with it.
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      // Either the 50 ms passed (0) or the poll failed (-1); both go back to look at stopping_.
      if (poll(&ready, 1, 50) != 1) {
        continue;
      }
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      // A client that falls silent makes a read or write fail after 5 s, so it can't hold this
      // thread, and the destructor's join, forever.
      timeval limit{5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SSL* tls = SSL_new(context_);
      SSL_set_fd(tls, client);
      // A failed handshake is the expected end where the client refuses the certificate or the
      // protocol, so it isn't reported here; the verdict is read from the client.
      if (SSL_accept(tls) == 1) {
        Answer(tls);
      }
      SSL_free(tls);
      close(client);
    }
  }

  static void Answer(SSL* tls) {
    // The request's head, then as much of the body as it announced; a
    // bounded number of reads.
    std::string request;
    char buffer[4096];
    // At most 64 reads of up to 4096 bytes, 256 KiB in all; after that the reply is sent whatever
    // has arrived.
    for (int reads = 0; reads < 64; ++reads) {
      const std::size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t length_at = request.find("Content-Length: ");
        const std::size_t length =
            length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
        // The 4 is the blank line's "\r\n\r\n". With the head's end found at 100 and a 6-byte body
        // such as "file=x", the request is complete at 110 bytes. Without a Content-Length, the
        // head alone is enough.
        if (request.size() >= end + 4 + length) {
          break;
        }
      }
      const int got = SSL_read(tls, buffer, sizeof buffer);
      if (got <= 0) {
        return;
      }
      request.append(buffer, static_cast<std::size_t>(got));
    }
    // The file name here is the one the tests look for after the library's download.
    // Content-Length matches the two bytes of "ok".
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-disposition: filename=verdict.bin\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\nok";
    SSL_write(tls, reply.data(), static_cast<int>(reply.size()));
    // Sends the TLS close notice, so that the client can tell a finished reply from one cut short.
    SSL_shutdown(tls);
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The authority and the store are made once for the suite, as building the store runs
// update-ca-certificates. The cases share them and just read them.
class TlsVerdictTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root the pointers stay null: SetUp skips each test before using them, and the
    // teardown's delete and free calls accept null.
    if (geteuid() != 0) {
      return;
    }
    keys_ = new TempDir;
    // Released into raw statics, which outlive this function; TearDownTestSuite frees them.
    authority_key_ = EcKey().release();
    authority_ =
        MakeCert({"ZELTOurl test CA", kAuthority, -1, 30}, authority_key_, nullptr, nullptr)
            .release();
    // The file must be written before the store is made, since the store's constructor copies it
    // in.
    WritePem(keys_->File("ca.pem"), authority_);
    store_ = new TrustStore(keys_->File("ca.pem"));
  }
  static void TearDownTestSuite() {
    delete store_;
    delete keys_;
    X509_free(authority_);
    EVP_PKEY_free(authority_key_);
    store_ = nullptr;
    keys_ = nullptr;
    authority_ = nullptr;
    authority_key_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "a store of the test's own needs a private mount namespace (root)";
    }
    ASSERT_NE(authority_, nullptr);
    ASSERT_TRUE(store_->ok()) << "update-ca-certificates failed in a private namespace";
  }

  static TempDir* keys_;
  static TrustStore* store_;
  static X509* authority_;
  static EVP_PKEY* authority_key_;
};

TempDir* TlsVerdictTest::keys_ = nullptr;
TrustStore* TlsVerdictTest::store_ = nullptr;
X509* TlsVerdictTest::authority_ = nullptr;
EVP_PKEY* TlsVerdictTest::authority_key_ = nullptr;

TEST_F(TlsVerdictTest, AcceptsAndRefusesAsCurl) {
  // Who signs the server's certificate.
  enum class Signer { kTestCa, kItself, kUnknownCa, kIntermediate };
  // One server and the verdict expected on it. Signer chooses the chain, and intermediate is read
  // for kIntermediate alone.
  struct Case {
    const char* what;
    CertSpec server;
    Signer signer = Signer::kTestCa;
    std::string intermediate;      // its extensions, for kIntermediate
    unsigned rsa_bits = 0;         // the server's key: RSA of this size, else P-256
    int version = TLS1_2_VERSION;  // the only one the server speaks
    // Where unset, as for RSA 1024, the library must still give the same result as curl, whichever
    // that is.
    std::optional<bool> accepted;  // what curl does here; unset where it's curl's choice
  };
  const std::string server = kServer;
  const std::vector<Case> cases = {
      {"a private CA added with update-ca-certificates",
       {"127.0.0.1", server},
       Signer::kTestCa,
       "",
       0,
       TLS1_2_VERSION,
       true},
      {"TLS 1.3", {"127.0.0.1", server}, Signer::kTestCa, "", 0, TLS1_3_VERSION, true},
      {"through an intermediate CA",
       {"127.0.0.1", server},
       Signer::kIntermediate,
       kAuthority,
       0,
       TLS1_2_VERSION,
       true},
      {"wrong name",
       {"wrong.example",
        "basicConstraints=critical,CA:FALSE|extendedKeyUsage=serverAuth|"
        "subjectAltName=DNS:wrong.example"},
       Signer::kTestCa,
       "",
       0,
       TLS1_2_VERSION,
       false},
      {"expired", {"127.0.0.1", server, -30, -1}, Signer::kTestCa, "", 0, TLS1_2_VERSION, false},
      {"not yet valid",
       {"127.0.0.1", server, 1, 30},
       Signer::kTestCa,
       "",
       0,
       TLS1_2_VERSION,
       false},
      {"self-signed",
       {"127.0.0.1", "basicConstraints=critical,CA:FALSE|subjectAltName=IP:127.0.0.1"},
       Signer::kItself,
       "",
       0,
       TLS1_2_VERSION,
       false},
      {"untrusted CA", {"127.0.0.1", server}, Signer::kUnknownCa, "", 0, TLS1_2_VERSION, false},
      {"CA:FALSE intermediate",
       {"127.0.0.1", server},
       Signer::kIntermediate,
       "basicConstraints=critical,CA:FALSE|keyUsage=critical,keyCertSign|subjectKeyIdentifier=hash",
       0,
       TLS1_2_VERSION,
       false},
      {"weak key, RSA 512", {"127.0.0.1", server}, Signer::kTestCa, "", 512, TLS1_2_VERSION, false},
      {"RSA 1024", {"127.0.0.1", server}, Signer::kTestCa, "", 1024, TLS1_2_VERSION, {}},
      {"SHA-1 signature",
       {"127.0.0.1", server, -1, 30, EVP_sha1},
       Signer::kTestCa,
       "",
       0,
       TLS1_2_VERSION,
       false},
      {"TLS 1.0 only", {"127.0.0.1", server}, Signer::kTestCa, "", 0, TLS1_VERSION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Key key = c.rsa_bits ? RsaKey(c.rsa_bits) : EcKey();
    ASSERT_NE(key, nullptr);
    // Owns the certificates for this round, the server's own first; the ChainServer below is given
    // plain pointers to them.
    std::vector<Cert> chain;
    switch (c.signer) {
      case Signer::kTestCa:
        chain.push_back(MakeCert(c.server, key.get(), authority_, authority_key_));
        break;
      case Signer::kItself:
        chain.push_back(MakeCert(c.server, key.get(), nullptr, nullptr));
        break;
      case Signer::kUnknownCa: {
        const Key other_key = EcKey();
        // The server does show this authority, but it is not in the store, so sending it along
        // must not make it trusted. Its key may go at the end of this block, as the signing is
        // done by then.
        Cert other = MakeCert({"Nobody's CA", kAuthority}, other_key.get(), nullptr, nullptr);
        chain.push_back(MakeCert(c.server, key.get(), other.get(), other_key.get()));
        chain.push_back(std::move(other));
        break;
      }
      case Signer::kIntermediate: {
        const Key middle_key = EcKey();
        CertSpec middle_spec{"ZELTOurl test intermediate", c.intermediate};
        // Added to both kinds of intermediate, so that each points to the test CA's key and the
        // CA:FALSE case differs in its constraints, not in how it links up.
        middle_spec.extensions += "|authorityKeyIdentifier=keyid";
        Cert middle = MakeCert(middle_spec, middle_key.get(), authority_, authority_key_);
        ASSERT_NE(middle, nullptr);
        chain.push_back(MakeCert(c.server, key.get(), middle.get(), middle_key.get()));
        chain.push_back(std::move(middle));
        break;
      }
    }
    ASSERT_NE(chain[0], nullptr);
    std::vector<X509*> shown;
    for (const Cert& cert : chain) {
      shown.push_back(cert.get());
    }
    ChainServer https(key.get(), shown, c.version);
    ASSERT_GT(https.port(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(https.port()) + "/dl";

    TempDir dir;
    // --data makes this a POST. The server's name for the file plays no part here: -o sends curl's
    // copy to curl.bin.
    const int curl = testing_support::RunCommand(
        store_->Inside({"curl", "-s", "-o", dir.File("curl.bin"), "--data", "file=x", url}), 30);
    // Gets the same store folder and URL as curl, so a difference in the results comes from the
    // clients.
    const int32_t ours = testing_support::DownloadInOwnProcess(
        {store_->path(), "", 0, url, dir.File("out.txt")}, std::chrono::seconds(30));
    // RunCommand gives -1 when the command was killed, by a signal or at the time limit; that is
    // no verdict to compare.
    ASSERT_GE(curl, 0) << "curl did not run";
    ASSERT_NE(ours, testing_support::kHostFailed);
    if (c.accepted.has_value()) {
      // Checks curl against the table first; otherwise a case meant to be accepted would pass when
      // both clients failed alike.
      EXPECT_EQ(curl == 0, *c.accepted) << "curl gave " << curl;
    }
    // Stricter than agreeing on yes or no: the library's number must equal curl's exit code, so a
    // refusal has to carry the same reason.
    EXPECT_EQ(ours, curl) << "the library's result against curl's exit code";
    // As curl wrote to curl.bin, this file can only come from the library: it must be there after
    // a success and absent after a refusal.
    EXPECT_EQ(testing_support::Exists(dir.File("verdict.bin")), ours == 0);
  }
}

// A private CA appended to the bundle file by hand, never hashed into the
// folder beside it: curl, which reads both, trusts it, and so must the
// library, although it reads the folder alone for a store that
// update-ca-certificates made.
TEST_F(TlsVerdictTest, TrustsACaAppendedToTheBundleByHandAsCurl) {
  // A store of its own, because the suite's shared one was made by update-ca-certificates and
  // would not show the difference.
  const TrustStore appended(keys_->File("ca.pem"), TrustStore::Added::kToBundleByHand);
  ASSERT_TRUE(appended.ok());
  const Key key = EcKey();
  const Cert cert = MakeCert({"127.0.0.1", kServer}, key.get(), authority_, authority_key_);
  ASSERT_NE(cert, nullptr);
  // Shows the server's certificate alone; the client has to find the authority in its store.
  ChainServer https(key.get(), {cert.get()}, TLS1_2_VERSION);
  ASSERT_GT(https.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(https.port()) + "/dl";
  TempDir dir;
  const int curl = testing_support::RunCommand(
      appended.Inside({"curl", "-s", "-o", dir.File("curl.bin"), "--data", "file=x", url}), 30);
  // Pinned to 0 before the comparison below, so that two equal failures can't pass for trust.
  EXPECT_EQ(curl, 0);
  EXPECT_EQ(testing_support::DownloadInOwnProcess(
                {appended.path(), "", 0, url, dir.File("out.txt")}, std::chrono::seconds(30)),
            curl);
  EXPECT_TRUE(testing_support::Exists(dir.File("verdict.bin")));
}

// With no CA store installed (an empty /etc/ssl/certs), both give libcurl's
// 77 for its missing bundle.
TEST_F(TlsVerdictTest, WithoutAStoreFailsAsCurl) {
  TempDir empty;
  // Lays out the two folders a TrustStore has, but with nothing in them, so its path can be passed
  // on in the same way.
  ASSERT_EQ(testing_support::RunCommand({"mkdir", empty.File("certs"), empty.File("local")}, 10),
            0);
  const Key key = EcKey();
  const Cert cert = MakeCert({"127.0.0.1", kServer}, key.get(), authority_, authority_key_);
  ASSERT_NE(cert, nullptr);
  ChainServer https(key.get(), {cert.get()}, TLS1_2_VERSION);
  ASSERT_GT(https.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(https.port()) + "/dl";
  // Binds the empty certs folder alone. As in TrustStore::Inside, $0 is the folder passed after
  // the script and "$@" is the curl command.
  const std::string bind = "mount --bind \"$0/certs\" /etc/ssl/certs && exec \"$@\"";
  const int curl = testing_support::RunCommand(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c", bind, empty.path(), "curl",
       "-s", "-o", empty.File("curl.bin"), "--data", "file=x", url},
      30);
  // Fixes curl's own code first, so the comparison that follows holds the library to 77 and not
  // just to some shared failure.
  EXPECT_EQ(curl, 77);
  EXPECT_EQ(testing_support::DownloadInOwnProcess({empty.path(), "", 0, url, empty.File("out.txt")},
                                                  std::chrono::seconds(30)),
            curl);
}

}  // namespace
