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
  if (folder.empty() && path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    folder = std::string(path.substr(0, 2));
  }
  return folder;
}

std::string TempPathIn(const std::string& folder) {
  std::random_device random;
  char name[32];
  std::snprintf(name, sizeof name, ".zeltourl-%08x", static_cast<unsigned>(random()));
  return folder + name;
}

}  // namespace zeltourl
