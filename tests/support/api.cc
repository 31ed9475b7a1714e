#include "support/api.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>

#include <fstream>
#include <iterator>
#endif

namespace qmtest {
namespace {

// Every entry of the table has the type the public header declares.
#define QM_API_CHECK(ord, ename, R, CC, name, P)                        \
  static_assert(std::is_same_v<decltype(&::name), decltype(Api::name)>, \
                "export table and header disagree on " #name);
// The functions are named only inside decltype, so these checks need no import library and leave
// nothing for the linker to resolve.
QM_EXPORT_LIST(QM_API_CHECK)
#undef QM_API_CHECK

Api g_api;

#if defined(_WIN32)
HMODULE g_module = nullptr;

void* Lookup(const char* name) { return reinterpret_cast<void*>(GetProcAddress(g_module, name)); }
#else
void* g_module = nullptr;

void* Lookup(const char* name) { return dlsym(g_module, name); }
#endif

}  // namespace

// Returns a reference to the one table, so a reference taken before loading sees the pointers once
// they are bound.
const Api& LoadedApi() { return g_api; }

bool LoadLibraryUnderTest(std::string* error) {
  // A set handle means the table is already bound. After a failure the handle stays null, so a
  // later call tries again.
  if (g_module) return true;
#if defined(_WIN32)
  g_module = LoadLibraryA("quelmarn.dll");
  if (!g_module) {
    *error = "LoadLibraryA(quelmarn.dll) failed: " + std::to_string(GetLastError());
    return false;
  }
#else
  // RTLD_NOW makes an unresolved symbol fail here, not at a first call in some test. RTLD_LOCAL
  // keeps the library's symbols out of the global scope, so they are reached through this handle.
  g_module = dlopen(QM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!g_module) {
    *error = std::string("dlopen failed: ") + dlerror();
    return false;
  }
#endif
#define QM_API_BIND(ord, ename, R, CC, name, P) \
  g_api.name = reinterpret_cast<decltype(Api::name)>(Lookup(ename));
  // Looks up by exported name but stores under the C name; the two differ for GetLocalIP on
  // Windows. A missing export leaves its pointer null and the load still succeeds.
  QM_EXPORT_LIST(QM_API_BIND)
#undef QM_API_BIND
  return true;
}

void* ProcByName(const char* name) { return Lookup(name); }

#if defined(_WIN32)

bool ExportsHaveOrdinals() { return true; }

void* ProcByOrdinal(int ordinal) {
  return reinterpret_cast<void*>(
      GetProcAddress(g_module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal))));
}

std::vector<ExportEntry> ReadExportTable() {
  std::vector<ExportEntry> entries;
  auto* base = reinterpret_cast<const unsigned char*>(g_module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  // Without an export directory there is no table to follow.
  if (dir.Size == 0) return entries;
  auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  auto* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  auto* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
  auto* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
  std::vector<bool> named(exp->NumberOfFunctions, false);
  for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
    // The name's ordinal entry is a slot index without the base: slot 26 with base 1 is ordinal
    // 27.
    named[ordinals[i]] = true;
    entries.push_back({static_cast<int>(exp->Base + ordinals[i]),
                       reinterpret_cast<const char*>(base + names[i])});
  }
  // Exports by ordinal only (no name) show with an empty name.
  for (DWORD i = 0; i < exp->NumberOfFunctions; ++i) {
    // A zero address marks a gap in the ordinal range, not an export.
    if (!named[i] && functions[i] != 0) entries.push_back({static_cast<int>(exp->Base + i), ""});
  }
  return entries;
}

#else

bool ExportsHaveOrdinals() { return false; }

void* ProcByOrdinal(int) { return nullptr; }

// The defined global symbols of the shared object's dynamic symbol table.
std::vector<ExportEntry> ReadExportTable() {
  std::vector<ExportEntry> entries;
  std::ifstream in(QM_LIBRARY_PATH, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened gives an empty image and ends here with no entries.
  if (image.size() < sizeof(Elf64_Ehdr)) return entries;
  const char* data = image.data();
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(data);
  auto* sections = reinterpret_cast<const Elf64_Shdr*>(data + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // sh_link is the index of the string table that holds this symbol table's names.
    const Elf64_Shdr& strtab = sections[sections[i].sh_link];
    auto* syms = reinterpret_cast<const Elf64_Sym*>(data + sections[i].sh_offset);
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      const Elf64_Sym& s = syms[k];
      int bind = ELF64_ST_BIND(s.st_info);
      // Undefined symbols are the library's own imports. Weak definitions count as exports because
      // dlsym finds them too.
      if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT) continue;
      entries.push_back({0, data + strtab.sh_offset + s.st_name});
    }
  }
  return entries;
}

#endif

}  // namespace qmtest
