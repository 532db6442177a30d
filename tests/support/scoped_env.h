#pragma once
// One variable of the process environment set (or unset) for a scope and put back as it was when
// the scope ends. Tests that use it must not run threads that read the environment meanwhile.

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kelm::support {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kelm::support
