// Named events of the snapshot hand-over, and their counterpart on this
// platform: POSIX named semaphores.
//
// An event name maps to a semaphore name: a leading "Global\" (the system-wide
// namespace, which is where POSIX named semaphores live anyway) is dropped, the
// rest is taken as UTF-8 and prefixed with "/": "Global\CORVVSSEvent-thaw" is
// the semaphore "/CORVVSSEvent-thaw". A name with another namespace ("Local\"
// or any further "\"), a "/", an unpaired surrogate, nothing after the prefix
// or more than 250 bytes has no semaphore and cannot be opened.
//
// The events are opened by name only, never created: the side that creates a
// semaphore owns its access rights and its count. Only a semaphore that the
// caller can trust is opened: one owned by the calling user (effective uid) or
// root, that neither its group nor others may write. Any other (made first by
// another local user, or writable by all) is refused like a missing one, and a
// line saying why goes to the log; otherwise such a user could post thaw before
// the product's side has done its work. So is a file under the name that is no
// semaphore: a symbolic link, anything but a regular file, or a file shorter
// than one sem_t (its mapping would fault on first use); and a file with a link
// count other than one: a hard link may give the name to a file of root's made
// for something else, whose owner and mode pass (only the kernel's
// protected-hardlinks setting would stop a user from making one). A file that is
// there but cannot be opened for reading and writing is refused with a line as
// well; only a missing one (ENOENT) is not logged, being the usual state before
// the product's side has made it. For a caller that is not root this means its
// own events only: root's would need write access for group or others.
//
// The check and the use are on one object, so nothing can be swapped between
// them. The C library keeps a named semaphore as the file /dev/shm/sem.NAME
// holding one sem_t, mapped shared by every process that opens it. Open does
// what sem_open does, on a descriptor of its own: it opens that file once
// (O_NOFOLLOW, so a symbolic link planted under the name is refused; O_NONBLOCK,
// so a FIFO there cannot stall it), reads owner, mode, type and size from that
// descriptor (fstat), and maps the semaphore from the same descriptor. Renaming
// or replacing the name afterwards changes nothing that was checked. (sem_open
// itself cannot be used: it opens the name on its own, and a check of the name
// before or after it may look at another file.) A later change of the file's
// mode can only come from its owner, who is trusted. A semaphore counts as
// signalled while its count is above 0. Set raises the count to 1 when it is 0
// and leaves a higher count alone (a set event stays set once); a successful
// Wait takes one count back, so a semaphore behaves as an auto-reset event.
// Set reads the count before it posts, so two processes setting one event at
// the same moment may leave a count of 2.
//
// INamedEvents is the seam through which the provider reaches the events;
// tests record the calls through a fake of their own. The log of refusals is a
// seam too: by default its lines go to the system log (syslog, warning), since
// the provider runs inside a host whose log files are not the product's.
#ifndef CORVVSS_NAMED_EVENT_H_
#define CORVVSS_NAMED_EVENT_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace corv {

// Results of Wait, with their Windows values.
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_ABANDONED = 0x80;
constexpr uint32_t WAIT_TIMEOUT = 0x102;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// Longest semaphore name, "/" included.
constexpr size_t kMaxSemaphoreNameBytes = 251;

// One open event, owned by the caller of Open until it is given to Close.
struct NamedEvent;

class INamedEvents {
 public:
  virtual ~INamedEvents() = default;
  // The event name, or null when no such event exists or it cannot be opened.
  virtual NamedEvent* Open(const std::u16string& name) = 0;
  // Signals the event; false when that failed.
  virtual bool Set(NamedEvent* event) = 0;
  // Waits at most timeoutMs for the event: WAIT_OBJECT_0 (signalled, one
  // signal taken), WAIT_TIMEOUT or WAIT_FAILED.
  virtual uint32_t Wait(NamedEvent* event, uint32_t timeoutMs) = 0;
  virtual void Close(NamedEvent* event) = 0;
};

// The semaphore name of an event name; false (semName emptied) when it has none.
bool EventSemaphoreName(const std::u16string& name, std::string& semName);

// The file that holds a semaphore: "/dev/shm/sem." and the name after its "/".
std::string SemaphoreFilePath(const std::string& semName);

// Why an opened semaphore file of status st may not be used by the user
// callerUid (owner, mode, kind and size, link count): "" when it may; else the
// reason, as a log line ends it.
std::string SemaphoreRefusal(const struct stat& st, uid_t callerUid);

// The events of this platform, over POSIX named semaphores. Safe from any thread.
INamedEvents& PosixNamedEvents();

// Where PosixNamedEvents reports a refused semaphore: one line, without a line
// end. Process-wide; nullptr restores the system log.
using EventLogFn = void (*)(const std::string& line);
void SetNamedEventLog(EventLogFn log);

}  // namespace corv

#endif  // CORVVSS_NAMED_EVENT_H_
