/*
 * Checks the paths of a tree as plain text, without touching the file system. A name goes through
 * one gate that looks at its bytes first and its components second, and reports the first rule
 * broken. A link target goes through a walk that tracks the folder reached so far and asks the
 * caller which paths are links. Nothing here keeps state between calls.
 */
#include "tree/tree_names.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quorvanta::tree {
namespace {

// Both limits count bytes, not characters, and are inclusive: a component of 255 bytes passes, one
// of 256 is refused.
constexpr std::size_t kLongestName = 4096;
constexpr std::size_t kLongestComponent = 255;

// The length of the valid UTF-8 sequence (shortest form, no surrogates, at
// most U+10FFFF) at the start of `text`, 0 when there is none.
std::size_t utf8_length(std::string_view text) {
  // `text` must not be empty; name_problem calls this only while its position is below the name's
  // size.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  }
  const auto second = static_cast<unsigned char>(text[1]);
  // These leads narrow the range of the second byte: E0 80 and F0 80 would start longer forms than
  // needed, ED A0 a surrogate, and F4 90 a value above U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

bool is_device_name(std::string_view component) {
  // The part before the first dot decides: "nul.txt" is the device too.
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kPlain) {
    if (base == device) return true;
  }
  // The exact length matters: "com0" and "COM9.log" are devices, while "COM10" is an ordinary
  // name.
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  // COM¹ and friends: the superscript digits count as well.
  if (base.size() == 5 && (base.starts_with("COM") || base.starts_with("LPT")) &&
      (base.substr(3) == "\xC2\xB9" || base.substr(3) == "\xC2\xB2" || base.substr(3) == "\xC2\xB3")) {
    return true;
  }
  return false;
}

}  // namespace

std::optional<ErrorDetail> name_problem(std::string_view name) {
  if (name.empty()) return ErrorDetail::name_empty;
  if (name.size() > kLongestName) return ErrorDetail::name_too_long;
  if (name.front() == '/') return ErrorDetail::name_absolute;
  for (std::size_t at = 0; at < name.size();) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte == 0) return ErrorDetail::name_holds_nul;
    if (byte < 0x20 || byte == 0x7F) return ErrorDetail::name_holds_control;
    if (byte == '\\') return ErrorDetail::name_holds_backslash;
    if (byte == ':') return ErrorDetail::name_holds_colon;
    const std::size_t length = utf8_length(name.substr(at));
    if (length == 0) return ErrorDetail::name_not_utf8;
    // Stepping over the whole sequence keeps the single-byte tests above on the first byte of each
    // character.
    at += length;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find('/', start);
    const std::string_view component = name.substr(start, end == std::string_view::npos ? name.npos : end - start);
    // Catches "a//b" and the empty last component of "a/". It has to come before the tests below,
    // as back() needs a component that is not empty.
    if (component.empty()) return ErrorDetail::name_empty_component;
    if (component == "." || component == "..") return ErrorDetail::name_dot_component;
    if (component.size() > kLongestComponent) return ErrorDetail::name_long_component;
    if (component.back() == '.' || component.back() == ' ') return ErrorDetail::name_trailing_dot;
    if (is_device_name(component)) return ErrorDetail::name_device;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string name_parent(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

std::string name_fold_case(std::string_view name) {
  std::string folded(name);
  // Bytes above 0x7F are left as they are, so multi-byte characters stay intact and the length
  // does not change.
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

bool link_stays_inside(std::string_view name, std::string_view target,
                       const std::function<bool(const std::string&)>& is_link) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> path;  // where the walk is, from the top of the tree
  // Collects the link's own folders and leaves out its last component: "a/b/l" starts the walk at
  // a, b.
  for (std::size_t start = 0; start < name.size();) {
    const std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) break;
    path.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = target.find('/', start);
    const std::string_view component = target.substr(start, end == std::string_view::npos ? target.npos : end - start);
    // One trailing slash still leaves a component last: in "x/y/", y is last and only x is asked
    // about.
    const bool last = end == std::string_view::npos || end + 1 == target.size();
    if (component == "..") {
      // A step up from the top would leave the tree. From "a/l", the target ".." ends at the top
      // and is accepted, while "../.." is refused here.
      if (path.empty()) return false;
      path.pop_back();
    } else if (!component.empty() && component != ".") {
      path.emplace_back(component);
      if (!last) {
        std::string joined;
        for (const std::string& part : path) joined += (joined.empty() ? "" : "/") + part;
        if (is_link(joined)) return false;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace quorvanta::tree
