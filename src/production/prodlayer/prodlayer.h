// The production dependency layer of the running process: a named layer of
// the production stack with its numeric position (a lower value is a more
// fundamental layer) and the source that set it. Several sources may ask to
// set it; a fixed precedence decides which wins, and every outcome is a
// process-log record attributed to the caller of Set.
#pragma once

#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace prodlayer {

class Layer {
 public:
  Layer(std::string name, double value) : name_(std::move(name)), value_(value) {}
  const std::string& Name() const { return name_; }
  double Value() const { return value_; }
  friend bool operator==(const Layer&, const Layer&) = default;

 private:
  std::string name_;
  double value_;
};

// The source of a setting. Known sources, highest precedence first: "FLAG",
// "POLICY", "API", "DEFAULT".
using LayerSourceType = std::string;

// No layer set yet (UNKNOWN_LAYER, -1).
const Layer& UnknownLayer();
// The job declares no layer (NO_LAYER, 99999).
const Layer& NoLayer();
// The table of production layers, most fundamental first.
const std::vector<Layer>& Layers();

// Asks to make `layer` current on behalf of `source`. The layer's name picks
// the table entry (its value is not used beyond the UNKNOWN_LAYER check).
void Set(const Layer& layer, const LayerSourceType& source,
         std::source_location caller = std::source_location::current());

struct Setting {
  Layer layer;
  LayerSourceType source;
};
// The current layer and its source (UNKNOWN_LAYER and "" until set).
Setting Current();

// The start-up hook: the flag's layer from "FLAG", or NO_LAYER from "DEFAULT"
// when the flag holds UNKNOWN_LAYER.
void setFromFlag();

// Declares the flag production_dependency_layer_override and registers the
// start-up hook.
void InitProdLayer();

namespace internal {
// Puts the process-wide setting back to a given state (tests only).
void Reset(const Layer& layer, const LayerSourceType& source);
}  // namespace internal

}  // namespace prodlayer
