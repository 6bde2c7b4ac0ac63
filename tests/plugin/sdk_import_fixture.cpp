// A library with one SDK import beyond the documented surface, for the
// import check to name.
#include "KavixPlugins.h"

extern "C" __attribute__((visibility("default"))) bool fixtureHasPlugin() {
  return static_cast<bool>(kvx::findPlugin("{00000000-0000-0000-0000-000000000000}"));
}
