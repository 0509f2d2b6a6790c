// The bound object: named methods that the page calls with a JSON array of
// arguments. A method answers with one JSON value or fails with an Error,
// whose text reaches the page's script as the failed call's message.
//
// Bindings are filled before the shell runs and only read afterwards, so
// Invoke may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kms::shell {

using Method = std::function<Result<Json>(const Json& args)>;

class Bindings {
 public:
  // Adds or replaces a method.
  void Bind(std::string name, Method m);
  bool Has(const std::string& name) const;

  // Runs the method `name` with `args` (a JSON array; null counts as no
  // arguments). An unknown method or arguments that are not an array fail.
  // A method that throws fails with the exception's text instead of taking
  // the shell down.
  Result<Json> Invoke(const std::string& name, const Json& args) const;

 private:
  std::map<std::string, Method> methods_;
};

// Argument readers for methods: argument `i` of `args` converted to the type,
// or an error naming the position. A missing argument reads as the type's
// empty value, as the page may leave trailing arguments out.
Result<std::string> ArgString(const Json& args, size_t i);
Result<int64_t> ArgInt(const Json& args, size_t i);
Result<bool> ArgBool(const Json& args, size_t i);
Result<std::vector<std::string>> ArgStrings(const Json& args, size_t i);
// The raw JSON value (null when missing).
Json ArgJson(const Json& args, size_t i);

}  // namespace kms::shell
