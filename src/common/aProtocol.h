#pragma once
// The words of the module packet protocol, named once for the library, the
// link server, the application and the simulators alike: packet sizes,
// reserved addresses, command bytes, UEI flag bits, the commands that are
// not UEIs, the loader's sub-commands, the bounds of write coalescing and of
// stream batches, and the serial line rates a module link runs at.
//
// Self-contained (standard integer types only), so that a simulator can
// take the same words without linking the library.
#include <cstddef>
#include <cstdint>

// ---- Packets ---------------------------------------------------------------
// On the wire a packet is its address, its length n and n data bytes; no
// framing, no checksum.
#define aPACKETMAXDATA 28
// Bytes of the largest wire image: address, length and 28 data bytes.
#define aPACKETMAXWIRE (aPACKETMAXDATA + 2)

// Host-to-module addresses with a meaning of their own (both odd, so never
// a module's address).
#define aLINK_SYNC_ADDRESS ((uint8_t)0xAD)   // length 0: synchronisation and address query
#define aLINK_ROUTE_ADDRESS ((uint8_t)0xAF)  // length 1, data 1 or 0: route request (take / release)

// ---- Commands: the first data byte of a packet --------------------------------
// A heartbeat is cmdHEARTBEAT and a number b (2 data bytes) from a module;
// the host answers on the same address with cmdHEARTBEAT and b + 2.
inline constexpr uint8_t cmdHEARTBEAT = 0x00;
inline constexpr uint8_t aHEARTBEAT_ANSWER_STEP = 2;
inline constexpr uint8_t cmdSYSTEM = 3;     // the system entity class
inline constexpr uint8_t cmdI2C = 8;        // the I2C bus entity class
inline constexpr uint8_t cmdECHO = 0x17;    // echo test: the bytes sent come back
inline constexpr uint8_t cmdINFO = 0x49;    // information queries (sub-commands below)
inline constexpr uint8_t cmdSTREAM = 0x5D;  // the stream entity class
inline constexpr uint8_t cmdUPGRADE = 0x5F; // the loader (sub-commands below)

// Information queries: the byte after cmdINFO.
inline constexpr uint8_t aINFO_HAS_UEI = 0x01;
inline constexpr uint8_t aINFO_CLASS_QUANTITY = 0x04;
inline constexpr uint8_t aINFO_SUBCLASS_QUANTITY = 0x05;
inline constexpr uint8_t aINFO_ENTITY_GROUP = 0x06;
inline constexpr uint8_t aINFO_BUILD = 0xFF;

// Options of the system entity that the library itself asks for.
inline constexpr uint8_t aSYSTEM_OPTION_MODEL = 8;
inline constexpr uint8_t aSYSTEM_OPTION_PROTOCOL_FEATURES = 45;
// Protocol feature bit: the module takes pooled packets (several packets
// in one transfer).
inline constexpr uint32_t aFEATURE_POOLED_PACKETS = 0x80000000u;

// The stream entity's option that switches a channel on or off.
inline constexpr uint8_t aSTREAM_OPTION_ENABLE = 1;

// Loader sub-commands: the byte after cmdUPGRADE.
inline constexpr uint8_t val_UPGRADE_INIT = 0;
inline constexpr uint8_t val_UPGRADE_DATA = 1;
inline constexpr uint8_t val_UPGRADE_LOAD = 2;
inline constexpr uint8_t val_UPGRADE_PREPARE = 3;
inline constexpr uint8_t val_UPGRADE_SUM = 4;
inline constexpr uint8_t val_UPGRADE_WRITE = 5;
inline constexpr uint8_t val_UPGRADE_REBOOT = 6;
inline constexpr uint8_t val_UPGRADE_REPLY = 7;      // second byte of PREPARE, SUM and WRITE replies
inline constexpr uint8_t val_UPGRADE_DATA_UEI = 10;  // byte-array UEI option carrying a whole block

// ---- UEIs ------------------------------------------------------------------
// A UEI request's data bytes are: command (entity class), option code with a
// get or set/call flag, entity index with aUEI_INDEX_FLAG, then the value
// most significant byte first. A reply carries the plain option for a get
// and option | aUEI_SET_REPLY for a set or call; an index byte with
// aUEI_ERROR marks an error reply whose next byte is the module's aErr code.
#define aUEI_OPTION_MASK ((uint8_t)0x3F)
#define aUEI_INDEX_MASK ((uint8_t)0x1F)
#define aUEI_GET ((uint8_t)0x40)          // option flag of a get request
#define aUEI_SET ((uint8_t)0x80)          // option flag of a set or call request
#define aUEI_SET_REPLY ((uint8_t)0xC0)    // option flags of a set or call reply
#define aUEI_INDEX_FLAG ((uint8_t)0x20)   // index flag of a request
#define aUEI_ERROR ((uint8_t)0x80)        // index flag of an error reply
#define aUEI_STREAM ((uint8_t)0x40)       // index flag of a stream sample
#define aUEI_BYTES_CHUNK 24               // payload bytes per byte-array packet
#define aUEI_BYTES_MORE ((uint8_t)0x80)   // sequence byte flag: more packets follow
#define aUEI_BYTES_SEQUENCE ((uint8_t)0x7F)  // sequence byte: the packet's count, modulo 128

// Commands whose packets are not UEIs (aUEI_isNotUEIPayload).
inline constexpr uint8_t aUEI_NOT_UEI_COMMANDS[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x09, 0x17,
                                                    0x18, 0x49, 0x5E, 0x5F, 0xAD, 0xAF};

// ---- Batching ----------------------------------------------------------------
// The link's write coalescing ("pooled packets"): queued packets are gathered
// into one buffer and written at once; the buffer is written as soon as it
// holds more than aLINK_POOL_FULL bytes, so one more packet always fits.
inline constexpr size_t aLINK_POOL_CAPACITY = 4096;
inline constexpr size_t aLINK_POOL_FULL = aLINK_POOL_CAPACITY - aPACKETMAXWIRE;  // 4066

// The link server's batch of stream samples for its subscribers: sent once
// it holds more than aSERVER_STREAM_BATCH_FULL bytes. The threshold is one
// byte below the pool's (one spare byte after the last packet that fits);
// clients see batch frames cut at this size, so it stays.
inline constexpr size_t aSERVER_STREAM_BATCH_CAPACITY = 4096;
inline constexpr size_t aSERVER_STREAM_BATCH_FULL = aSERVER_STREAM_BATCH_CAPACITY - aPACKETMAXWIRE - 1;  // 4065

// The link server holds a client's byte-array train until its last packet
// and forwards it whole; a train that stops coming is abandoned after this
// many UEI packets from other clients.
inline constexpr uint32_t aSERVER_TRAIN_LIFE = 2000;

// ---- Serial line rates -------------------------------------------------------
// The rates a serial module link and a boot ROM's serial port run at; a
// serial stream is opened by its index in this list.
inline constexpr uint32_t aSERIAL_BAUD_RATES[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
inline constexpr size_t aSERIAL_BAUD_COUNT = sizeof aSERIAL_BAUD_RATES / sizeof aSERIAL_BAUD_RATES[0];
