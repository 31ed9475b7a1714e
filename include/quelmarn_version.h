/*
 * The version of quelmarn whose header this is. Written by the build from
 * the version in CMakeLists.txt (project(... VERSION)); edit it there.
 */
#ifndef QUELMARN_VERSION_H_
#define QUELMARN_VERSION_H_

#define QUELMARN_VERSION_MAJOR 1
#define QUELMARN_VERSION_MINOR 1
#define QUELMARN_VERSION_PATCH 0
#define QUELMARN_VERSION_STRING "1.1.0"
/* One number that grows with every version, for #if: 0x10200 for 1.2.0. */
#define QUELMARN_VERSION_NUMBER 0x10100

#endif /* QUELMARN_VERSION_H_ */
