// Command-line flags whose value is a protocol-buffer enum: the flag takes the
// enum's value names in any letter case, never numbers, can refuse chosen
// values, and answers a wrong text with the list of the names it accepts.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/generated_enum_reflection.h>

#include "base/flag/flag.h"
#include "core/result.h"

namespace protoflag {

// The number of the value of `type` that `text` names: the text upper-cased
// must equal a value name exactly (no trimming, no numbers) and the number must
// not be in `disallowed` (sorted, no duplicates). Otherwise the error
// "valid values are: %q" with the accepted names, lower-cased, in declaration
// order, joined by ", ".
core::Result<int> parseEnumValue(const google::protobuf::EnumDescriptor* type, std::string_view text,
                                 const std::vector<int>& disallowed);

// The flag value of an enum flag; the typed subclass below reaches the
// declaring component's variable. The enum's descriptor is taken on first use
// only: declaring a flag during static initialisation builds no descriptor.
class enumFlag : public flag::Value {
 public:
  using DescriptorFn = const google::protobuf::EnumDescriptor* (*)();
  enumFlag(DescriptorFn type, int def, std::vector<int> disallowed);

  // Parses `text`; a refused text leaves the variable unchanged.
  core::Error Set(std::string_view text) override;
  // The name of the current value, or its decimal number when it has none.
  std::string String() const override;
  bool DefaultTextDeferred() const override { return true; }
  // The name of the declared default.
  std::string DefaultText() const override;

 protected:
  virtual int number() const = 0;
  virtual void store(int number) = 0;

 private:
  DescriptorFn type_;
  int def_;
  std::vector<int> disallowed_;
};

template <typename E>
class typedEnumFlag final : public enumFlag {
 public:
  typedEnumFlag(E& var, E def, std::vector<int> disallowed)
      : enumFlag(&google::protobuf::GetEnumDescriptor<E>, static_cast<int>(def), std::move(disallowed)), var_(var) {}
  // The current value, as an E.
  std::any Get() const override { return var_; }

 private:
  int number() const override { return static_cast<int>(var_); }
  void store(int number) override { var_ = static_cast<E>(number); }

  E& var_;
};

// Declares on `set` (CommandLine when null) the flag `name` over the enum
// variable `*value`, which must outlive the set: stores `def` in it, then
// declares the flag, whose default text is the name of `def`. The flag refuses
// the values in `disallowed`. A name already declared ends the process.
template <typename E>
void newEnumFlag(E* value, flag::FlagSet* set, std::string_view name, E def, std::string_view usage,
                 const std::vector<E>& disallowed, flag::Origin origin = {}) {
  *value = def;
  std::vector<int> numbers;
  numbers.reserve(disallowed.size());
  for (E e : disallowed) numbers.push_back(static_cast<int>(e));
  flag::FlagSet& target = set != nullptr ? *set : flag::CommandLine();
  target.Var(std::make_unique<typedEnumFlag<E>>(*value, def, std::move(numbers)), name, usage, std::move(origin));
}

}  // namespace protoflag
