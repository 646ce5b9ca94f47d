/*
 * Splits paths at their last separator, and builds and recognizes temporary names from one shared
 * prefix, so the function that makes a name and the one that checks it must change together.
 */
#include "frame/path_rules.h"

#include <cctype>
#include <cstdio>
#include <random>

namespace zeltourl {
namespace {

std::string UpToLast(std::string_view path, char separator) {
  const std::size_t last = path.rfind(separator);
  return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last + 1));
}

}  // namespace

std::string WorkingDirPosix(std::string_view path) { return UpToLast(path, '/'); }

std::string WorkingDirWindows(std::string_view path) {
  std::string folder = UpToLast(path, '\\');
  // C:out.txt has no backslash but yields C:, so a name appended to it stays relative to that
  // drive's current folder.
  if (folder.empty() && path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    folder = std::string(path.substr(0, 2));
  }
  return folder;
}

constexpr std::string_view kTempPrefix = ".zeltourl-";

std::string TempPathIn(const std::string& folder) {
  std::random_device random;
  char name[32];
  // Prefix 10, digits 8 and the NUL take 19 of the 32 bytes; %s relies on the prefix literal's own
  // NUL.
  std::snprintf(name, sizeof name, "%s%08x", kTempPrefix.data(), static_cast<unsigned>(random()));
  return folder + name;
}

bool IsTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 8 || name.substr(0, kTempPrefix.size()) != kTempPrefix) {
    return false;
  }
  for (const char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace zeltourl
