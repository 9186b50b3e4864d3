// The names of user and group numbers, as archive entries carry them: each number is looked
// up once per cache, since the files of one archive mostly share an owner and a group.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace quorl {

/// What stands for a number the system knows no name for.
enum class UnknownAccount : uint8_t {
  EMPTY_NAME,  // an empty name
  NUMBER,      // the number in decimal
};

/// A cache of user and group names. The texts it hands out stay valid, unchanged, as long as
/// the cache lives.
class AccountNames {
 public:
  explicit AccountNames(UnknownAccount unknown) : unknown_(unknown) {}

  /// Sets `*name` to the name of user `uid`. False only on a shortage of memory.
  [[nodiscard]] bool user_name(uint32_t uid, const std::string** name);
  /// Sets `*name` to the name of group `gid`. False only on a shortage of memory.
  [[nodiscard]] bool group_name(uint32_t gid, const std::string** name);

 private:
  UnknownAccount unknown_;
  std::unordered_map<uint32_t, std::string> users_;
  std::unordered_map<uint32_t, std::string> groups_;
};

}  // namespace quorl
