// The layer table, the precedence of sources and the override flag.
#include "production/prodlayer/prodlayer.h"

#include <any>
#include <mutex>
#include <shared_mutex>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "util/status/status.h"

namespace prodlayer {
namespace {

// Keeps one process-wide layer with its source and accepts a new setting only when its source may
// replace the current one. Set takes the table entry matching the given name and decides and
// writes under one exclusive lock; Current copies the pair under a shared lock. The override flag
// holds a separate layer under its own mutex, which reaches the shared state only when setFromFlag
// passes it to Set.
const char kFlagSource[] = "FLAG";
const char kPolicySource[] = "POLICY";
const char kAPISource[] = "API";
const char kDefaultSource[] = "DEFAULT";

struct State {
  std::shared_mutex mu;
  Layer layer = UnknownLayer();
  LayerSourceType source;
};

State& TheState() {
  // Allocated once and not deleted, so code that runs during static destruction can still use it.
  static auto* state = new State;
  return *state;
}

const Layer* FindLayer(const std::string& name) {
  for (const Layer& l : Layers()) {
    // The match is exact and case-sensitive. The pointer leads into a table that lives as long as
    // the process, so callers may keep it.
    if (l.Name() == name) return &l;
  }
  return nullptr;
}

// Whether a setting from `next` may replace one from `current`.
bool MayReplace(const LayerSourceType& current, const LayerSourceType& next) {
  // A source may replace itself even when it is none of the four known ones: CONFIG over CONFIG
  // passes here, while CONFIG over DEFAULT falls through to false.
  if (next == current || next == kFlagSource) return true;
  if (next == kPolicySource) return current == kAPISource || current == kDefaultSource;
  if (next == kAPISource) return current == kDefaultSource;
  return false;
}

// The flag's value: one entry of the table, named exactly.
class LayerValue final : public flag::Value {
 public:
  std::any Get() const override {
    std::lock_guard lock(mu_);
    return layer_;
  }
  core::Error Set(std::string_view text) override {
    // The lookup comes before any change, so a refused text leaves the previous layer in place.
    const Layer* found = FindLayer(std::string(text));
    if (found == nullptr) {
      return status::Errorf(status::kInvalidArgument, "unknown layer: %s, set to UNKNOWN_LAYER", text);
    }
    std::lock_guard lock(mu_);
    layer_ = *found;
    return core::Error();
  }
  std::string String() const override {
    std::lock_guard lock(mu_);
    return layer_.Name();
  }
  Layer layer() const {
    std::lock_guard lock(mu_);
    return layer_;
  }

 private:
  mutable std::mutex mu_;
  Layer layer_ = UnknownLayer();
};

LayerValue& OverrideFlag() {
  static auto* value = new LayerValue;
  return *value;
}

}  // namespace

const Layer& UnknownLayer() {
  static const auto* layer = new Layer("UNKNOWN_LAYER", -1);
  return *layer;
}

const Layer& NoLayer() {
  static const auto* layer = new Layer("NO_LAYER", 99999);
  return *layer;
}

const std::vector<Layer>& Layers() {
  static const auto* table = new std::vector<Layer>{
      UnknownLayer(),
      {"CLUSTER_BOOTSTRAP_BACKPACK", 10},
      {"CLUSTER_NETWORK_FABRIC", 20},
      {"CLUSTER_SCOPED_BASE", 30},
      {"BACKBONE_NETWORK", 40},
      {"CROSS_CLUSTER_INFRASTRUCTURE", 50},
      {"CLOUD_PRODUCTS", 60},
      {"PER_PA_INFRA", 70},
      {"APPLICATION", 80},
      NoLayer(),
  };
  return *table;
}

void Set(const Layer& layer, const LayerSourceType& source, std::source_location caller) {
  const logging::Depth at(caller);
  State& s = TheState();
  // The decision and the update happen under one write lock.
  std::unique_lock lock(s.mu);
  if (layer == UnknownLayer()) {
    logging::ErrorDepthf(at, "Cannot set layer to UnknownLayer with source %s", source);
    return;
  }
  // Precedence counts only once a layer is set; the first setting is accepted from any source.
  const bool already_set = !(s.layer == UnknownLayer());
  if (already_set && !MayReplace(s.source, source)) {
    logging::InfoDepthf(at, "layer %s already set by higher precedence source %s, ignoring new layer %s set by %s",
                        s.layer.Name(), s.source, layer.Name(), source);
    return;
  }
  // Looked up only after the precedence check, so a lower source with an unknown name is logged as
  // ignored, not as an error.
  const Layer* entry = FindLayer(layer.Name());
  if (entry == nullptr) {
    logging::ErrorDepthf(at, "unknown layer: %s from source %s; keeping layer %s", layer.Name(), source,
                         s.layer.Name());
    return;
  }
  if (already_set) {
    logging::InfoDepthf(at, "overriding current layer (%s) set by %s with new layer (%s) set by %s", s.layer.Name(),
                        s.source, entry->Name(), source);
  }
  // The table's entry is stored, not the argument: Layer("APPLICATION", 5) becomes current with
  // value 80.
  s.layer = *entry;
  s.source = source;
  if (!(*entry == NoLayer())) logging::InfoDepthf(at, "layer successfully set to %s with source %s", entry->Name(), source);
}

Setting Current() {
  State& s = TheState();
  std::shared_lock lock(s.mu);
  return {s.layer, s.source};
}

void setFromFlag() {
  const Layer layer = OverrideFlag().layer();
  if (layer == UnknownLayer()) {
    Set(NoLayer(), kDefaultSource);
  } else {
    Set(layer, kFlagSource);
  }
}

void InitProdLayer() {
  PRENDIX_COMPONENT_INIT("production/prodlayer") {
    velmor::InitVelmor();
    logging::InitLog();
    flag::Var(OverrideFlag(), "production_dependency_layer_override",
              "Override where this job sits in the production dependency stack. Layers and their rules: see the "
              "production layering notes of the platform handbook.");
    // Registered rather than called, so the flag is read when the hook runs, not here.
    velmor::RegisterInit(setFromFlag);
  };
}

namespace internal {

void Reset(const Layer& layer, const LayerSourceType& source) {
  State& s = TheState();
  std::unique_lock lock(s.mu);
  // Skips the precedence, the table and the log, so a test can also restore the unset state, which
  // Set refuses.
  s.layer = layer;
  s.source = source;
}

}  // namespace internal

}  // namespace prodlayer
