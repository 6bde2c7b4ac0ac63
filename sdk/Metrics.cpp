// Prometheus text format writer of the process-wide registry.
#include "Metrics.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kvx::metrics {
namespace {

bool validName(const std::string& name, bool allowColon) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allowColon && c == ':');
    const bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

std::string labelText(const Labels& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!validName(name, false) || name.rfind("__", 0) == 0) throw std::invalid_argument("bad label name: " + name);
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    out += escapeLabelValue(value);
    out += '"';
  }
  return out;
}

std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string helpText(const std::string& help) {
  std::string out;
  for (char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void series(std::string& out, const std::string& name, const std::string& labels, const std::string& value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

} // namespace

std::string escapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void Histogram::observe(double seconds) {
  if (!(seconds >= 0)) seconds = 0; // negative or NaN: a clock step, count it as instant
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (seconds <= bounds[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::llround(std::min(seconds, 1e9) * 1e9)),
                      std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

double Histogram::sum() const { return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9; }

std::uint64_t Histogram::cumulative(std::size_t i) const {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k <= i && k < bounds.size(); ++k) n += buckets_[k].load(std::memory_order_relaxed);
  return n;
}

Registry::Family& Registry::family(const std::string& name, const std::string& help, Type type) {
  if (!validName(name, true)) throw std::invalid_argument("bad metric name: " + name);
  auto it = families_.find(name);
  if (it == families_.end()) it = families_.emplace(name, Family{type, help, {}, {}, {}}).first;
  if (it->second.type != type) throw std::logic_error("metric " + name + " registered with another type");
  return it->second;
}

Counter& Registry::counter(const std::string& name, const std::string& help, const Labels& labels) {
  const std::string key = labelText(labels);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = family(name, help, Type::counter).counters[key];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

Gauge& Registry::gauge(const std::string& name, const std::string& help, const Labels& labels) {
  const std::string key = labelText(labels);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = family(name, help, Type::gauge).gauges[key];
  if (!slot) slot = std::make_unique<Gauge>();
  return *slot;
}

Histogram& Registry::histogram(const std::string& name, const std::string& help, const Labels& labels) {
  for (const auto& label : labels)
    if (label.first == "le") throw std::invalid_argument("a histogram cannot have the label le");
  const std::string key = labelText(labels);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = family(name, help, Type::histogram).histograms[key];
  if (!slot) slot = std::make_unique<Histogram>();
  return *slot;
}

std::string Registry::render() const {
  std::string out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, f] : families_) {
    out += "# HELP " + name + ' ' + helpText(f.help) + '\n';
    switch (f.type) {
    case Type::counter:
      out += "# TYPE " + name + " counter\n";
      for (const auto& [labels, c] : f.counters) series(out, name, labels, std::to_string(c->value()));
      break;
    case Type::gauge:
      out += "# TYPE " + name + " gauge\n";
      for (const auto& [labels, g] : f.gauges) series(out, name, labels, std::to_string(g->value()));
      break;
    case Type::histogram:
      out += "# TYPE " + name + " histogram\n";
      for (const auto& [labels, h] : f.histograms) {
        // one snapshot of the count, so that +Inf and _count agree
        const std::uint64_t total = h->count();
        const std::string sep = labels.empty() ? "" : ",";
        for (std::size_t i = 0; i < Histogram::bounds.size(); ++i)
          series(out, name + "_bucket", labels + sep + "le=\"" + number(Histogram::bounds[i]) + '"',
                 std::to_string(std::min(h->cumulative(i), total)));
        series(out, name + "_bucket", labels + sep + "le=\"+Inf\"", std::to_string(total));
        series(out, name + "_sum", labels, number(h->sum()));
        series(out, name + "_count", labels, std::to_string(total));
      }
      break;
    }
  }
  return out;
}

Registry& registry() {
  static Registry instance;
  return instance;
}

} // namespace kvx::metrics
