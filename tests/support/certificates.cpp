// Test certificates made with the openssl command.
#include "certificates.h"

#include <chrono>

namespace e2e {

// ChildProcess runs args[0] by its path, so the openssl path goes in front. The exit must be seen
// before status() is asked, since that is 0 until then; on a timeout the destructor of `run` stops
// the program.
bool openssl(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full{"/usr/bin/openssl"};
  full.insert(full.end(), args.begin(), args.end());
  ChildProcess run("openssl", full, dir.path());
  return run.waitForExit(std::chrono::seconds(30)) && run.status() == 0;
}

// Makes a key and a signing request, then has the CA sign it. makeCa() must have run for `ca` in
// the same folder; a failed request skips the signing.
bool makeCertificate(const TempDir& dir, const std::string& ca, const std::string& name, const std::string& extensions,
                     int days) {
  dir.write(name + ".ext", extensions + "\n");
  return openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       dir.file(name + ".key"), "-out", dir.file(name + ".csr"), "-subj", "/CN=" + name}) &&
         openssl(dir, {"x509", "-req", "-in", dir.file(name + ".csr"), "-CA", dir.file(ca + ".crt"), "-CAkey",
                       dir.file(ca + ".key"), "-CAcreateserial", "-out", dir.file(name + ".crt"), "-days",
                       std::to_string(days), "-extfile", dir.file(name + ".ext")});
}

bool makeCa(const TempDir& dir, const std::string& name) {
  // -nodes leaves the key unencrypted, so no passphrase is asked for.
  return openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       dir.file(name + ".key"), "-out", dir.file(name + ".crt"), "-days", "2", "-subj", "/CN=" + name});
}

} // namespace e2e
