// A build without the GTK window (KMS_GUI off): only the browser bridge works.
#include "desktop/shell/shell.h"

namespace kms::shell {

Status RunWindow(const WindowOptions&, const Bindings&, const Hooks&) {
  return Fail(Error("tato sestavení nemá okno; spusť program s volbou --browser"));
}

}  // namespace kms::shell
