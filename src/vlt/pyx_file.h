// File routines of the component, all through the file callbacks. A stream is
// what the open callback returns.
#ifndef VLT_PYX_FILE_H_
#define VLT_PYX_FILE_H_

#include <cstdint>

struct PyxContext;

enum {
  PYX_FILE_CHUNK = 4096,
  PYX_COPY_MIN_LEN = 256,  // a shorter source is not a key-store file
  PYX_SAFE_DELETE_PASSES = 7,
};
constexpr long kPyxMaxEncryptFileLen = 0x7F800000L;

// 1 when the access callback says the file exists, else 0.
int PyxFileExists(PyxContext* ctx, const char* path);
// Length of the stream (seek end, tell, seek start); 1 with *length, 0 on failure.
int PyxGetFileLen(PyxContext* ctx, void* stream, long* length);
// Bytes from the current position to the end, position kept; 1 or 0.
int PyxGetRestFileLen(PyxContext* ctx, void* stream, long* length);
// With checkFlag, 18 for a length above 0x7F800000; else 0.
uint32_t CheckEncryptFileLen(PyxContext* ctx, long length, int checkFlag);
// Byte copy of a source of at least 256 bytes; 1 on success, 0 on failure. The
// target ends up holding exactly the source's bytes.
int PyxCopyFile(PyxContext* ctx, const char* source, const char* target);
// Overwrites the file (the first lengthLimit bytes, 0 = all) seven times — zeros,
// 0xFF, then fresh random bytes five times — and removes it. 1 when removed.
int PyxDeleteFileSafe(PyxContext* ctx, const char* path, long lengthLimit);

#endif  // VLT_PYX_FILE_H_
