// Recursive locks: the owner may enter again, and anyone may try without
// waiting. The hub's modules call each other with a lock held (a channel
// write from inside a slot's step, the log from anywhere), so a lock taken
// twice by one thread must not deadlock it.
#pragma once

struct OsCritSec;

// Allocates and initialises a lock on the heap. Never returns null
// (allocation failure ends the process, as for any new).
OsCritSec *osCritSecNew();

// Destroys a lock made by osCritSecNew. Null is accepted and ignored.
// The lock must not be held.
void osCritSecDelete(OsCritSec *cs);

// Waits until the calling thread owns the lock; re-entry by the owner
// succeeds at once and must be matched by one more osCritSecLeave.
void osCritSecEnter(OsCritSec *cs);

// Takes the lock when it is free or already owned by the caller.
// Returns true when taken (match with osCritSecLeave), false at once when
// another thread holds it.
bool osCritSecTryEnter(OsCritSec *cs);

// Releases one level of ownership held by the calling thread.
void osCritSecLeave(OsCritSec *cs);

// True when the calling thread owns the lock (for checks of a locking
// rule; another thread's ownership reads as false).
bool osCritSecHeldByCaller(const OsCritSec *cs);
