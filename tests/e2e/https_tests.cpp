// kavix-host serving HTTPS on its HTTP port, with certificates made by the
// test: curl trusting the right CA, a wrong CA and expired certificates
// refused, client certificates, a handshake that never ends held to the
// head's deadline, and the certificate reloaded on SIGHUP while a
// keep-alive client stays connected.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "certificates.h"
#include "child_process.h"
#include "raw_http.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds the host's JSON config with the certificate and the key both taken from one base name, so
// "server" gives server.crt and server.key in the directory. `more` is pasted unchanged inside the
// "http" object after the last member, so it has to start with a comma, as in
// `,"request_timeout":1`.
std::string tlsConfig(const TempDir& dir, const std::string& cert, const std::string& ca = "",
                      const std::string& more = "") {
  std::string json = R"({"http":{"tls_cert_file":")" + dir.file(cert + ".crt") + R"(","tls_key_file":")" +
                     dir.file(cert + ".key") + "\"";
  // Without a CA name the key is left out altogether rather than written with an empty path.
  if (!ca.empty()) json += R"(,"tls_ca_file":")" + dir.file(ca + ".crt") + "\"";
  return json + more + "}}";
}

struct CurlResult {
  int status = -1; // curl's exit status
  std::string out; // the body, then the HTTP status on its own line
  std::string err;
};

// Runs curl to its end and collects what it printed. The -w format adds a newline and the status
// code after the body, so a 200 reply with body `x` gives out as "x\n200". With -sS there is no
// progress meter but error messages still reach err, where the tests look for the reason of a
// refusal.
CurlResult curl(const TempDir& dir, const std::string& url, std::vector<std::string> options) {
  std::vector<std::string> args{"/usr/bin/curl", "-sS", "--max-time", "5", "-w", "\n%{http_code}"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(url);
  ChildProcess run("curl", args, dir.path());
  CurlResult result;
  // curl's own limit of 5 s ends before this wait does; should the wait still run out, status
  // keeps its -1.
  if (run.waitForExit(10s)) result.status = run.status();
  result.out = run.out();
  result.err = run.err();
  return result;
}

// A TLS client of our own on a blocking socket with bounded reads: it keeps
// its connection for several requests and says whose certificate it saw.
class TlsClient {
public:
  // Connects and finishes the handshake at once; the outcome is read through connected(). Only the
  // CA in caFile is trusted, and SSL_VERIFY_PEER makes the handshake fail when the server's chain
  // does not lead to it.
  TlsClient(std::uint16_t port, const std::string& caFile) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    fd_ = connectLoopback(port);
    // The limits go on the socket before the handshake, so SSL_connect, SSL_read and SSL_write
    // fail after 5 s without progress instead of hanging the test.
    const timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    // The certificate must also match this address, which is why the server certificates are made
    // with subjectAltName=IP:127.0.0.1.
    SSL_set1_host(ssl_, "127.0.0.1");
    connected_ = SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd does not hand over the descriptor, so it is closed here separately, after the SSL
  // object that uses it is gone.
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
  }
  // The object owns raw OpenSSL handles and a descriptor; a copy would free and close them twice.
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  // The common name of the server's certificate.
  std::string peerName() const {
    // The get1 call returns a reference of its own, which has to be released with X509_free.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (cert == nullptr) return "";
    // Zero-filled, so a certificate without a common name gives an empty string.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    X509_free(cert);
    return name;
  }
  // One request on the kept connection; status -1 when no whole reply came.
  RawReply get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!connected_ || SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return {};
    std::vector<RawReply> replies;
    // One read may bring only part of a reply, so bytes gather in in_ until takeReplies finds a
    // whole one. A closed connection, an error or the 5 s limit all end the loop with an empty
    // reply.
    while (replies.empty()) {
      char buffer[16384];
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) return {};
      in_.append(buffer, static_cast<std::size_t>(n));
      takeReplies(in_, replies);
    }
    return replies.front();
  }

private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

// Makes the certificates and starts the emulator for each test, but leaves the host to the test,
// since the TLS config differs. A failed ASSERT in SetUp keeps the test body from running.
class Https : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(makeCa(dir, "ca"));
    ASSERT_TRUE(makeCa(dir, "other-ca"));
    const std::string server = "subjectAltName=IP:127.0.0.1";
    ASSERT_TRUE(makeCertificate(dir, "ca", "server", server));
    // The last argument of -1 makes the certificate already expired; apart from that it is issued
    // like "server".
    ASSERT_TRUE(makeCertificate(dir, "ca", "expired-server", server, -1));
    ASSERT_TRUE(makeCertificate(dir, "ca", "client", "extendedKeyUsage=clientAuth"));
    ASSERT_TRUE(makeCertificate(dir, "ca", "expired-client", "extendedKeyUsage=clientAuth", -1));
    // Valid in itself and meant for clients, but issued by a CA the host is not told to trust.
    ASSERT_TRUE(makeCertificate(dir, "other-ca", "stranger", "extendedKeyUsage=clientAuth"));
    stack.startEmulator();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << stack.logs() << stack.host().err();
  }
  void startHost(const std::string& config) {
    Stack::HostOptions options;
    options.mqtt = false;
    options.configJson = config;
    stack.startHost(options);
  }
  std::string url(const std::string& target) {
    return "https://127.0.0.1:" + std::to_string(stack.httpPort()) + target;
  }

  // Members are destroyed in reverse order, so the stack goes before the directory holding its
  // host's files.
  TempDir dir;
  Stack stack;
};

// Each row is one curl request against a host with the row's config. A refusal has to show three
// ways: curl fails, its error contains the expected text, and no part of the answer gets through.
TEST_F(Https, TheRightCaIsServedAndAWrongCaOrAnExpiredCertificateIsRefused) {
  struct Row {
    const char* what;
    std::string cert; // the host's
    std::string ca;   // of client certificates, or none
    std::vector<std::string> curlOptions;
    bool served;
    std::string curlSays; // in curl's error when refused
  };
  const std::string ready = "{\"code\":0,\"msg\":\"ready\"}\n200";
  const auto trust = [&](const std::string& name) {
    return std::vector<std::string>{"--cacert", dir.file(name + ".crt")};
  };
  const auto with = [](std::vector<std::string> options, const std::vector<std::string>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
  };
  // Always trusts the right CA for the server, so a refusal in these rows can only come from the
  // client certificate.
  auto withClient = [&](const std::string& name) {
    auto options = trust("ca");
    options.insert(options.end(), {"--cert", dir.file(name + ".crt"), "--key", dir.file(name + ".key")});
    return options;
  };
  // Order matters: neighbouring rows with the same config share a host, so these ten rows need
  // three hosts. The client certificate rows stay last because the log check after the loop reads
  // the host started last. The --tlsv1.x and --tls-max options together pin curl to a single
  // version.
  const Row rows[] = {
      {"the right CA", "server", "", trust("ca"), true, ""},
      {"TLS 1.2", "server", "", with(trust("ca"), {"--tlsv1.2", "--tls-max", "1.2"}), true, ""},
      {"TLS 1.1", "server", "", with(trust("ca"), {"--tlsv1.1", "--tls-max", "1.1"}), false, ""},
      {"another CA", "server", "", trust("other-ca"), false, "certificate"},
      {"the system's CAs", "server", "", {}, false, "certificate"},
      {"an expired server certificate", "expired-server", "", trust("ca"), false, "expired"},
      {"a client certificate of the CA", "server", "ca", withClient("client"), true, ""},
      {"no client certificate", "server", "ca", trust("ca"), false, ""},
      {"an expired client certificate", "server", "ca", withClient("expired-client"), false, ""},
      {"a client certificate of another CA", "server", "ca", withClient("stranger"), false, ""},
  };
  // Config of the host now running; tlsConfig never returns an empty string, so empty means none
  // was started yet.
  std::string running;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string config = tlsConfig(dir, row.cert, row.ca);
    if (config != running) {
      if (!running.empty()) {
        EXPECT_EQ(stack.stopHost(SIGTERM), 0);
      }
      startHost(config);
      running = config;
    }
    const CurlResult result = curl(dir, url("/host/ready"), row.curlOptions);
    if (row.served) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, ready);
    } else {
      // With TLS 1.3 a client can finish its side of the handshake before the server has judged
      // its certificate, so the refusal may reach curl only while it waits for the reply.
      EXPECT_NE(result.status, 0) << result.out;
      EXPECT_NE(result.err.find(row.curlSays), std::string::npos) << result.err;
      EXPECT_EQ(result.out.find("ready"), std::string::npos);
    }
  }
  // the refused client certificates are logged with OpenSSL's reason
  EXPECT_NE(stack.host().err().find("TLS with 127.0.0.1:"), std::string::npos) << stack.host().errTail();
  EXPECT_EQ(stack.stopHost(SIGTERM), 0);
}

// The config names live.crt and live.key throughout and only their contents change. Both
// certificates come from the same CA, so clients trust either one and the common name tells which
// was served.
TEST_F(Https, ASighupServesTheNewCertificateToNewConnectionsAndKeepsTheOpenOnes) {
  ASSERT_TRUE(makeCertificate(dir, "ca", "first", "subjectAltName=IP:127.0.0.1"));
  ASSERT_TRUE(makeCertificate(dir, "ca", "second", "subjectAltName=IP:127.0.0.1"));
  dir.write("live.crt", readFile(dir.file("first.crt")));
  dir.write("live.key", readFile(dir.file("first.key")));
  // The 60 s keep-alive outlasts the waits below, so a closed `kept` connection would point to the
  // reload and not to an idle timeout.
  startHost(tlsConfig(dir, "live", "", R"(,"keep_alive_timeout":60)"));
  const auto port = stack.httpPort();

  TlsClient kept(port, dir.file("ca.crt"));
  ASSERT_TRUE(kept.connected());
  EXPECT_EQ(kept.peerName(), "first");
  EXPECT_EQ(kept.get("/host/ready").status, 200);

  // Both files are replaced before the signal; a reload between the two writes would meet a new
  // certificate with the old key.
  dir.write("live.crt", readFile(dir.file("second.crt")));
  dir.write("live.key", readFile(dir.file("second.key")));
  ::kill(stack.host().pid(), SIGHUP);
  // The signal is handled asynchronously, so the log line marks the moment from which new
  // connections can be expected to see the new certificate.
  ASSERT_TRUE(sms_test::wait_until(
      [&] { return stack.host().err().find("read the TLS certificate") != std::string::npos; }, 5s))
      << stack.host().errTail();
  // the connection open before keeps working; a new one sees the new certificate
  EXPECT_EQ(kept.get("/host/ready").status, 200);
  TlsClient fresh(port, dir.file("ca.crt"));
  ASSERT_TRUE(fresh.connected());
  EXPECT_EQ(fresh.peerName(), "second");
  EXPECT_EQ(fresh.get("/host/ready").status, 200);

  // a broken key on the next reload: the certificate in force stays, and the log says why
  dir.write("live.key", "not a key\n");
  ::kill(stack.host().pid(), SIGHUP);
  // Waits for a different message than before, since the line of the first reload is already in
  // the log and would match at once.
  ASSERT_TRUE(sms_test::wait_until(
      [&] { return stack.host().err().find("the TLS certificate and key in force stay") != std::string::npos; }, 5s))
      << stack.host().errTail();
  TlsClient after(port, dir.file("ca.crt"));
  ASSERT_TRUE(after.connected());
  EXPECT_EQ(after.peerName(), "second");
  EXPECT_EQ(after.get("/host/ready").status, 200);
  EXPECT_EQ(kept.get("/host/ready").status, 200);
  EXPECT_EQ(fresh.get("/host/ready").status, 200);
  EXPECT_EQ(stack.stopHost(SIGTERM), 0);
}

// Runs the host directly, as it is expected to exit by itself with status 1 and an error naming
// the file at fault.
TEST_F(Https, ACertificateThatDoesNotLoadStopsTheStartNamingTheFile) {
  dir.write("broken.crt", "not a certificate\n");
  // A real key, so that the certificate is the only broken file of the pair.
  dir.write("broken.key", readFile(dir.file("server.key")));
  struct Row {
    const char* what;
    std::string config;
    std::string says;
  };
  // The last config is written by hand because tlsConfig always pairs a certificate with its own
  // key. Here both files load, and only the comparison of the two fails.
  const Row rows[] = {
      {"a missing certificate", tlsConfig(dir, "missing"), "certificate file " + dir.file("missing.crt")},
      {"a broken certificate", tlsConfig(dir, "broken"), "certificate file " + dir.file("broken.crt")},
      {"a key of another certificate",
       R"({"http":{"tls_cert_file":")" + dir.file("server.crt") + R"(","tls_key_file":")" + dir.file("client.key") +
           "\"}}",
       "key file " + dir.file("client.key") + ": key values mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    dir.write("host.json", row.config);
    ChildProcess host(
        "kavix-host",
        {Binaries::host(), "--plugin", Binaries::plugin(), "--http-port", "0", "--config", dir.file("host.json")},
        dir.path(), {"SMS_RPC_SECRET=s"});
    ASSERT_TRUE(host.waitForExit(15s));
    EXPECT_EQ(host.status(), 1);
    EXPECT_NE(host.err().find("cannot serve HTTPS: " + row.says), std::string::npos) << host.err();
  }
}

// A handshake that never ends costs its client the head's deadline, not
// the others their answers.
TEST_F(Https, AHandshakeThatNeverEndsIsClosedAtTheHeadDeadline) {
  startHost(tlsConfig(dir, "server", "", R"(,"request_timeout":1)"));
  const auto port = stack.httpPort();
  // The length is given because the literal contains zero bytes; without it the string would end
  // after 4 of its 15 bytes.
  const std::string helloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x5a\x5a\x5a\x5a", 15);
  struct Stalled {
    int fd;
    bool closed = false;
  };
  std::vector<Stalled> stalled;
  // Even turns send the start of a handshake and odd ones nothing, so ten connections of each kind
  // have to be closed.
  for (int i = 0; i < 20; ++i) {
    const int fd = connectLoopback(port);
    if (i % 2 == 0) ::send(fd, helloStart.data(), helloStart.size(), MSG_NOSIGNAL); // the rest never comes
    stalled.push_back({fd});
  }
  const auto start = Clock::now();
  // Asked while all 20 connections are stalled, to show that they do not hold up another client.
  const CurlResult served = curl(dir, url("/host/ready"), {"--cacert", dir.file("ca.crt")});
  EXPECT_EQ(served.status, 0) << served.err;
  const bool allClosed = sms_test::wait_until(
      [&] {
        bool all = true;
        for (auto& each : stalled) {
          if (!each.closed) {
            char byte;
            // Polls without blocking: 0 means the host closed the connection, EAGAIN or
            // EWOULDBLOCK that it is still open, and another error, such as a reset, counts as
            // closed. A byte that does arrive is dropped and the socket is polled again in the
            // next round.
            const ssize_t n = ::recv(each.fd, &byte, 1, MSG_DONTWAIT);
            each.closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          }
          all = all && each.closed;
        }
        return all;
      },
      5s);
  // Includes the curl request, so the limit of 3.5 s leaves 2.5 s beyond the 1 s deadline for that
  // and for slow machines.
  const auto took = Clock::now() - start;
  EXPECT_TRUE(allClosed);
  EXPECT_LT(took, 3500ms) << "a stalled handshake outlived the head deadline of 1 s";
  for (const auto& each : stalled) ::close(each.fd);
  EXPECT_EQ(stack.stopHost(SIGTERM), 0);
}

} // namespace
} // namespace e2e
