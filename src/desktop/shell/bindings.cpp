/*
 * Keeps the page's methods by name, runs them, and reads their arguments. Invoke checks the name
 * and the shape of the arguments, then hands the method an array, so a method never sees null in
 * place of the list. Inside the method, the typed readers pick arguments by position through one
 * shared lookup, and their errors travel back as the failed call's result.
 */
#include "desktop/shell/bindings.h"

#include <cmath>
#include <exception>
#include <limits>

#include "base/strings.h"
#include "desktop/shell/host.h"

namespace kms::shell {

const Error ErrNoDialogs = Error::Sentinel("dialog pro výběr souborů tu není k dispozici; zadej cestu ručně");

void Bindings::Bind(std::string name, Method m) { methods_[std::move(name)] = std::move(m); }

bool Bindings::Has(const std::string& name) const { return methods_.contains(name); }

Result<Json> Bindings::Invoke(const std::string& name, const Json& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return Fail(Errorf("neznámá metoda {}", Quote(name)));
  if (!args.is_null() && !args.is_array()) return Fail(Error("argumenty volání musí být seznam"));
  static const Json kNoArgs = Json::array();
  try {
    return it->second(args.is_null() ? kNoArgs : args);
  } catch (const std::exception& e) {
    return Fail(Errorf("volání {} selhalo: {}", name, e.what()));
  }
}

namespace {

// Treats a position past the end and an explicit null alike, as missing. The pointer refers into
// args and is valid only while args lives unchanged.
const Json* arg(const Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return nullptr;
  return &args[i];
}

// Positions count from 0 in the code and from 1 in the message: i = 0 reads "argument 1".
Error wrongType(size_t i, const char* what) { return Errorf("argument {}: očekávám {}", i + 1, what); }

}  // namespace

Result<std::string> ArgString(const Json& args, size_t i) {
  const Json* a = arg(args, i);
  if (!a) return std::string();
  if (!a->is_string()) return Fail(wrongType(i, "text"));
  return a->get<std::string>();
}

Result<int64_t> ArgInt(const Json& args, size_t i) {
  const Json* a = arg(args, i);
  if (!a) return int64_t{0};
  // Must come before the is_number_integer test, which is also true for unsigned values and would
  // convert 2^63 without the range check.
  if (a->is_number_unsigned()) {
    // Above the signed range the number has no int64_t form.
    const uint64_t u = a->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(wrongType(i, "celé číslo"));
    return static_cast<int64_t>(u);
  }
  if (a->is_number_integer()) return a->get<int64_t>();
  if (a->is_number_float()) {
    // A whole number written as a float, within [-2^63, 2^63): converting
    // anything outside that range to int64_t is undefined.
    const double d = a->get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact as a double
    // 3.0 reads as 3, while 3.5 fails the trunc test and falls through to the error. NaN fails the
    // comparisons, so it is never converted.
    if (d >= -kLimit && d < kLimit && std::trunc(d) == d) return static_cast<int64_t>(d);
  }
  return Fail(wrongType(i, "celé číslo"));
}

Result<bool> ArgBool(const Json& args, size_t i) {
  const Json* a = arg(args, i);
  if (!a) return false;
  // Nothing is coerced: 1 or "true" is an error, not true.
  if (!a->is_boolean()) return Fail(wrongType(i, "ano/ne"));
  return a->get<bool>();
}

Result<std::vector<std::string>> ArgStrings(const Json& args, size_t i) {
  const Json* a = arg(args, i);
  std::vector<std::string> out;
  if (!a) return out;
  if (!a->is_array()) return Fail(wrongType(i, "seznam textů"));
  for (const auto& v : *a) {
    // One entry that is not text, null included, fails the whole list; no partial list is
    // returned.
    if (!v.is_string()) return Fail(wrongType(i, "seznam textů"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Json ArgJson(const Json& args, size_t i) {
  const Json* a = arg(args, i);
  return a ? *a : Json();
}

}  // namespace kms::shell
