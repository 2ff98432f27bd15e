// A chooser for tests: answers from a list and records what it was offered.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/file_chooser.h"
#include "driver/file_prompt.h"

namespace quorvanta::testing {

struct ChooserCall {
  ChooserKind kind;
  std::string offered;  // the path field's content when the chooser opened
  std::string title;
  bool operator==(const ChooserCall&) const = default;
};

class FakeChooser final : public FileChooser {
 public:
  // One answer per opening, in order: a path chosen, or nullopt for a cancel.
  explicit FakeChooser(std::vector<std::optional<std::string>> answers) : answers_(std::move(answers)) {}

  bool choose_open(std::string& path, const std::string& title) override {
    return answer(ChooserKind::open, path, title);
  }
  bool choose_save(std::string& path, const std::string& title) override {
    return answer(ChooserKind::save, path, title);
  }
  // As a save dialog that asks by itself before an existing file is chosen.
  bool confirms_replacing() const override { return confirms; }
  bool confirms = false;

  const std::vector<ChooserCall>& calls() const { return calls_; }
  std::vector<std::string> offered() const {
    std::vector<std::string> all;
    for (const ChooserCall& call : calls_) all.push_back(call.offered);
    return all;
  }

 private:
  bool answer(ChooserKind kind, std::string& path, const std::string& title) {
    calls_.push_back({kind, path, title});
    // A prompt asks again after every cancel: running out means the code
    // under test would loop where it should have finished.
    if (next_ >= answers_.size()) throw std::runtime_error("the chooser was opened more often than expected");
    const std::optional<std::string>& answer = answers_[next_++];
    if (!answer) return false;
    path = *answer;
    return true;
  }

  std::vector<std::optional<std::string>> answers_;
  std::size_t next_ = 0;
  std::vector<ChooserCall> calls_;
};

}  // namespace quorvanta::testing
