#include "mtproto/storage/session.hpp"

#include <algorithm>

namespace mtproto::storage {

SessionData Session::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

SessionData Session::take() {
  std::lock_guard lock(mutex_);
  return std::move(data_);
}

std::vector<DcEntry> Session::dcs() const {
  std::lock_guard lock(mutex_);
  return data_.dcs;
}

void Session::add_dc(DcEntry entry) {
  std::lock_guard lock(mutex_);
  auto& dcs = data_.dcs;
  auto same =
      std::find_if(dcs.begin(), dcs.end(), [&](const DcEntry& e) { return e.id == entry.id; });
  if (same != dcs.end()) dcs.erase(same);
  dcs.push_back(std::move(entry));
}

std::optional<AuthKeyBytes> Session::auth_key(std::int32_t dc_id) const {
  std::lock_guard lock(mutex_);
  for (const DcEntry& e : data_.dcs) {
    if (e.id == dc_id && e.auth_key) return e.auth_key;
  }
  return std::nullopt;
}

std::optional<UserRecord> Session::user() const {
  std::lock_guard lock(mutex_);
  return data_.user;
}

void Session::set_user(UserRecord user) {
  std::lock_guard lock(mutex_);
  data_.user = user;
}

std::optional<UpdateState> Session::update_state() const {
  std::lock_guard lock(mutex_);
  return data_.update_state;
}

void Session::set_update_state(UpdateState state) {
  std::lock_guard lock(mutex_);
  data_.update_state = std::move(state);
}

}  // namespace mtproto::storage
