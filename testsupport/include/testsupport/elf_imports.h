// The dynamic symbols a built library imports, read from its ELF file: a test sees what the loader
// will bind, such as a thread_local destructor's registration, which keeps the library mapped past
// its last dlclose while a thread holds one of its objects.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

// The names of the file's undefined dynamic symbols; empty when it is no 64-bit ELF file. Only the
// headers and the dynamic tables are read: a sanitizer's build of a library is large.
inline std::vector<std::string> ImportedSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  auto read = [&](std::uint64_t offset, void* out, std::size_t size) {
    return static_cast<bool>(in.seekg(static_cast<std::streamoff>(offset))
                                 .read(static_cast<char*>(out), static_cast<std::streamsize>(size)));
  };
  Elf64_Ehdr eh{};
  if (!read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (sections.empty() || !read(eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return {};
  std::vector<std::string> names;
  for (const auto& sh : sections) {
    if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size()) continue;
    std::vector<Elf64_Sym> symbols(sh.sh_size / sizeof(Elf64_Sym));
    std::string strings(sections[sh.sh_link].sh_size, '\0');
    if (!read(sh.sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym)) ||
        !read(sections[sh.sh_link].sh_offset, strings.data(), strings.size()))
      return {};
    for (const auto& sym : symbols)
      if (sym.st_shndx == SHN_UNDEF && sym.st_name < strings.size()) names.emplace_back(strings.c_str() + sym.st_name);
  }
  return names;
}

// The imported names that register a thread_local's destructor.
inline std::vector<std::string> ThreadLocalDestructorImports(const std::string& path) {
  std::vector<std::string> found;
  for (auto& name : ImportedSymbols(path))
    if (name.rfind("__cxa_thread_atexit", 0) == 0) found.push_back(name);
  return found;
}

}  // namespace testsupport
