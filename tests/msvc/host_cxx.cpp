// The C++ half of the MSVC host: GetLocalIP as quelmarn.h declares it to
// MSVC C++ hosts, under its decorated C++ name.
#include "quelmarn.h"

extern "C" int cxx_get_local_ip(char *output) { return GetLocalIP(output); }
