// Human-readable forms for the terminal: sizes, speeds, durations, the
// progress line of a run and the queue table.
#pragma once

#include <cstdint>
#include <string>

#include "appsvc/service.h"

namespace kms::cli {

// 1536 -> "1.5 KiB"; below 1 KiB in bytes ("512 B").
std::string Bytes(int64_t n);
// Whole seconds as "1 h 02 min", "3 min 05 s", "42 s"; 0 or less -> "—".
std::string Duration(double seconds);
// "souborů 3/10 · 1.2 GiB / 4.0 GiB · 12.5 MiB/s · zbývá 3 min 05 s".
std::string ProgressLine(const syncer::Totals& t);
// One line per item (id, status, percent, name) and a totals line.
std::string Table(const appsvc::View& v);

}  // namespace kms::cli
