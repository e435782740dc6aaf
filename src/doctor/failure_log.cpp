/*
 * Counts each added failure but holds only the latest `keep` of them, oldest first, both under one
 * mutex.
 */
#include "doctor/doctor.h"

namespace doctor {

void FailureLog::Add(const relay::Failure& f) {
  std::lock_guard lock(mu_);
  ++failures_.count;
  if (failures_.newest.size() == keep) failures_.newest.erase(failures_.newest.begin());
  failures_.newest.push_back(f);
}

relay::Failures FailureLog::Recent() const {
  std::lock_guard lock(mu_);
  return failures_;
}

}  // namespace doctor
