#pragma once
// One plugged-in USB device as the kernel's usbfs shows it to libusb: its
// descriptors (device, configuration with the vendor interface and one bulk
// endpoint pair, strings), claiming, control transfers answered from the
// descriptors, and bulk transfers that carry the bytes between clients and
// the device's owner. One instance lives from plug to unplug; after an
// unplug it answers ENODEV to whoever still holds it open.
//
// usbfs calls arrive on the testbed's worker thread; the owner (the module
// behind the endpoints) runs on the main thread. The two meet under the
// device's lock: bytes and claim changes go to the owner as events (with a
// wake-up on an event descriptor), bytes from the owner fill the clients'
// IN transfers.
#include <sys/types.h>
#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Testbed.h"

namespace usbsim {

struct UsbIdentity {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t bcdDevice = 0x0100;
  std::string manufacturer;
  std::string productName;
  std::string serial;               // the serial-number string, verbatim
  std::uint16_t maxPacket = 512;    // of both bulk endpoints
  std::uint8_t interfaceClass = 0xFF;
  std::uint8_t interfaceSubClass = 0x88;
  std::uint8_t interfaceProtocol = 0x10;
};

// The device's answers that tests switch on; kept under the device lock.
struct UsbFaults {
  bool busy = false;      // another process holds the interface: claims answer EBUSY
  int inErrors = 0;       // the next N IN transfers end with an I/O error
  int outErrors = 0;      // the next N OUT transfers end with an I/O error
  // The next N transfers of each direction that can end part-way do: the
  // device moves whole packets, fewer than asked, then stops (NAKs) until
  // the host gives up (a time-out: status ENOENT, actual length what moved).
  int partialIn = 0;      // IN: once at least one whole packet waits
  int partialOut = 0;     // OUT: the whole packets before the last (none for a one-packet transfer)
};

class UsbDevice {
 public:
  struct Event {
    enum Kind { Claimed, Released, Data } kind;
    std::vector<std::uint8_t> bytes;
  };

  // `wakeFd` (an eventfd) is written whenever events are waiting.
  UsbDevice(const UsbIdentity& identity, int wakeFd);
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // Makes the node, attaches the handler and announces the device at
  // bus/address on the testbed. With `denied`, the node cannot be opened
  // (permission denied, also for root).
  bool plug(Testbed& testbed, int bus, int address, bool denied, std::string& error);
  // Ends every transfer in flight with ENODEV and announces the removal.
  void unplug(Testbed& testbed);
  bool plugged() const;
  const UsbIdentity& identity() const { return identity_; }
  std::string devnode() const { return devnode_; }

  // Main thread: the device's bytes towards the host (lost while no client
  // has claimed the interface, as nobody reads the endpoint).
  void send(const std::vector<std::uint8_t>& bytes);
  std::vector<Event> takeEvents();

  // Faults and what was seen, for tests.
  void setBusy(bool busy);
  void failTransfers(bool in, int count);
  void cutTransfers(bool in, int count);
  void stall(bool in);
  std::vector<std::size_t> outSizes();

 private:
  struct Urb {
    UMockdevIoctlData* urb = nullptr;     // the client's struct, kept until reaped
    UMockdevIoctlData* buffer = nullptr;  // its data buffer
    std::uint8_t endpoint = 0;
    int length = 0;
    int status = 0;
    std::vector<std::uint8_t> data;       // what an IN or control transfer returns
    int taken = 0;                        // OUT: bytes the device took
    bool held = false;                    // ended part-way: waits for the host's discard
  };
  struct Client {
    pid_t pid = 0;                        // the host process, when it could be told
    std::deque<Urb> pendingIn;
    std::deque<Urb> heldOut;              // OUT transfers ended part-way
    std::deque<Urb> done;
  };

  static gboolean onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  static void onVanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  static void onConnected(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);

  // Worker thread, lock held.
  void ioctl(UMockdevIoctlClient* client);
  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void control(Urb& urb);
  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void vanished(UMockdevIoctlClient* client);
  // The client's record, made (and the client held) on first sight.
  Client& clientOf(UMockdevIoctlClient* client);
  // Ends a client's transfers and claim and lets it go.
  void forget(UMockdevIoctlClient* client);
  // Forgets every client but `asking` whose connection has closed.
  void forgetGoneClients(UMockdevIoctlClient* asking);
  void finish(Client& c, Urb&& urb, int status);
  void serveIn();
  // An OUT transfer's bytes: to the owner, with the sizes recorded.
  void takeOut(const std::uint8_t* bytes, std::size_t n);
  void updateReady();
  void post(Event event);
  static void release(Urb& urb);

  std::vector<std::uint8_t> deviceDescriptor() const;
  std::vector<std::uint8_t> configDescriptor() const;
  std::string records(int bus, int address) const;

  UsbIdentity identity_;
  int wakeFd_;
  UMockdevIoctlBase* handler_ = nullptr;
  ReadyNode node_;
  std::string devnode_, sysPath_;

  mutable std::mutex lock_;
  bool plugged_ = false;
  std::map<UMockdevIoctlClient*, Client> clients_;
  UMockdevIoctlClient* claimedBy_ = nullptr;
  std::set<std::uint8_t> halted_;
  std::deque<std::uint8_t> toHost_;
  std::vector<Event> events_;
  UsbFaults faults_;
  std::vector<std::size_t> outSizes_;
};

}  // namespace usbsim
