// Model description data sets and their companion data sets.
//
// A model description data set (member type KYMMODEL) keeps any number of
// models side by side, each under its key "M.<MODEL>". A model is a
// sequence of records; a record is one XML fragment with the fields that
// say what it is (Owner, Type, Subtype, Name), cut into rows of at most
// 1024 bytes of Value: Continue is 0 for a record of one row, 1 on every row
// but the last of a longer one and 2 on its last; Sequence numbers the
// rows of a model 0, 1, 2, ... over all its records.
//
// The companion data set (member type KYMMDATA, named after the first 26
// characters of the description member followed by _MDATA, or recorded by
// the description: see kCompanionKey) holds the
// model's matrices and observations as rows (_Key_, _Index_, _VarId_,
// _Type_, _Value_).
//
// A store is all or nothing: both members are written anew into the
// host's output files with every row of the other models copied as it was
// and the model's own rows in place of its earlier ones, and they replace
// the earlier members only when every row was written. A failed store
// leaves both members as they were.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kDescValueBytes = 1024;
inline constexpr int kDescKeyBytes = 65;
inline constexpr int kCompanionStemBytes = 26;

// Where a model goes: library (WORK when the name has one part), member
// and model name, all upper case, and the key of its rows.
struct StoreTarget {
  std::string library, member, model;
  // The companion the description records (see below), when it was read;
  // empty: the name of the 26-character stem.
  std::string companion;
  std::string key() const { return "M." + model; }
  std::string descName() const { return library + "." + member; }
  std::string companionMember() const;
  std::string companionName() const { return library + "." + companionMember(); }
};

// Companions of long names. Two description members whose names share
// their first 26 characters would share the stem's companion: a
// description of such a name (26 characters or more) records its
// companion in a row of the key kCompanionKey (Type "Companion", Name the
// companion member), and the companion records its description in a row
// of the key kOwnerKey (_Type_ "OWNER", _VarId_ the description member).
// A store takes the stem's companion when it is free or its own, else the
// first free "<first 23 characters>_NN_MDATA" (NN 01 to 99); a load reads
// the companion its description records and refuses one that records
// another description. Neither key is a model's ("M.<model>").
inline constexpr char kCompanionKey[] = "*COMPANION";
inline constexpr char kOwnerKey[] = "*OWNER";

// Splits and checks a store name: "member", "library.member" or
// "library.member.model"; the model name is the third part when given,
// else modelName when not empty, else MODEL. Every part must be a host
// name ([A-Za-z_][A-Za-z0-9_]*; a library at most 8 characters, a member
// and a model at most 32). Returns "" and fills *out, or the reason the
// name is refused; a name is never cut.
std::string modstore_target(std::string_view name, std::string_view modelName, StoreTarget* out);

// One record of a model.
struct DescRecord {
  std::string owner, type, subtype, name;
  std::string value;  // the XML fragment
};

// The pieces of a fragment, one per row: a fragment of 0 to 1024 bytes is
// one row; a longer one rows of 1024 bytes and a last row with the rest.
std::vector<std::string> modstore_cutrows(std::string_view text);

// One companion row.
struct CompanionRow {
  std::string type;   // COVS, COVB, RESID, ACTUAL, PRED, ID
  double index;
  std::string varId;  // at most 32 characters
  double value;
};

// The result of a store that a load would refuse (both forms): nothing
// is written, *why says which record or item a load refuses and why.
inline constexpr int kStoreLoadRefused = 3;

// Writes the model's records and, when companion is not null, its
// companion rows; see above. 0 when stored; otherwise nonzero and *why
// says what failed (the data set it names included): 2 when nothing was
// replaced because the step logged an ERROR (the host warned of it),
// kStoreLoadRefused when the rows as a load reads them back do not pass
// its checks (modstore_loadcheck, run just before the commit).
// *companionName, when given, receives the companion data set written
// (LIBRARY.MEMBER).
int modstore_writemodel(const StoreTarget& target, const std::vector<DescRecord>& records,
                        const std::vector<CompanionRow>* companion, std::string* why,
                        std::string* companionName = nullptr);

// ---- Whole models: reading a model's companion rows, copying and
// removing models (COPYMODEL, DELETEMODEL, the residual rebuild). Keys
// are compared in upper case, as they are stored.

// The companion rows of the model, in stored order. 0 read; 1 the
// companion does not exist (rows empty); -1 it cannot be used (*why).
int modstore_readcompanion(const StoreTarget& target, std::vector<CompanionRow>* rows, std::string* why);

// Copies model `from` (its description rows and companion rows) to `to`,
// replacing to's earlier rows; every other model's rows stay as they were,
// and the destination members change together or not at all. 0 copied;
// 1 the source model does not exist (nothing changed or created); -1
// failed (*why; nothing changed).
// Without withCompanion only the description rows are copied (a model
// specification).
int modstore_copymodel(const StoreTarget& from, const StoreTarget& to, bool withCompanion, std::string* why);

// Removes the model's description rows and companion rows; a member left
// without rows is removed. 0 removed; 1 the model does not exist (nothing
// changed, nothing created); -1 failed (*why; nothing changed).
// *companionRows receives the number of companion rows removed.
int modstore_dropmodel(const StoreTarget& target, int64_t* companionRows, std::string* why);

// What a member is: 0 it does not exist, 1 a model description data set,
// 2 a data set of another type, 3 it cannot be opened.
int modstore_memberkind(const std::string& library, const std::string& member);
// One row of a model description data set as read back.
struct DescRow {
  std::string owner, type, subtype, name;
  double sequence, cont, encoded;
  std::string value;  // without its trailing blanks
};

// Whether some store writes records of this Type.
bool modstore_storedtype(std::string_view type);

// Reads the rows of one model (its key) from the description data set of
// target and, when companion is not null, its companion rows. 0 read; 1
// the description data set does not exist; -1 a member cannot be used
// (*why says why and names the data set). A companion member that does
// not exist gives no rows. Rows of a Type no store writes are not kept:
// *unknownRows, when given, receives their number. With unknownLimit >= 0
// they are counted first, from the keys and types alone, and more than
// that many return 2 before any value is read.
// *companionMember, when given, receives the companion member read (the
// one the description records, else the stem's); a companion that records
// another description refuses the read (-1).
int modstore_readmodel(const StoreTarget& target, std::vector<DescRow>* rows, std::vector<CompanionRow>* companion,
                       std::string* why, int64_t* unknownRows = nullptr, int64_t unknownLimit = -1,
                       std::string* companionMember = nullptr);

struct HostMemberLock;

// The lock of a member of a library held for a scope: exclusive while a
// store replaces what the member names, shared while a load reads it (loads
// do not wait for each other). A catalog's models are locked under the
// catalog's name. take() returns false with *why set when the lock cannot
// be had; a shared lock on a member that does not exist holds nothing.
class StoreMemberLock {
 public:
  StoreMemberLock() = default;
  StoreMemberLock(const StoreMemberLock&) = delete;
  StoreMemberLock& operator=(const StoreMemberLock&) = delete;
  ~StoreMemberLock();
  bool take(const std::string& library, const std::string& member, bool shared, std::string* why);

 private:
  HostMemberLock* lock_ = nullptr;
};
