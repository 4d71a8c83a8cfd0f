#include <cctype>

#include "utils/process_utils/process_wrapper.h"

namespace Ombrivance::Utils {

namespace {

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool HasFolderPart(const std::string& exe) {
  return exe.find_first_of("\\/") != std::string::npos || (exe.size() >= 2 && exe[1] == ':');
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  char last = folder.back();
  if (last == '\\' || last == '/' || (folder.size() == 2 && last == ':')) return folder + name;
  return folder + "\\" + name;
}

std::optional<std::string> TryWithExtensions(const std::string& candidate, const std::vector<std::string>& exts,
                                             const std::function<bool(const std::string&)>& is_executable) {
  if (is_executable(candidate)) return candidate;
  for (const auto& ext : exts)
    if (is_executable(candidate + ext)) return candidate + ext;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindExecutable(const std::string& exe, const std::string& path_var,
                                          const std::string& pathext,
                                          const std::function<bool(const std::string&)>& is_executable) {
  if (exe.empty()) return std::nullopt;
  std::vector<std::string> exts;
  for (auto& e : Split(pathext, ';'))
    if (!e.empty()) exts.push_back(Lower(e));
  if (HasFolderPart(exe)) return TryWithExtensions(exe, exts, is_executable);
  for (const auto& folder : Split(path_var, ';')) {
    if (folder.empty()) continue;
    if (auto found = TryWithExtensions(Join(folder, exe), exts, is_executable)) return found;
  }
  return std::nullopt;
}

std::string BuildCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is read up to the next blank or inside quotes, without escapes.
  std::string line =
      program.empty() || program.find_first_of(" \t") != std::string::npos ? "\"" + program + "\"" : program;
  for (const auto& arg : args) {
    line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    for (std::size_t i = 0;; ++i) {
      std::size_t backslashes = 0;
      while (i < arg.size() && arg[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i == arg.size()) {
        line.append(backslashes * 2, '\\');
        break;
      }
      if (arg[i] == '"') {
        line.append(backslashes * 2 + 1, '\\');
        line += '"';
      } else {
        line.append(backslashes, '\\');
        line += arg[i];
      }
    }
    line += '"';
  }
  return line;
}

}  // namespace Ombrivance::Utils
