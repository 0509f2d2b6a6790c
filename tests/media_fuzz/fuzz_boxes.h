// One run of the box walker over arbitrary bytes, with the checks that must
// hold for any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kms::media::fuzz {

// Feeds `data` to the walker as a whole file, as a movie box body and as an
// ISO 6709 text. Returns "" when every check holds, else what went wrong.
std::string RunBoxesOnce(const uint8_t* data, size_t size);

}  // namespace kms::media::fuzz

// The libFuzzer entry point (also driven by the gtest driver under g++).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
