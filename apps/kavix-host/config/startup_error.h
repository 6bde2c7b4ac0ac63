#pragma once
// The two failures that stop the host from starting, and their exit statuses.
#include <stdexcept>
#include <string>

namespace kavix_host {

// A problem that stops the host from starting; its text is the one line
// printed on standard error, status() the exit status.
class StartupError : public std::runtime_error {
public:
  explicit StartupError(const std::string& what, int status = 1) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

private:
  int status_;
};

// A flag or a setting whose value is wrong: exit status 2, which the shipped
// service unit does not restart for, since starting again cannot help.
class InvalidSetting : public StartupError {
public:
  explicit InvalidSetting(const std::string& what) : StartupError(what, 2) {}
};

} // namespace kavix_host
