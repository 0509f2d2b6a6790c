/*
 * Turns sizes, times, run totals and queue views into terminal text. ProgressLine builds on Bytes
 * and Duration, while Table formats the items itself; they return strings and leave printing to
 * the caller.
 */
#include "cli/format.h"

#include <cmath>

#include <fmt/format.h>

namespace kms::cli {

// From 1024 up the loop runs at least once, so u is a valid index, and it stops at PiB, the last
// unit.
std::string Bytes(int64_t n) {
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  int u = -1;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Rounds before choosing the form, so 59.6 gives "1 min 00 s". The negated test also catches NaN.
std::string Duration(double seconds) {
  if (!(seconds > 0)) return "—";
  const int64_t s = static_cast<int64_t>(std::floor(seconds + 0.5));
  if (s >= 3600) return fmt::format("{} h {:02} min", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{} min {:02} s", s / 60, s % 60);
  return fmt::format("{} s", s);
}

std::string ProgressLine(const syncer::Totals& t) {
  // Skipped items count as finished, otherwise the line could never reach the full number.
  const int finished = t.Done + t.Skipped;
  std::string line = fmt::format("souborů {}/{} · {} / {} · {}/s · zbývá {}", finished, t.Items, Bytes(t.BytesDone),
                                 Bytes(t.Bytes), Bytes(static_cast<int64_t>(t.Speed)), Duration(t.ETA));
  if (t.Failed > 0) line += fmt::format(" · chyb {}", t.Failed);
  return line;
}

std::string Table(const appsvc::View& v) {
  std::string out;
  for (const auto& it : v.Snapshot.Items) {
    std::string status = it.Status;
    if (it.Held) status += " (drženo)";
    out += fmt::format("{}  {:<20} {:>5.1f} %  {}", it.ID, status, it.Percent, it.Name);
    if (!it.Error.empty()) out += "  — " + it.Error;
    out += "\n";
  }
  const auto& t = v.Snapshot.Totals;
  out += fmt::format("celkem {} · hotovo {} · přeskočeno {} · chyb {} · čeká {} · {}\n", t.Items, t.Done, t.Skipped,
                     t.Failed, t.Pending + t.Waiting, t.Running ? "běží" : "neběží");
  if (!v.LastError.empty()) out += "poslední chyba: " + v.LastError + "\n";
  return out;
}

}  // namespace kms::cli
