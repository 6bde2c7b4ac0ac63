#pragma once
// Command-line flags of the bench tools: every flag takes one value; a bad
// one prints the tool's usage and exits 2, -h or --help prints it and exits 0.
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_args {

class Flags {
public:
  Flags(const char* tool, const char* usage) : tool_(tool), usage_(usage) {}

  [[noreturn]] void fail(const std::string& text) const {
    std::cerr << tool_ << ": " << text << "\n" << usage_;
    std::exit(2);
  }

  // Calls `each(flag, value)` for every pair in argv, in order.
  void parse(int argc, char** argv, const std::function<void(const std::string&, const std::string&)>& each) const {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      if (flag == "-h" || flag == "--help") {
        std::cout << usage_;
        std::exit(0);
      }
      if (i + 1 >= argc) fail("missing value for " + flag);
      each(flag, argv[++i]);
    }
  }

  long long integer(const std::string& text, const std::string& flag, long long low, long long high) const {
    try {
      std::size_t used = 0;
      const long long value = std::stoll(text, &used);
      if (used != text.size() || value < low || value > high) throw std::out_of_range(text);
      return value;
    } catch (const std::exception&) {
      fail("bad value for " + flag + ": " + text);
    }
  }

  double seconds(const std::string& text, const std::string& flag) const {
    try {
      std::size_t used = 0;
      const double value = std::stod(text, &used);
      if (used != text.size() || !(value >= 0) || value > 86400) throw std::out_of_range(text);
      return value;
    } catch (const std::exception&) {
      fail("bad value for " + flag + ": " + text);
    }
  }

private:
  const char* tool_;
  const char* usage_;
};

// "a,b,,c" -> {"a", "b", "c"}
inline std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

} // namespace bench_args
