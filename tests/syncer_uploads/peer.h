// Reaches the manager's stage procedures and announce state from tests.
#pragma once

#include "syncer/manager.h"

namespace kms::syncer {

struct ManagerTestPeer {
  static Status checker(Manager& m, const Context& ctx, pipe& p) { return m.checker(ctx, p); }
  static Status sendAnnounce(Manager& m, Announcer& a, const std::vector<state::Item>& items) {
    return m.sendAnnounce(Context::Background(), a, items);
  }
  static Status announceSHA(Manager& m, const std::vector<state::Item>& items) {
    return m.announceSHA(Context::Background(), items);
  }
  static std::vector<state::Item> newCandidates(Manager& m, size_t most) { return m.newCandidates(most); }
  static void markUploading(Manager& m, const std::string& id) {
    std::lock_guard lk(m.mu_);
    m.uploading_.insert(id);
  }
  static void want(Manager& m, const std::string& id) {
    std::lock_guard lk(m.mu_);
    m.annWant_.insert(id);
  }
};

}  // namespace kms::syncer
