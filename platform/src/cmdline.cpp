#include "w32/cmdline.h"

#include <cstring>

#include "w32/errors.h"
#include "w32/sim/inject.h"
#include "w32/process.h"
#include "w32/sim/proc.h"

namespace w32 {

namespace {

template <class Ch>
std::vector<std::basic_string<Ch>> Split(std::basic_string_view<Ch> s) {
  std::vector<std::basic_string<Ch>> out;
  std::size_t i = 0, n = s.size();
  auto blank = [&](std::size_t k) { return s[k] == Ch(' ') || s[k] == Ch('\t'); };
  if (n == 0) return out;

  // The program name knows no escapes.
  std::basic_string<Ch> prog;
  if (s[0] == Ch('"')) {
    ++i;
    while (i < n && s[i] != Ch('"')) prog.push_back(s[i++]);
    if (i < n) ++i;
  } else {
    while (i < n && !blank(i)) prog.push_back(s[i++]);
  }
  out.push_back(std::move(prog));

  while (true) {
    while (i < n && blank(i)) ++i;
    if (i >= n) break;
    std::basic_string<Ch> arg;
    bool quoted = false;
    while (i < n) {
      if (!quoted && blank(i)) break;
      if (s[i] == Ch('\\')) {
        std::size_t run = 0;
        while (i < n && s[i] == Ch('\\')) {
          ++run;
          ++i;
        }
        if (i < n && s[i] == Ch('"')) {
          arg.append(run / 2, Ch('\\'));
          if (run % 2 == 1) {
            arg.push_back(Ch('"'));
            ++i;
          }
          // An even run leaves the quote to the quoting rule below.
        } else {
          arg.append(run, Ch('\\'));
        }
        continue;
      }
      if (s[i] == Ch('"')) {
        if (quoted && i + 1 < n && s[i + 1] == Ch('"')) {
          arg.push_back(Ch('"'));
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(s[i++]);
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

std::vector<std::u16string> CommandLineToArgv(std::u16string_view commandLine) { return Split(commandLine); }

std::vector<std::string> CommandLineToArgv(std::string_view commandLineUtf8) { return Split(commandLineUtf8); }

LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  if (!pNumArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto code = sim::Injected("CommandLineToArgvW", lpCmdLine)) {
    SetLastError(*code);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (!lpCmdLine || !*lpCmdLine) {
    args.push_back(sim::Widen(sim::SelfRecord().value("image", std::string())));
  } else {
    args = CommandLineToArgv(std::u16string_view(lpCmdLine));
  }
  std::size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, bytes));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto** table = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<char16_t*>(block + (args.size() + 1) * sizeof(LPWSTR));
  for (std::size_t k = 0; k < args.size(); ++k) {
    table[k] = text;
    std::memcpy(text, args[k].data(), args[k].size() * sizeof(char16_t));
    text[args[k].size()] = u'\0';
    text += args[k].size() + 1;
  }
  table[args.size()] = nullptr;
  *pNumArgs = static_cast<int>(args.size());
  return table;
}

}  // namespace w32
