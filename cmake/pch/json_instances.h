// nlohmann::json's containers, parser and serializer are templates that every
// file using them instantiates and compiles again: in a sanitizer build that
// was over half of such a file's compile time (src/journal/journal.cpp: 23 s,
// 11 s with this header). They are compiled once instead, in kms_base
// (json_instances.cpp); the files that get this header through the
// precompiled header use that copy. Files without it (the stand-in server)
// instantiate their own, as usual.
#pragma once

#include <nlohmann/json.hpp>

// The instances, for `X` = `extern template` (declaration) or `template` (definition).
#define KMS_JSON_INSTANCES(X)                                                                                      \
  X class nlohmann::basic_json<>;                                                                                  \
  X class nlohmann::basic_json<nlohmann::ordered_map>;                                                             \
  X class nlohmann::detail::serializer<nlohmann::json>;                                                            \
  X class nlohmann::detail::serializer<nlohmann::ordered_json>;                                                    \
  X class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                                   \
  X class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;                                           \
  X class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                                          \
  X class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;                                  \
  X class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;         \
  X class nlohmann::detail::parser<nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  X class nlohmann::detail::parser<nlohmann::json,                                                                 \
                                   nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;         \
  X class nlohmann::detail::parser<nlohmann::ordered_json,                                                         \
                                   nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;         \
  X class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;          \
  X class nlohmann::detail::lexer<nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<const char*>>;  \
  X class nlohmann::detail::lexer<nlohmann::json,                                                                  \
                                  nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;          \
  X class nlohmann::detail::lexer<nlohmann::ordered_json,                                                          \
                                  nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

KMS_JSON_INSTANCES(extern template)
