// The process-wide registry over prometheus-cpp's core registry, and its text.
#include "Metrics.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "ProcessMetrics.h"

namespace kvx::metrics {

// Keeps one counter, gauge or histogram handle for each prometheus-cpp series and renders all
// series as text. A lookup turns the labels into a map, registers family and series, then finds or
// creates the handle stored under that series' address, so asking twice gives the same object.
// Updates go through the handle straight to the series and never touch the registry's mutex.
// Rendering collects the families, adds the process series if the registry was built with them,
// sorts and serializes.
void Counter::inc(std::uint64_t n) { series_.Increment(static_cast<double>(n)); }
std::uint64_t Counter::value() const { return static_cast<std::uint64_t>(series_.Value()); }

void Gauge::set(std::int64_t v) { series_.Set(static_cast<double>(v)); }
void Gauge::inc(std::int64_t n) { series_.Increment(static_cast<double>(n)); }
void Gauge::dec(std::int64_t n) { series_.Decrement(static_cast<double>(n)); }
// The series holds a double; llround gives the nearest whole number where a cast would cut toward
// zero.
std::int64_t Gauge::value() const { return std::llround(series_.Value()); }

// The comparison is false for NaN too, so it also becomes 0.0; a NaN let through would turn the
// sum into NaN for good.
void Histogram::observe(double seconds) { series_.Observe(seconds >= 0 ? seconds : 0.0); }
// Collect() takes a snapshot per call, so an observe() may fall between count() and sum().
std::uint64_t Histogram::count() const { return series_.Collect().histogram.sample_count; }
double Histogram::sum() const { return series_.Collect().histogram.sample_sum; }

namespace {

// The serializer writes help as given: escape what the format wants escaped.
std::string helpText(const std::string& help) {
  std::string out;
  for (char c : help) {
    // Backslashes are doubled so that a literal backslash followed by n stays distinct from an
    // escaped line break.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

prometheus::Labels labelsOf(const Labels& labels) {
  prometheus::Labels out;
  for (const auto& [name, value] : labels) {
    // The target is a map: emplace refuses a second value for a name, and the order in which
    // labels were given stops mattering.
    if (!out.emplace(name, value).second) throw std::invalid_argument("label named twice: " + name);
  }
  return out;
}

const prometheus::Histogram::BucketBoundaries& boundaries() {
  static const prometheus::Histogram::BucketBoundaries b(Histogram::bounds.begin(), Histogram::bounds.end());
  return b;
}

} // namespace

struct Registry::Impl {
  // Declared before the handle maps, so it is destroyed after them and no handle outlasts the
  // series it refers to.
  prometheus::Registry series; // merges a name registered again into its family
  std::unique_ptr<ProcessSeries> process;
  std::mutex mutex; // guards the handles (prometheus-cpp guards its own state)
  // One handle per series, found by the series' address.
  std::unordered_map<const void*, std::unique_ptr<Counter>> counters;
  std::unordered_map<const void*, std::unique_ptr<Gauge>> gauges;
  std::unordered_map<const void*, std::unique_ptr<Histogram>> histograms;
};

Registry::Registry(bool processSeries) : impl_(std::make_unique<Impl>()) {
  if (processSeries) impl_->process = std::make_unique<ProcessSeries>();
}

Registry::~Registry() = default;

Counter& Registry::counter(const std::string& name, const std::string& help, const Labels& labels) {
  // Done before locking and registering, so a label named twice throws with nothing changed.
  const prometheus::Labels l = labelsOf(labels);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& series = prometheus::BuildCounter().Name(name).Help(helpText(help)).Register(impl_->series).Add(l);
  auto& handle = impl_->counters[&series];
  // If creating the handle throws, the empty slot stays and the next lookup fills it.
  if (!handle) handle.reset(new Counter(series));
  return *handle;
}

Gauge& Registry::gauge(const std::string& name, const std::string& help, const Labels& labels) {
  const prometheus::Labels l = labelsOf(labels);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& series = prometheus::BuildGauge().Name(name).Help(helpText(help)).Register(impl_->series).Add(l);
  auto& handle = impl_->gauges[&series];
  if (!handle) handle.reset(new Gauge(series));
  return *handle;
}

Histogram& Registry::histogram(const std::string& name, const std::string& help, const Labels& labels) {
  const prometheus::Labels l = labelsOf(labels);
  // Checked before Register(), so that a refused call leaves no empty family behind.
  if (l.count("le") != 0) throw std::invalid_argument("a histogram cannot have the label le");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& series =
      prometheus::BuildHistogram().Name(name).Help(helpText(help)).Register(impl_->series).Add(l, boundaries());
  auto& handle = impl_->histograms[&series];
  if (!handle) handle.reset(new Histogram(series));
  return *handle;
}

std::string Registry::render() const {
  // Collect() returns copies, so the sorting below touches no live series; the handle maps are not
  // read, hence no lock here.
  std::vector<prometheus::MetricFamily> families = impl_->series.Collect();
  if (impl_->process) {
    auto more = impl_->process->Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // A stable order, so that two scrapes read alike.
  std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& f : families) {
    std::sort(f.metric.begin(), f.metric.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  std::ostringstream out;
  // A new stream takes the global locale, which may group digits or use a decimal comma.
  out.imbue(std::locale::classic());
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

Registry& registry() {
  // Never destroyed: a worker that outlives main (detached at a bounded
  // shutdown) may still count on its way out.
  static Registry* const instance = new Registry(true);
  return *instance;
}

} // namespace kvx::metrics
