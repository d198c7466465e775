// The snapshot provider library: its module object, the provider class
// Cprovider, the empty snapshot enumerator and the library's exports.
//
// The provider creates no snapshots. It declares every volume supported,
// succeeds every preparation and commit step, and uses the commit as the moment
// it hands over to the product: CommitSnapshots sets the named event
// "Global\CORVVSSEvent-frozen" and waits up to 60000 ms for
// "Global\CORVVSSEvent-thaw"; when thaw does not come it sets
// "Global\CORVVSSEvent-timeout" and fails the commit with E_ABORT. An event
// that is missing, or refused because another user may have made or written it
// (named_event.h), fails the commit with E_FAIL before anything is set.
//
// Module lock count: DllCanUnloadNow answers S_OK only at 0. One lock is held by
// each live Cprovider, each live enumerator, each LockServer(TRUE) until its
// LockServer(FALSE), and by the cached class factory while any client holds it.
//
// Threads: the library may be called from any thread. Reference counts and the
// lock count are atomic; the class factory's cache and its client count change
// under the module's critical section. Cprovider keeps no state between calls.
// CommitSnapshots blocks its caller for up to 60000 ms.
#ifndef CORVVSS_PROVIDER_H_
#define CORVVSS_PROVIDER_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>

#include "corvvss/com_base.h"
#include "corvvss/named_event.h"
#include "corvvss/provider_ids.h"
#include "corvvss/reg_store.h"
#include "corvvss/vss_interfaces.h"

// Reasons of DllMain.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// How long CommitSnapshots waits for thaw.
constexpr uint32_t kThawWaitMs = 60000;

class CProviderClassFactory;

class CcorvvssModule {
 public:
  // Initialises the critical section through csInit (pthread_mutex_init of a
  // recursive mutex unless a test gives another); its failure sets the
  // init-failed flag.
  using CsInitFn = int (*)(pthread_mutex_t* cs);
  explicit CcorvvssModule(CsInitFn csInit = nullptr);
  // Drops the cache's reference to the class factory.
  ~CcorvvssModule();
  CcorvvssModule(const CcorvvssModule&) = delete;
  CcorvvssModule& operator=(const CcorvvssModule&) = delete;

  // Process attach: FALSE when the initialisation failed; TRUE otherwise and for every other reason.
  BOOL DllMain(DWORD reason) const;
  HRESULT DllCanUnloadNow() const;
  // CLSID_provider: the cached class factory's interface riid (the factory made
  // on first use). Any other class: CLASS_E_CLASSNOTAVAILABLE. E_UNEXPECTED when
  // the initialisation failed.
  HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

  // Both return the new count.
  LONG Lock();
  LONG Unlock();
  LONG GetLockCount() const { return m_lockCount.load(); }

  bool InitFailed() const { return m_initFailed; }

  // The critical section, recursive; nothing else is locked while it is held.
  void EnterCs();
  void LeaveCs();

 private:
  std::atomic<LONG> m_lockCount{0};
  pthread_mutex_t m_cs;
  bool m_initFailed = false;
  CProviderClassFactory* m_factory = nullptr;  // cached; one reference held by the module
};

// The library's one module object.
extern CcorvvssModule g_corvvssModule;

// The provider class. It can be aggregated: with an outer object, the
// interfaces' IUnknown operations go to the outer object and the inner unknown
// that creation returns counts the references of the aggregate's inner part.
class Cprovider final : public IVssProviderCreateSnapshotSet, public IVssSoftwareSnapshotProvider {
 public:
  // outer non-null only with riid IID_IUnknown (else CLASS_E_NOAGGREGATION).
  static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT EndPrepareSnapshots(VSS_ID snapshotSetId) override;
  HRESULT PreCommitSnapshots(VSS_ID snapshotSetId) override;
  HRESULT CommitSnapshots(VSS_ID snapshotSetId) override;
  HRESULT PostCommitSnapshots(VSS_ID snapshotSetId, LONG snapshotCount) override;
  HRESULT PreFinalCommitSnapshots(VSS_ID snapshotSetId) override;
  HRESULT PostFinalCommitSnapshots(VSS_ID snapshotSetId) override;
  HRESULT AbortSnapshots(VSS_ID snapshotSetId) override;

  HRESULT SetContext(LONG context) override;
  HRESULT GetSnapshotProperties(VSS_ID snapshotId, VSS_SNAPSHOT_PROP* properties) override;
  HRESULT Query(VSS_ID queriedObjectId, VSS_OBJECT_TYPE queriedObjectType, VSS_OBJECT_TYPE returnedObjectsType,
                IVssEnumObject** enumerator) override;
  HRESULT DeleteSnapshots(VSS_ID sourceObjectId, VSS_OBJECT_TYPE sourceObjectType, BOOL forceDelete,
                          LONG* deletedSnapshots, VSS_ID* nondeletedSnapshotId) override;
  HRESULT BeginPrepareSnapshot(VSS_ID snapshotSetId, VSS_ID snapshotId, VSS_PWSZ volumeName,
                               LONG newContext) override;
  HRESULT IsVolumeSupported(VSS_PWSZ volumeName, BOOL* supported) override;
  HRESULT IsVolumeSnapshotted(VSS_PWSZ volumeName, BOOL* snapshotsPresent, LONG* compatibility) override;
  HRESULT SetSnapshotProperty(VSS_ID snapshotId, VSS_SNAPSHOT_PROPERTY_ID propertyId, const VARIANT* value) override;
  HRESULT RevertToSnapshot(VSS_ID snapshotId) override;
  HRESULT QueryRevertStatus(VSS_PWSZ volumeName, IVssAsync** async) override;

 private:
  // The object's own IUnknown: it answers for the object's interfaces and owns the reference count.
  class CInnerUnknown final : public IUnknown {
   public:
    explicit CInnerUnknown(Cprovider* owner) : m_owner(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

   private:
    Cprovider* m_owner;
  };

  explicit Cprovider(IUnknown* outer);  // takes a module lock
  ~Cprovider();                         // gives it back

  std::atomic<ULONG> m_refs{0};
  CInnerUnknown m_inner{this};
  IUnknown* m_controlling;  // the outer object, or m_inner
};

// The empty snapshot enumerator that Query hands out.
class CORVVSSEnumObject final : public IVssEnumObject {
 public:
  CORVVSSEnumObject();  // count 0; takes a module lock

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  // Destroys the object when its own decrement reaches 0.
  ULONG Release() override;
  HRESULT Next(ULONG count, VSS_OBJECT_PROP* elements, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IVssEnumObject** clone) override;

  // Allocation goes through the fault seam below; null when it fails.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;

 private:
  ~CORVVSSEnumObject();  // gives the module lock back

  std::atomic<LONG> m_refs{0};
};

// ---- seams (process-wide; nullptr restores the default) ----

// The named events CommitSnapshots opens; by default PosixNamedEvents().
void SetNamedEvents(corv::INamedEvents* events);
// The store registration writes to; by default a CFileRegStore at RegistrationRoot().
void SetRegStore(corv::IRegStore* store);
// Answers true to make the next enumerator allocation fail.
using AllocFaultFn = bool (*)();
void SetEnumAllocFault(AllocFaultFn fault);

// The library's full path (resolved, without symbolic links); "" when unknown.
std::string ModulePath();

// ---- the exports ----

using PFN_DllMain = BOOL (*)(void* instance, DWORD reason, void* reserved);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

#define CORVVSS_EXPORT __attribute__((visibility("default")))

// The system loader does not call DllMain on this platform: a host that loads
// the library calls it with DLL_PROCESS_ATTACH and unloads on FALSE.
extern "C" {
CORVVSS_EXPORT BOOL DllMain(void* instance, DWORD reason, void* reserved);
CORVVSS_EXPORT HRESULT DllCanUnloadNow();
CORVVSS_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
CORVVSS_EXPORT HRESULT DllRegisterServer();
CORVVSS_EXPORT HRESULT DllUnregisterServer();
}

#endif  // CORVVSS_PROVIDER_H_
