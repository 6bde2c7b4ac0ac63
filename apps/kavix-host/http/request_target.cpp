// Splits a request target into its path and query, decoding the path.
#include "http/request_target.h"

#include <string_view>

#include <Poco/Exception.h>
#include <Poco/URI.h>

namespace kavix_host {

bool splitTarget(const std::string& target, Target& out) {
  std::string_view view(target);
  if (!view.empty() && view[0] != '/' && view != "*") {
    // absolute form (a proxy's request): only the path and query matter
    try {
      Poco::URI uri(target);
      out.rawPath = uri.getPath().empty() ? "/" : uri.getPath();
      out.path = out.rawPath;
      out.query = uri.getRawQuery();
      return true;
    } catch (const Poco::Exception&) {
      return false;
    }
  }
  const std::size_t hash = view.find('#');
  if (hash != std::string_view::npos) view = view.substr(0, hash);
  const std::size_t mark = view.find('?');
  out.rawPath = std::string(view.substr(0, mark));
  out.query = mark == std::string_view::npos ? std::string() : std::string(view.substr(mark + 1));
  if (out.rawPath.find('%') == std::string::npos) {
    out.path = out.rawPath;
    return true;
  }
  try {
    out.path.clear();
    Poco::URI::decode(out.rawPath, out.path);
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

} // namespace kavix_host
