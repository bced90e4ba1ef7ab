#pragma once
// A small settings file of "key=value" lines, kept in memory as a map sorted
// by key. Loading never fails loudly: a missing file is created with its
// creation time. Saving writes every entry back in key order through a
// temporary file, and stamps the update time when something changed.
#include <cstdint>
#include <map>
#include <string>

// Name of a temporary file the store writes beside the file it replaces:
// ".tmp.WHAT.PID.N", hidden from build listings (leading "."), unique within
// the process (N counts) and between processes (PID), short, and never
// holding the target's name, so that one left by a crash neither matches a
// name search nor is taken for a build. UpdaterStoreItem::RemoveLeftovers
// knows the shape.
std::string UpdaterStore_TemporaryName(const std::string& what);

class KeyValueStore {
 public:
  static constexpr const char* DEFAULT_FILENAME = ".settings";
  static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
  static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";

  // An empty store, loaded from the path when one is given.
  explicit KeyValueStore(const char* path = nullptr);
  KeyValueStore(const KeyValueStore&) = default;
  KeyValueStore& operator=(const KeyValueStore&) = default;

  // Merges the file into the map (the map is not cleared first).
  void Load(const char* path);
  // Writes the map to path (which becomes the file name), or to the known
  // file name, or to DEFAULT_FILENAME in the working directory.
  void Save(const char* path = nullptr);

  // Numeric getters: a missing key is inserted with an empty value; an empty
  // value gives the default.
  int32_t GetInt(const std::string& key, int32_t def);
  uint32_t GetHex(const std::string& key, uint32_t def);
  bool GetBOOL(const std::string& key, bool def);
  double GetDouble(const std::string& key, double def);
  // The stored value (even when empty), else the default (empty for null).
  std::string GetString(const std::string& key, const char* def = nullptr) const;
  // The stored value, or null when the key does not exist.
  const char* operator[](const std::string& key) const;

  // Setters return false, storing nothing, for a key or value that the file
  // syntax cannot carry: a key with "=", a line break in either.
  bool Add(const std::string& key, int32_t value);
  bool Add(const std::string& key, double value);
  bool Add(const std::string& key, const char* value);
  bool Add(const std::string& key, const std::string& value);
  bool AddHex(const std::string& key, uint32_t value);
  // Copies every entry of the other store, replacing equal keys.
  bool Add(const KeyValueStore& other);
  bool Clear();

  // The path loaded from or last saved to; every entry in byte-wise key
  // order; whether a setter changed anything since the last load or save.
  const std::string& Filename() const { return filename; }
  const std::map<std::string, std::string>& Entries() const { return entries; }
  bool IsDirty() const { return dirty; }

  // The current local time as ctime() writes it, without the line end.
  static std::string TimeText();

  // Largest settings file Load reads. A settings file holds a few short
  // lines; a bigger one is no settings file and is treated as unreadable.
  static constexpr uint64_t MAX_FILE_SIZE = 1024 * 1024;

 private:
  // Changed only through the operations above, which keep the file syntax's
  // rules (no "=" in a key, no line break anywhere).
  std::string filename;
  std::map<std::string, std::string> entries;
  bool dirty = false;

  void SaveWithTime(const char* path, const std::string& now);
  // The file at path exists but cannot be read (or is too big to be one).
  void KeepUnreadable(const char* path);
  // Stores the entry of one line as read, its line end included.
  void ParseLine(const std::string& line);
  bool Set(const std::string& key, const std::string& value);
  std::string& Lookup(const std::string& key);
};
