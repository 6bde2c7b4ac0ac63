#pragma once
// The HTTP front's TLS settings in force: the certificate, its key and the
// CA of client certificates, read at start and again on SIGHUP. A connection
// takes the context in force when it is accepted and keeps it to its end.
#include <memory>
#include <mutex>
#include <string>

#include <asio/ssl/context.hpp>

namespace kavix_host {

class TlsContext {
public:
  struct Files {
    std::string cert; // PEM, the chain after the certificate
    std::string key;  // PEM, unencrypted
    std::string ca;   // empty: no client certificate asked for
  };
  // Throws StartupError naming the file and why it was refused.
  explicit TlsContext(Files files);

  // Any thread.
  std::shared_ptr<asio::ssl::context> current() const;
  // Reads the files again. False when one is refused: the context in force
  // stays, and `why` says what was wrong.
  bool reload(std::string& why);
  const Files& files() const { return files_; }

private:
  // Throws std::runtime_error naming the file and why it was refused.
  static std::shared_ptr<asio::ssl::context> make(const Files& files);

  const Files files_;
  mutable std::mutex mutex_;
  std::shared_ptr<asio::ssl::context> current_;
};

} // namespace kavix_host
