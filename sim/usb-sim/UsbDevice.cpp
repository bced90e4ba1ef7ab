/*
 * Emulates one USB device's usbfs node for libusb clients running under the umockdev preload.
 * Client ioctls reach ioctl through onIoctl on the testbed's worker thread: claims are tracked,
 * control requests are answered from descriptors built from the identity, and bulk or interrupt
 * URBs are queued per client. Ended URBs wait in each client's done queue until reap hands them
 * back one at a time, and the FIFO node's fill level, set by updateReady, shows whether anything
 * can be reaped. Bytes from the owner enter toHost_ through send and fill the claimer's IN URBs in
 * serveIn. OUT bytes and claim changes go back to the owner as events, posted under lock_ together
 * with a write to the wake descriptor.
 */
#include "UsbDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "EventLog.h"

namespace usbsim {

namespace {

// Bit 7 marks the IN direction. These addresses are the ones configDescriptor advertises and stall
// halts.
constexpr std::uint8_t kOutEndpoint = 0x01;
constexpr std::uint8_t kInEndpoint = 0x81;
// What the emulated usbfs offers; libusb then submits every bulk transfer
// as one URB.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
// Bytes the device holds for a host that does not read, at most.
constexpr std::size_t kMaxToHost = 1 << 20;
// A file that nobody, not even root, may open for writing: a node linked to
// it cannot be opened the way libusb opens device nodes.
constexpr const char* kUnwritable = "/sys/kernel/uevent_seqnum";
// The same file for this process, which runs under the preload: it would
// look for /sys in the testbed.
constexpr const char* kUnwritableHere = "/proc/self/root/sys/kernel/uevent_seqnum";

// Appends x little-endian, the way USB descriptors store 16-bit fields: 0x1234 gives 0x34 and then
// 0x12.
void lowHigh(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x & 0xFF));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// Builds a string descriptor (type 3) by widening each byte to a UTF-16LE unit with a zero high
// byte. The text is capped at 126 characters so that bLength, 2+2*126=252, fits in one byte. For
// example, "ab" gives {6, 3, 'a', 0, 'b', 0}.
std::vector<std::uint8_t> stringDescriptor(const std::string& text) {
  std::vector<std::uint8_t> d;
  const std::size_t n = std::min<std::size_t>(text.size(), 126);
  d.push_back(static_cast<std::uint8_t>(2 + 2 * n));
  d.push_back(3);
  for (std::size_t i = 0; i < n; ++i) {
    d.push_back(static_cast<std::uint8_t>(text[i]));
    d.push_back(0);
  }
  return d;
}

// A record attribute value: escaped as umockdev's records are, with the
// line feed that sysfs attributes end in.
std::string attribute(const std::string& value) {
  // Backslashes are doubled and line feeds become \n so that the value stays on one record line.
  // Other control characters become '?'.
  std::string s;
  for (char c : value) {
    if (c == '\\') s += "\\\\";
    else if (c == '\n') s += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20) s += '?';
    else s += c;
  }
  return s + "\\n";
}

// True when opening `path` for reading and writing is refused to this process.
bool refusesWriters(const char* path) {
  // Only EACCES counts as a refusal. Any other failure, such as a missing file, returns false, and
  // the caller then falls back to a mode-0 FIFO.
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == EACCES;
}

// The sockets of this process (by inode) at the last look; every device's
// connections are accepted on the testbed's one worker thread.
std::mutex gSocketsLock;
// The inodes found at the previous scan. Each scan replaces the whole set, so closed sockets drop
// out of it.
std::set<unsigned long> gKnownSockets;

// The process at the other end of the connection umockdev accepted last for
// a client: the socket that is new since the last look and whose peer is
// another process. 0 when it cannot be told (none, or more than one).
pid_t newestPeer() {
  // Each fd link of the form "socket:[N]" whose inode was not seen last time is asked for its
  // SO_PEERCRED, and sockets whose peer is this process itself are skipped. If new sockets from
  // two different processes appeared since the last look, the result is 0.
  std::lock_guard<std::mutex> hold(gSocketsLock);
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  std::set<unsigned long> now;
  std::set<pid_t> peers;
  while (dirent* entry = readdir(dir)) {
    char link[64] = {0};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    unsigned long inode = 0;
    // readlink does not add a terminator. The zeroed buffer, read with one byte less than its
    // size, keeps the text terminated. The "." and ".." entries and non-socket descriptors are
    // skipped here.
    if (readlink(path.c_str(), link, sizeof link - 1) <= 0 || std::sscanf(link, "socket:[%lu]", &inode) != 1) continue;
    now.insert(inode);
    if (gKnownSockets.count(inode)) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(std::atoi(entry->d_name), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 &&
        cred.pid != getpid())
      peers.insert(cred.pid);
  }
  closedir(dir);
  // The next call compares against this scan.
  gKnownSockets.swap(now);
  return peers.size() == 1 ? *peers.begin() : 0;
}

// False once the process has ended (gone, or a zombie not yet reaped).
bool processLives(pid_t pid) {
  // kill with signal 0 only probes the process. EPERM still means it exists, so only ESRCH counts
  // as gone. The state character follows the parenthesised name in /proc/<pid>/stat. A line that
  // cannot be parsed is taken as alive.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char state = 0;
  const int got = std::fscanf(f, "%*d (%*[^)]) %c", &state);
  std::fclose(f);
  return got != 1 || state != 'Z';
}

}  // namespace

// The constructor does nothing more; the handler, node and paths are made in plug.
UsbDevice::UsbDevice(const UsbIdentity& identity, int wakeFd) : identity_(identity), wakeFd_(wakeFd) {}

// Signals are disconnected first so that no callback reaches the object while it is destroyed.
// Then every URB's umockdev data is dropped, along with the reference that clientOf took on each
// client.
UsbDevice::~UsbDevice() {
  if (handler_) {
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
  }
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [client, c] : clients_) {
    for (Urb& u : c.pendingIn) release(u);
    for (Urb& u : c.heldOut) release(u);
    for (Urb& u : c.done) release(u);
    g_object_unref(client);
  }
}

// An 18-byte device descriptor: bcdUSB 0x0200, class 0 (left to the interface), 64-byte endpoint
// 0, the identity's IDs, string indices 1, 2 and 3 (the ones control answers), and one
// configuration.
std::vector<std::uint8_t> UsbDevice::deviceDescriptor() const {
  std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
  lowHigh(d, identity_.vendor);
  lowHigh(d, identity_.product);
  lowHigh(d, identity_.bcdDevice);
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

// The total length is 32 = 9 (configuration) + 9 (interface) + 2*7 (endpoints). It describes
// configuration value 1, attributes 0x80, and bMaxPower 50 in 2 mA units. Interface 0 has two bulk
// (0x02) endpoints with the identity's packet size and interval 0.
std::vector<std::uint8_t> UsbDevice::configDescriptor() const {
  std::vector<std::uint8_t> d = {9, 2, 32, 0, 1, 1, 0, 0x80, 50};
  d.insert(d.end(), {9, 4, 0, 0, 2, identity_.interfaceClass, identity_.interfaceSubClass,
                     identity_.interfaceProtocol, 0});
  d.insert(d.end(), {7, 5, kOutEndpoint, 0x02});
  lowHigh(d, identity_.maxPacket);
  d.push_back(0);
  d.insert(d.end(), {7, 5, kInEndpoint, 0x02});
  lowHigh(d, identity_.maxPacket);
  d.push_back(0);
  return d;
}

// Builds umockdev record text: the P line is the path under /sys, E lines are uevent properties, A
// lines are attributes ending in an escaped \n, and the H line holds the binary descriptors as
// hex. The dev minor is (bus-1)*128+address-1, so bus 1, address 2 gives 189:1.
std::string UsbDevice::records(int bus, int address) const {
  char line[512];
  // substr(4) drops "/sys", leaving "/devices/usb-sim/...".
  std::string r = "P: " + sysPath_.substr(4) + "\n";  // without "/sys"
  r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
  r += "E: DEVNAME=" + devnode_ + "\n";
  std::snprintf(line, sizeof line, "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/%x\n", bus, address,
                identity_.vendor, identity_.product, identity_.bcdDevice);
  r += line;
  std::snprintf(line, sizeof line,
                "A: busnum=%d\\n\nA: devnum=%d\\n\nA: dev=189:%d\\n\nA: speed=480\\n\n"
                "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n"
                "A: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n",
                bus, address, (bus - 1) * 128 + address - 1, identity_.vendor, identity_.product,
                identity_.bcdDevice);
  r += line;
  r += "A: manufacturer=" + attribute(identity_.manufacturer) + "\n";
  r += "A: product=" + attribute(identity_.productName) + "\n";
  r += "A: serial=" + attribute(identity_.serial) + "\n";
  std::vector<std::uint8_t> descriptors = deviceDescriptor();
  std::vector<std::uint8_t> config = configDescriptor();
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  r += "H: descriptors=" + recordHex(descriptors) + "\n";
  return r;
}

// The handler is attached, and the node made, before add announces the device, so a client that
// reacts to the announcement finds a node that already answers.
bool UsbDevice::plug(Testbed& testbed, int bus, int address, bool denied, std::string& error) {
  char text[64];
  // Bus 1, address 5 gives /dev/bus/usb/001/005 and /sys/devices/usb-sim/usb1/1-5.
  std::snprintf(text, sizeof text, "/dev/bus/usb/%03d/%03d", bus, address);
  devnode_ = text;
  std::snprintf(text, sizeof text, "/sys/devices/usb-sim/usb%d/%d-%d", bus, bus, address);
  sysPath_ = text;

  handler_ = umockdev_ioctl_base_new();
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(onVanished), this);
  g_signal_connect(handler_, "client-connected", G_CALLBACK(onConnected), this);
  if (!testbed.attach(devnode_, handler_, error)) return false;

  const std::string path = testbed.root() + devnode_;
  if (!makeParents(path)) {
    error = "cannot make the folder of " + path;
    return false;
  }
  if (denied) {
    unlink(path.c_str());
    // The check goes through /proc/self/root because this process sees /sys through the preload.
    // The link is made only when that file really refuses writers.
    bool made = refusesWriters(kUnwritableHere) && symlink(kUnwritable, path.c_str()) == 0;
    // Elsewhere a node without permissions still refuses everyone but root.
    if (!made) made = mkfifo(path.c_str(), 0) == 0 && chmod(path.c_str(), 0) == 0;
    if (!made) {
      error = "cannot make the refusing node " + path;
      return false;
    }
  } else {
    if (!node_.create(path, error)) return false;
    // One byte in the FIFO: poll shows it as not writable, so clients see nothing to reap yet.
    node_.setReapable(false);
  }
  {
    // Set before add, so that a client opening the node as soon as it is announced is not answered
    // ENODEV.
    std::lock_guard<std::mutex> hold(lock_);
    plugged_ = true;
  }
  return testbed.add(records(bus, address), error);
}

// Pending IN and held OUT URBs move to done with -ENODEV so that clients can still reap them. The
// claim and the queued bytes are dropped. A second call returns early and does nothing.
void UsbDevice::unplug(Testbed& testbed) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!plugged_) return;
    plugged_ = false;
    for (auto& [client, c] : clients_) {
      for (std::deque<Urb>* pending : {&c.pendingIn, &c.heldOut}) {
        while (!pending->empty()) {
          Urb u = std::move(pending->front());
          pending->pop_front();
          finish(c, std::move(u), -ENODEV);
        }
      }
    }
    claimedBy_ = nullptr;
    toHost_.clear();
    updateReady();
  }
  testbed.remove(sysPath_);
}

bool UsbDevice::plugged() const {
  std::lock_guard<std::mutex> hold(lock_);
  return plugged_;
}

// toHost_ is capped at kMaxToHost and the excess is dropped. With 10 bytes of room left, sending
// 100 keeps only the first 10.
void UsbDevice::send(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!plugged_ || !claimedBy_) return;
  const std::size_t room = kMaxToHost - std::min(kMaxToHost, toHost_.size());
  toHost_.insert(toHost_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
  serveIn();
  updateReady();
}

// The swap hands over every waiting event and leaves events_ empty.
std::vector<UsbDevice::Event> UsbDevice::takeEvents() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Event> taken;
  taken.swap(events_);
  return taken;
}

void UsbDevice::setBusy(bool busy) {
  std::lock_guard<std::mutex> hold(lock_);
  faults_.busy = busy;
}

// The new count replaces the old one. For IN, pending URBs fail at once, oldest first, client by
// client in map order, until the count is used up. What remains of the count applies to later
// submissions. OUT counts are consumed only in submit.
void UsbDevice::failTransfers(bool in, int count) {
  std::lock_guard<std::mutex> hold(lock_);
  (in ? faults_.inErrors : faults_.outErrors) = count;
  if (!in) return;
  // An IN transfer already waiting is the next one.
  for (auto& [client, c] : clients_) {
    while (faults_.inErrors > 0 && !c.pendingIn.empty()) {
      Urb u = std::move(c.pendingIn.front());
      c.pendingIn.pop_front();
      --faults_.inErrors;
      finish(c, std::move(u), -EPROTO);
    }
  }
  updateReady();
}

// Nothing ends now; serveIn and submit consume these counts.
void UsbDevice::cutTransfers(bool in, int count) {
  std::lock_guard<std::mutex> hold(lock_);
  (in ? faults_.partialIn : faults_.partialOut) = count;
}

// A halted endpoint stays halted until a client clears it with USBDEVFS_CLEAR_HALT. Until then,
// submit ends every transfer to it with -EPIPE. Only pending IN URBs are ended here; held OUT URBs
// are left as they are.
void UsbDevice::stall(bool in) {
  std::lock_guard<std::mutex> hold(lock_);
  halted_.insert(in ? kInEndpoint : kOutEndpoint);
  if (!in) return;
  for (auto& [client, c] : clients_) {
    while (!c.pendingIn.empty()) {
      Urb u = std::move(c.pendingIn.front());
      c.pendingIn.pop_front();
      finish(c, std::move(u), -EPIPE);
    }
  }
  updateReady();
}

// Returns a copy taken under the lock.
std::vector<std::size_t> UsbDevice::outSizes() {
  std::lock_guard<std::mutex> hold(lock_);
  return outSizes_;
}

gboolean UsbDevice::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<UsbDevice*>(self)->ioctl(client);
  // TRUE marks every ioctl on this node as handled here, including the ones answered ENOTTY.
  return TRUE;
}

// newestPeer runs before the device lock is taken; it has its own lock. A pid of 0, meaning the
// peer could not be told, is later ignored by forgetGoneClients.
void UsbDevice::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* device = static_cast<UsbDevice*>(self);
  const pid_t peer = newestPeer();
  std::lock_guard<std::mutex> hold(device->lock_);
  device->clientOf(client).pid = peer;
}

void UsbDevice::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<UsbDevice*>(self)->vanished(client);
}

// The caller holds lock_. Writing 1 to the eventfd adds to its counter, and the write's result is
// deliberately discarded.
void UsbDevice::post(Event event) {
  events_.push_back(std::move(event));
  const std::uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

// Both pointers are nulled, so releasing the same Urb again does nothing.
void UsbDevice::release(Urb& urb) {
  if (urb.buffer) g_object_unref(urb.buffer);
  if (urb.urb) g_object_unref(urb.urb);
  urb.buffer = urb.urb = nullptr;
}

// The status is a negative errno, as usbfs puts in a URB. Callers run updateReady afterwards so
// that the node shows the new state.
void UsbDevice::finish(Client& c, Urb&& urb, int status) {
  urb.status = status;
  c.done.push_back(std::move(urb));
}

// There is one node for all clients: it empties as soon as any client has something to reap. A
// client with nothing done may therefore be woken and get EAGAIN.
void UsbDevice::updateReady() {
  bool any = false;
  for (const auto& [client, c] : clients_) any = any || !c.done.empty();
  node_.setReapable(any);
}

// Only the claiming client's IN URBs get bytes. The loop stops at a held URB, which waits for its
// discard.
void UsbDevice::serveIn() {
  auto it = clients_.find(claimedBy_);
  if (it == clients_.end()) return;
  Client& c = it->second;
  const std::size_t packet = identity_.maxPacket;
  while (!toHost_.empty() && !c.pendingIn.empty() && !c.pendingIn.front().held) {
    Urb& front = c.pendingIn.front();
    std::size_t n = std::min<std::size_t>(toHost_.size(), static_cast<std::size_t>(front.length));
    // Whole packets, fewer than asked; with less than a packet waiting the
    // device sends a short one, which ends the transfer as usual.
    const std::size_t cut = n == 0 ? 0 : std::min<std::size_t>(n, front.length - 1) / packet * packet;
    const bool partial = faults_.partialIn > 0 && cut > 0;
    if (partial) n = cut;
    front.data.assign(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(n));
    toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(n));
    if (partial) {
      --faults_.partialIn;
      front.held = true;  // the rest waits for the next transfer
      tsim::event("fault IN transfer ended after %zu of %d bytes", n, front.length);
      // The front URB is now held, so the loop ends.
      continue;
    }
    Urb u = std::move(front);
    c.pendingIn.pop_front();
    finish(c, std::move(u), 0);
  }
}

// Zero-length transfers are recorded in outSizes_ but send no event.
void UsbDevice::takeOut(const std::uint8_t* bytes, std::size_t n) {
  outSizes_.push_back(n);
  if (n > 0) post(Event{Event::Data, std::vector<std::uint8_t>(bytes, bytes + n)});
}

void UsbDevice::vanished(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> hold(lock_);
  forget(client);
  updateReady();
}

// operator[] makes a Client with pid 0.
UsbDevice::Client& UsbDevice::clientOf(UMockdevIoctlClient* client) {
  auto it = clients_.find(client);
  if (it != clients_.end()) return it->second;
  // Held while kept here: the client may go (its process ended) while its
  // transfers and claim are still ours to end.
  g_object_ref(client);
  return clients_[client];
}

// The URBs are released without being completed, since nobody is left to reap them. The client's
// reference is dropped last, after any claim is ended.
void UsbDevice::forget(UMockdevIoctlClient* client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  for (Urb& u : it->second.pendingIn) release(u);
  for (Urb& u : it->second.heldOut) release(u);
  for (Urb& u : it->second.done) release(u);
  clients_.erase(it);
  if (claimedBy_ == client) {
    // A process that ends releases what it claimed.
    claimedBy_ = nullptr;
    toHost_.clear();
    post(Event{Event::Released, {}});
  }
  g_object_unref(client);
}

void UsbDevice::forgetGoneClients(UMockdevIoctlClient* asking) {
  // umockdev does not tell (client-vanished) of a client whose process was
  // killed; its connection is mostly seen closed, but not when the process
  // died in the middle of a call, so the process itself is looked at too.
  // Without this, a killed host would hold the interface, and its
  // transfers, for ever.
  std::vector<UMockdevIoctlClient*> gone;
  // Clients are collected first and forgotten afterwards, so the map is not changed while it is
  // walked. The caller is skipped because it is making a call now.
  for (const auto& [client, c] : clients_)
    if (client != asking && (!umockdev_ioctl_client_get_connected(client) || (c.pid > 0 && !processLives(c.pid))))
      gone.push_back(client);
  for (UMockdevIoctlClient* client : gone) {
    if (client == claimedBy_)
      tsim::event("host of %s gone while holding it (process %d)", devnode_.c_str(), static_cast<int>(clients_[client].pid));
    forget(client);
  }
}

void UsbDevice::ioctl(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> hold(lock_);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // Each call first prunes gone clients and then makes sure the caller has a record.
  forgetGoneClients(client);
  clientOf(client);
  // Reaps are answered even after an unplug, so transfers ended with ENODEV can still be
  // collected.
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    // Waiting reaps would hold the client's descriptor lock in the preload.
    reap(client, arg);
    return;
  }
  if (!plugged_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // The client's memory is mapped for the copy and released afterwards. If it cannot be
      // mapped, the call fails with EFAULT.
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
      if (caps) {
        std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
        g_object_unref(caps);
      }
      umockdev_ioctl_client_complete(client, caps ? 0 : -1, caps ? 0 : EFAULT);
      return;
    }
    case USBDEVFS_CLAIMINTERFACE:
      if (faults_.busy || (claimedBy_ && claimedBy_ != client)) {
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return;
      }
      // A repeated claim by the holder keeps the queued bytes and posts no event. A new holder
      // starts with an empty queue.
      if (claimedBy_ != client) {
        claimedBy_ = client;
        toHost_.clear();
        post(Event{Event::Claimed, {}});
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    case USBDEVFS_RELEASEINTERFACE:
      // A release by a client that does not hold the interface still succeeds.
      if (claimedBy_ == client) {
        claimedBy_ = nullptr;
        toHost_.clear();
        post(Event{Event::Released, {}});
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    case USBDEVFS_CLEAR_HALT: {
      // The endpoint is read as an unsigned int and cut to 8 bits. Clearing an endpoint that is
      // not halted does nothing.
      UMockdevIoctlData* ep = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
      if (ep) {
        unsigned int endpoint = 0;
        std::memcpy(&endpoint, ep->data, sizeof endpoint);
        halted_.erase(static_cast<std::uint8_t>(endpoint));
        g_object_unref(ep);
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case USBDEVFS_SUBMITURB:
      submit(client, arg);
      updateReady();
      return;
    case USBDEVFS_DISCARDURB:
      discard(client, arg);
      updateReady();
      return;
    // These calls are accepted and have no effect.
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return;
  }
}

// The URB struct is mapped first, then the buffer through the struct's buffer pointer, and a
// negative length counts as 0. Every URB that is queued or ended gets 0 from this call; its
// outcome comes later through reap.
void UsbDevice::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (!data) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  const auto* raw = reinterpret_cast<const usbdevfs_urb*>(data->data);
  Urb u;
  u.urb = data;
  u.endpoint = raw->endpoint;
  u.length = raw->buffer_length < 0 ? 0 : raw->buffer_length;
  const unsigned char type = raw->type;
  if (u.length > 0) {
    u.buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u.length), nullptr);
    if (!u.buffer) {
      release(u);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
  }
  Client& c = clientOf(client);
  // A control transfer ends at once, whether or not the interface is claimed. Its status comes
  // from control.
  if (type == USBDEVFS_URB_TYPE_CONTROL) {
    control(u);
    c.done.push_back(std::move(u));
    umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  if (type != USBDEVFS_URB_TYPE_BULK && type != USBDEVFS_URB_TYPE_INTERRUPT) {
    release(u);
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  // The interface is claimed on first use, as the kernel does; another
  // client's claim refuses the transfer.
  if (claimedBy_ && claimedBy_ != client) {
    release(u);
    umockdev_ioctl_client_complete(client, -1, EBUSY);
    return;
  }
  if (!claimedBy_) {
    claimedBy_ = client;
    post(Event{Event::Claimed, {}});
  }
  const bool in = (u.endpoint & 0x80) != 0;
  if (halted_.count(u.endpoint)) {
    finish(c, std::move(u), -EPIPE);
  } else if (in && faults_.inErrors > 0) {
    --faults_.inErrors;
    finish(c, std::move(u), -EPROTO);
  } else if (!in && faults_.outErrors > 0) {
    --faults_.outErrors;
    finish(c, std::move(u), -EPROTO);
  } else if (in) {
    c.pendingIn.push_back(std::move(u));
    serveIn();
  } else if (faults_.partialOut > 0) {
    // The whole packets before the last go; then the device NAKs.
    --faults_.partialOut;
    const int packet = identity_.maxPacket;
    // With packet 512, length 1500 takes 1024, length 1024 takes 512, and length 512 takes 0. The
    // URB waits in heldOut until a discard ends it with -ENOENT, and reap then reports taken as
    // the actual length.
    u.taken = u.length > 0 ? (u.length - 1) / packet * packet : 0;
    if (u.taken > 0) takeOut(u.buffer->data, static_cast<std::size_t>(u.taken));
    tsim::event("fault OUT transfer ended after %d of %d bytes", u.taken, u.length);
    u.held = true;
    c.heldOut.push_back(std::move(u));
  } else {
    u.taken = u.length;
    if (u.buffer) takeOut(u.buffer->data, static_cast<std::size_t>(u.length));
    else takeOut(nullptr, 0);
    finish(c, std::move(u), 0);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

// The first 8 bytes of the buffer are the setup packet, and the data stage follows them. The
// -EPIPE default means a stall for anything unanswered. For GET_DESCRIPTOR (0x80, 6), the high
// byte of wValue is the type and the low byte the index; string 0 lists the single language
// 0x0409.
void UsbDevice::control(Urb& u) {
  u.status = -EPIPE;
  if (!u.buffer || u.length < 8) return;
  const std::uint8_t* s = u.buffer->data;
  const std::uint8_t requestType = s[0], request = s[1];
  const std::uint16_t value = static_cast<std::uint16_t>(s[2] | (s[3] << 8));
  const std::uint16_t wanted = static_cast<std::uint16_t>(s[6] | (s[7] << 8));
  std::vector<std::uint8_t> answer;
  if (requestType == 0x80 && request == 6) {
    const std::uint8_t type = value >> 8, index = value & 0xFF;
    if (type == 1) answer = deviceDescriptor();
    else if (type == 2) answer = configDescriptor();
    else if (type == 3 && index == 0) answer = {4, 3, 0x09, 0x04};
    else if (type == 3 && index == 1) answer = stringDescriptor(identity_.manufacturer);
    else if (type == 3 && index == 2) answer = stringDescriptor(identity_.productName);
    else if (type == 3 && index == 3) answer = stringDescriptor(identity_.serial);
    else return;
  } else if (requestType == 0x00 && request == 9) {
    // SET_CONFIGURATION to the one configuration there is.
  } else {
    return;
  }
  // The answer is trimmed to wLength and to the room after the setup: with wLength 8, a device
  // descriptor yields its first 8 bytes.
  const std::size_t room = std::min<std::size_t>(wanted, static_cast<std::size_t>(u.length - 8));
  if (answer.size() > room) answer.resize(room);
  u.data = std::move(answer);
  u.status = 0;
}

// Each call hands back the oldest done URB. Its status and actual length go into the client's
// struct, and IN or control data goes into its buffer (for control, after the 8-byte setup). The
// slot then receives the client's own URB address. EAGAIN means nothing is done yet.
void UsbDevice::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  Client& c = clientOf(client);
  if (c.done.empty()) {
    umockdev_ioctl_client_complete(client, -1, plugged_ ? EAGAIN : ENODEV);
    return;
  }
  Urb u = std::move(c.done.front());
  c.done.pop_front();
  auto* raw = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
  const bool control = raw->type == USBDEVFS_URB_TYPE_CONTROL;
  const bool in = (u.endpoint & 0x80) != 0;
  raw->status = u.status;
  if (control) {
    if (u.buffer && !u.data.empty()) std::memcpy(u.buffer->data + 8, u.data.data(), u.data.size());
    raw->actual_length = static_cast<int>(u.data.size());
  } else if (in) {
    if (u.buffer && !u.data.empty()) std::memcpy(u.buffer->data, u.data.data(), u.data.size());
    raw->actual_length = static_cast<int>(u.data.size());
  } else {
    raw->actual_length = u.taken;
  }
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  if (slot) {
    umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
    g_object_unref(slot);
  }
  umockdev_ioctl_client_complete(client, slot ? 0 : -1, slot ? 0 : EFAULT);
  release(u);
  updateReady();
}

// The argument carries the client's address of the URB, which is searched for in pendingIn and
// heldOut. serveIn then runs, so the next IN URB can take the bytes a removed held URB was
// blocking.
void UsbDevice::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  Client& c = clientOf(client);
  gulong address = 0;
  if (arg && arg->data_len >= static_cast<gint>(sizeof address)) std::memcpy(&address, arg->data, sizeof address);
  for (std::deque<Urb>* pending : {&c.pendingIn, &c.heldOut}) {
    for (auto it = pending->begin(); it != pending->end(); ++it) {
      if (it->urb->client_addr != address) continue;
      Urb u = std::move(*it);
      pending->erase(it);
      // What a transfer ended part-way moved stays moved.
      finish(c, std::move(u), -ENOENT);
      umockdev_ioctl_client_complete(client, 0, 0);
      serveIn();
      return;
    }
  }
  // Already done: the client reaps it as it is.
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

}  // namespace usbsim
