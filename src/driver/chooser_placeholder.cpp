// Placeholder: replaced by the real choosers.
#include "driver/file_chooser.h"

namespace quorvanta {
namespace {
class NoChooser final : public FileChooser {
 public:
  bool choose_open(std::string&, const std::string&) override { return false; }
  bool choose_save(std::string&, const std::string&) override { return false; }
};
}  // namespace

FileChooser& platform_chooser() {
  static NoChooser chooser;
  return chooser;
}

}  // namespace quorvanta
