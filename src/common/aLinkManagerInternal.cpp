/*
 * Keeps the process-wide table of link entries as a singly linked list, newest first, under one
 * mutex that each function holds for its whole run. It hands out references counting up from 1, so
 * 0 can mean failure or no entry. Holders are counted per entry: sShareEntry adds one, and
 * sReleaseEntry drops one and, when none is left, unlinks the entry in the same locked step.
 * sPinLink raises a record's pin count under that lock, so once a destroy has unlinked the entry,
 * no new pin can reach its record.
 */
#include "common/aLinkManagerInternal.h"

#include <new>

#include "common/aDebugging.h"

// Any non-zero value, including this starting -1, lets sUnlinkLocked count the entries left
// whenever aDEBUG_LINK tracing is on.
int debugging = -1;

namespace {

// The table. Its mutex is held for the whole of each table operation.
struct LinkTable {
  aStdMutex mutex;
  aLinkEntry* head aGUARDED_BY(mutex) = nullptr;
  uint32_t nextReference aGUARDED_BY(mutex) = 1;
};

LinkTable _links;

}  // namespace

uint32_t sCreate2(uint32_t identifier, uint32_t port, uint32_t clientIndex, uint32_t kind) {
  aLinkEntry* entry = new (std::nothrow) aLinkEntry();
  aLinkRecord* link = new (std::nothrow) aLinkRecord();
  // Either allocation may fail alone; deleting both covers that, since deleting a null pointer
  // does nothing.
  if (!entry || !link) {
    delete entry;
    delete link;
    return 0;
  }
  aStdLock lock(_links.mutex);
  entry->reference = _links.nextReference++;
  entry->identifier = identifier;
  entry->port = port;
  entry->clientIndex = clientIndex;
  entry->kind = kind;
  entry->useCount = 0;
  entry->link = link;
  link->linkRef = entry->reference;
  // Pushing at the head is what makes every lookup below return the newest matching entry first.
  entry->next = _links.head;
  _links.head = entry;
  aTRACE(aDEBUG_LINK, "link table: created %u (identifier %08X port %u kind %u)\n", entry->reference,
         identifier, port, kind);
  return entry->reference;
}

uint32_t sCreate(uint32_t identifier, uint32_t port, uint32_t kind) {
  return sCreate2(identifier, port, 0, kind);
}

aLinkEntry* sLookupEntryByID(uint32_t reference) {
  aStdLock lock(_links.mutex);
  for (aLinkEntry* e = _links.head; e; e = e->next)
    if (e->reference == reference) return e;
  return nullptr;
}

aLinkEntry* sLookupEntryByIdentifier(uint32_t identifier) {
  aStdLock lock(_links.mutex);
  for (aLinkEntry* e = _links.head; e; e = e->next)
    if (e->identifier == identifier) return e;
  return nullptr;
}

aLinkEntry* sLookupEntryByTrident(uint32_t identifier, uint32_t port, uint32_t clientIndex) {
  aStdLock lock(_links.mutex);
  for (aLinkEntry* e = _links.head; e; e = e->next)
    if (e->identifier == identifier && e->port == port && e->clientIndex == clientIndex) return e;
  return nullptr;
}

aLinkEntry* sLookupEntryByKind(uint32_t identifier, uint32_t port, bool anyPort, uint32_t kind) {
  aStdLock lock(_links.mutex);
  for (aLinkEntry* e = _links.head; e; e = e->next)
    if (e->kind == kind && e->identifier == identifier && (anyPort || e->port == port)) return e;
  return nullptr;
}

uint32_t sShareEntry(uint32_t identifier, uint32_t port, bool anyPort, uint32_t kindMask, bool* creating) {
  if (creating) *creating = false;
  aStdLock lock(_links.mutex);
  for (aLinkEntry* e = _links.head; e; e = e->next) {
    // A kind of 32 or more has no bit in a 32-bit mask, and shifting by it would be undefined, so
    // such entries are never shared.
    if (e->kind >= 32 || !(kindMask & aLINK_KINDBIT(e->kind))) continue;
    if (e->identifier != identifier || (!anyPort && e->port != port)) continue;
    // The first matching entry that is still being created ends the search, even if an older match
    // exists, so the caller waits for that creator instead.
    if (e->creating) {
      if (creating) *creating = true;
      return 0;
    }
    // Left without a stream by a failed reset: dead until a reset succeeds.
    if (!e->link || e->link->status.load() == aLINK_NOSTREAM) continue;
    e->useCount = static_cast<int16_t>(e->useCount + 1);
    aTRACE(aDEBUG_LINK, "link table: %u shared, use count %d\n", e->reference, e->useCount);
    return e->reference;
  }
  return 0;
}

bool sSetCreating(uint32_t reference, bool creating) {
  aStdLock lock(_links.mutex);
  for (aLinkEntry* e = _links.head; e; e = e->next) {
    if (e->reference != reference) continue;
    e->creating = creating;
    return true;
  }
  return false;
}

aLinkRecord* sPinLink(uint32_t reference, aLinkEntry** entry) {
  if (entry) *entry = nullptr;
  aStdLock lock(_links.mutex);
  for (aLinkEntry* e = _links.head; e; e = e->next) {
    if (e->reference != reference) continue;
    if (!e->link) return nullptr;
    // Under the table's lock: once the destroy has taken the entry out, no
    // new pin can come, and it waits for those already taken.
    ++e->link->life.pins;
    if (entry) *entry = e;
    return e->link;
  }
  return nullptr;
}

void sUnpinLink(aLinkRecord* link) {
  // The last touch of the record: the destroy may free it at once after.
  if (link) --link->life.pins;
}

namespace {

// Unlinks the entry of `reference`.
aLinkEntry* sUnlinkLocked(uint32_t reference) aREQUIRES(_links.mutex) {
  // Walking a pointer to the link field unlinks the head and an inner entry the same way; for a
  // missing reference, *at ends null and nothing changes.
  aLinkEntry** at = &_links.head;
  while (*at && (*at)->reference != reference) at = &(*at)->next;
  aLinkEntry* found = *at;
  if (found) {
    *at = found->next;
    found->next = nullptr;
  }
  // The extra walk over the table runs only while tracing is on, so tracing lengthens the time the
  // lock is held.
  if (debugging && aDebugging_IsOn(aDEBUG_LINK)) {
    unsigned left = 0;
    for (aLinkEntry* e = _links.head; e; e = e->next) ++left;
    aDebugging_Trace(aDEBUG_LINK, "link table: extracted %u, %u left\n", reference, left);
  }
  return found;
}

}  // namespace

aLinkEntry* sExtractEntry(uint32_t reference) {
  aStdLock lock(_links.mutex);
  return sUnlinkLocked(reference);
}

bool sReleaseEntry(uint32_t reference, aLinkEntry** extracted) {
  *extracted = nullptr;
  aStdLock lock(_links.mutex);
  aLinkEntry* e = _links.head;
  while (e && e->reference != reference) e = e->next;
  if (!e) return false;
  // One holder takes the count from 1 to 0 and extracts the entry. The test is <= 0, so a count
  // already at or below zero is extracted too; the caller must then destroy what it gets.
  e->useCount = static_cast<int16_t>(e->useCount - 1);
  aTRACE(aDEBUG_LINK, "link table: %u released, use count %d\n", reference, e->useCount);
  if (e->useCount <= 0) *extracted = sUnlinkLocked(reference);
  return true;
}

// Changes the count of an entry the caller already has, without looking it up in the table first.
void sChangeUseCount(aLinkEntry* entry, int16_t delta) {
  if (!entry) return;
  aStdLock lock(_links.mutex);
  entry->useCount = static_cast<int16_t>(entry->useCount + delta);
}

bool sChangeUseCountByID(uint32_t reference, int16_t delta, int16_t* newCount) {
  aStdLock lock(_links.mutex);
  for (aLinkEntry* e = _links.head; e; e = e->next) {
    if (e->reference != reference) continue;
    e->useCount = static_cast<int16_t>(e->useCount + delta);
    if (newCount) *newCount = e->useCount;
    return true;
  }
  return false;
}

// Unlike sPinLink, this raises no pin, so nothing holds back a last destroy from freeing the
// returned record.
aLinkRecord* sGetLink(uint32_t reference) {
  aStdLock lock(_links.mutex);
  for (aLinkEntry* e = _links.head; e; e = e->next)
    if (e->reference == reference) return e->link;
  return nullptr;
}

uint32_t sEntryCount(void) {
  aStdLock lock(_links.mutex);
  uint32_t n = 0;
  for (aLinkEntry* e = _links.head; e; e = e->next) ++n;
  return n;
}
