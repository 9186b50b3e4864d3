#include "runtime/account_names.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <new>
#include <vector>

namespace quorl {
namespace {

// Upper bound of the scratch buffer: an entry longer than this is taken as having no name.
constexpr size_t MAX_SCRATCH = 1 << 20;

// The name from the passwd or group database, reentrantly, growing the scratch buffer while
// the entry does not fit. False when the system knows no name for `id`.
template <typename Record, typename Lookup>
bool look_up(uint32_t id, Lookup lookup, char* Record::*name_field, std::string* name) {
  std::vector<char> scratch(1024);
  for (;;) {
    Record record{};
    Record* found = nullptr;
    const int result = lookup(id, &record, scratch.data(), scratch.size(), &found);
    if (result == ERANGE && scratch.size() < MAX_SCRATCH) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    if (result != 0 || found == nullptr || found->*name_field == nullptr) return false;
    *name = found->*name_field;
    return true;
  }
}

template <typename Record, typename Lookup>
bool cached_name(std::unordered_map<uint32_t, std::string>* cache, UnknownAccount unknown,
                 uint32_t id, Lookup lookup, char* Record::*name_field,
                 const std::string** name) {
  try {
    auto found = cache->find(id);
    if (found == cache->end()) {
      std::string text;
      if (!look_up<Record>(id, lookup, name_field, &text) && unknown == UnknownAccount::NUMBER) {
        text = std::to_string(id);
      }
      found = cache->emplace(id, std::move(text)).first;
    }
    *name = &found->second;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

bool AccountNames::user_name(uint32_t uid, const std::string** name) {
  return cached_name<passwd>(&users_, unknown_, uid, getpwuid_r, &passwd::pw_name, name);
}

bool AccountNames::group_name(uint32_t gid, const std::string** name) {
  return cached_name<group>(&groups_, unknown_, gid, getgrgid_r, &group::gr_name, name);
}

}  // namespace quorl
