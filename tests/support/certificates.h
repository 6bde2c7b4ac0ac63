#pragma once
// Test certificates made with the openssl command: a CA, and certificates
// it signs (EC P-256, PEM files NAME.crt and NAME.key in a test's folder).
#include <string>
#include <vector>

#include "child_process.h"

namespace e2e {

// openssl run in `dir` to its end (bounded); false when it failed.
bool openssl(const TempDir& dir, const std::vector<std::string>& args);

// A self-signed CA, NAME.crt and NAME.key.
bool makeCa(const TempDir& dir, const std::string& name);

// NAME.crt signed by the CA `ca`, with `extensions` (an openssl extfile
// line, e.g. "subjectAltName=IP:127.0.0.1"), valid for `days` from now (-1:
// expired since yesterday).
bool makeCertificate(const TempDir& dir, const std::string& ca, const std::string& name, const std::string& extensions,
                     int days = 2);

} // namespace e2e
