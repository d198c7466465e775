// PyxArr: the component's only container, a growable array of element pointers,
// kept in compareFn order where it is searched.
//
// compareFn receives pointers to two slots (qsort/bsearch style): each argument
// is a `void* const*` pointing at an element pointer. Binary search assumes the
// array is in compareFn order; arrays filled only with PyxArrAdd are never
// searched. Arrays are not locked: each belongs to one store or configuration.
#ifndef VLT_PYX_ARR_H_
#define VLT_PYX_ARR_H_

#include <cstdint>

struct PyxContext;

typedef int (*PyxArrCompareFn)(const void* slotA, const void* slotB);
typedef void (*PyxArrFreeItemFn)(PyxContext* ctx, void* element, int32_t elemSize);

struct PyxArr {
  void** slotArray;  // null until the first growth when created empty
  int32_t count;
  int32_t slotCount;
  int32_t growth;    // slots added per growth; 0 or negative means 16
  int32_t elemSize;  // handed to freeItem
  PyxArrCompareFn compareFn;
  PyxArrFreeItemFn freeItem;  // may be null
};

enum { PYX_ARR_DEFAULT_GROWTH = 16 };

// A zeroed header, with the slot array when initCapacity > 0; null on failure.
PyxArr* PyxArrInitialize(PyxContext* ctx, int32_t initCapacity, int32_t elemSize, int32_t growth,
                         PyxArrCompareFn compareFn, PyxArrFreeItemFn freeItem);
// Makes room for one more element: 1 on success, 0 on failure (array unchanged).
int PyxArrGrow(PyxContext* ctx, PyxArr* arr);
// Appends; the new index or -1.
int32_t PyxArrAdd(PyxContext* ctx, PyxArr* arr, void* element);
// Inserts after all elements that compare less or equal; the index or -1.
int32_t PyxArrAddOrderly(PyxContext* ctx, PyxArr* arr, void* element);
// Inserts in order unless an equal element exists: 0; 57 duplicate; 55 failure.
uint32_t PyxArrAddUnique(PyxContext* ctx, PyxArr* arr, void* element);
// Inserts in order a zeroed copy of length bytes of element; the copy is wiped and
// freed when insertion fails. The index or -1.
int32_t PyxArrCloneAddOrderly(PyxContext* ctx, PyxArr* arr, const void* element, uint32_t length);
// Binary search: the equal element, or null.
void* PyxArrFind(const PyxArr* arr, const void* key);
// Binary search: the index of an equal element, or -1.
int32_t PyxArrFindIndex(const PyxArr* arr, const void* key);
// The element at 0 <= index < count, else null.
void* PyxArrGetAt(const PyxArr* arr, int32_t index);
// count, 0 for no array.
int32_t PyxArrGetCount(const PyxArr* arr);
// Sorts with compareFn (not stable).
void PyxArrSort(PyxArr* arr);
// Releases the element at a valid index and shifts the later ones down.
void PyxArrRemoveAt(PyxContext* ctx, PyxArr* arr, int32_t index);
// Releases every element and the slot array; the header stays.
void PyxArrClear(PyxContext* ctx, PyxArr* arr);
// PyxArrClear, then the header.
void PyxArrFree(PyxContext* ctx, PyxArr* arr);
// Free callback of most arrays: wipes elemSize bytes and frees.
void PyxArrFreeItemWipe(PyxContext* ctx, void* element, int32_t elemSize);

// Comparisons of elements whose first field is an unsigned 32-bit key (domain
// records, activation lists), an unsigned 16-bit key type, or a VltMkInfo in
// master-key order (domainId, keyType, status).
int CompareU32Key(const void* slotA, const void* slotB);
int CompareKeyType(const void* slotA, const void* slotB);
int CompareMkOrder(const void* slotA, const void* slotB);

#endif  // VLT_PYX_ARR_H_
