// Dynamic libraries (service plug-ins).
#ifndef CORVBASE_DLIB_H_
#define CORVBASE_DLIB_H_

#include <cstddef>
#include <string>

typedef void* dlib_t;

// Opens the library at path with every symbol resolved now (RTLD_NOW). flag 1 keeps
// its symbols to itself (RTLD_LOCAL), 0 makes them available to libraries opened
// later (RTLD_GLOBAL). Null on failure (DlibError tells why).
dlib_t DlibOpenEx(const std::string& path, int flag);
// The address of an exported symbol, null when missing.
void* DlibDlsym(dlib_t lib, const std::string& name);
// The last loader error of the calling thread into buffer (zero-terminated, cut to size).
void DlibError(char* buffer, size_t size);
// 0 or -1.
int DlibClose(dlib_t lib);

#endif  // CORVBASE_DLIB_H_
