// The C++ half of the MSVC host: GetLocalIP under its decorated C++ name.
#if defined(_WIN64)
// x64: the header declares the plain name; MSVC C++ code that declares the
// function itself asks for "?GetLocalIP@@YAHPEAD@Z", which the DLL exports
// too.
int GetLocalIP(char *output);
#else
// x86: as quelmarn.h declares it to MSVC C++ hosts.
#include "quelmarn.h"
#endif

extern "C" int cxx_get_local_ip(char *output) { return GetLocalIP(output); }
