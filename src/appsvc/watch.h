// Records of the watched folders for the page and the command line.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace kms::appsvc {

// One watched folder. JSON: path, auto_start, dest_label (omitted when
// empty), project_id, collection_id (omitted when empty), present, waiting.
struct WatchFolderView {
  std::string Path;
  bool AutoStart = false;
  std::string DestLabel;
  std::string ProjectID;
  std::string CollectionID;
  bool Present = false;  // the folder exists and is watched now
  int Waiting = 0;       // files waiting for their settle time
};

// JSON: watching, folders (always an array), added, last_error (omitted when empty).
struct WatchView {
  bool Watching = false;  // the watcher runs (the window, or `kamvio-sync watch`)
  std::vector<WatchFolderView> Folders;
  int Added = 0;          // files queued by the watcher since it started
  std::string LastError;  // the latest failure of adding or starting, cleared by the next success
};
Json ToJson(const WatchView& w);

}  // namespace kms::appsvc
