// Client-registry reporting of the service: the figures of one ping
// (queue, upload, download and network metrics with their rates).
//
// MeasurePing is pure over its arguments; the service calls it from the
// reporter's task only, so its Meter needs no lock.
#pragma once

#include <cstdint>
#include <optional>

#include "base/time.h"
#include "clientreg/reporter.h"
#include "journal/journal.h"
#include "syncer/snapshot.h"

namespace kms::appsvc {

// What the download job reports for the metrics.
struct DownloadFigures {
  bool Running = false;
  Time Started;  // start of the current (or last) download job
  int64_t Files = 0;
  int64_t Done = 0;
  int64_t Failed = 0;
  int64_t Bytes = 0;
  int64_t BytesDone = 0;
};

// The service's memory between two measurements.
struct Meter {
  Time at;  // zero before the first measurement
  int64_t dlBytes = 0;
  Time dlStarted;
  int64_t sent = 0;
  int64_t received = 0;
};

// The state ("queue_running", "download_running") and the metrics of one ping:
// "queue" (files, bytes, bytes_done, held, announced, by_status), "upload"
// (speed_bps, active, eta_s when not 0), "download" (running, speed_bps,
// files, done, failed, bytes, bytes_done), "network" (the journal's counters
// with sent_bps and received_bps) and "free_disk_bytes" when known. Rates
// are averages since the previous measurement (0 the first time, after a
// counter went back or when another download started); `m` becomes this
// measurement.
clientreg::Measurement MeasurePing(Meter& m, const syncer::Snapshot& queue, const DownloadFigures& dl,
                                   const journal::Stats& net, std::optional<int64_t> freeDisk, const Time& now);

}  // namespace kms::appsvc
