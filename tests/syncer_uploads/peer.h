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
  static std::vector<state::Item> shaCandidates(Manager& m) { return m.shaCandidates(); }
  static void markUploading(Manager& m, const std::string& id) {
    std::lock_guard lk(m.mu_);
    m.uploading_.insert(id);
  }
  static void want(Manager& m, const std::string& id) {
    std::lock_guard lk(m.mu_);
    m.annWant_.insert(id);
  }
  // Runs `f` on the worker right after each claim, before the item's work
  // context exists. Set before Run.
  static void afterClaim(Manager& m, std::function<void(std::string_view stage, const std::string& id)> f) {
    m.afterClaim_ = std::move(f);
  }
  static void setAnnouncerRunning(Manager& m, bool running) {
    std::lock_guard lk(m.mu_);
    m.annRunning_ = running;
  }
  static std::optional<std::function<void()>> waitAnnounced(Manager& m, const Context& ctx, const std::string& id) {
    return m.waitAnnounced(ctx, id);
  }
};

}  // namespace kms::syncer
