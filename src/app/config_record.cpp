#include "app/config_record.h"

#include <pthread.h>

#include <exception>

#include "app/build_settings.h"
#include "app/endpoints.h"

namespace kelm::app {

namespace {

struct BuildJob {
  const std::function<ConfigRecord()>* build;
  std::optional<ConfigRecord>* record;
  bool failed = false;
};

void* run_build(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  try {
    job->record->emplace((*job->build)());
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

ConfigRecord build_config_record() {
  ConfigRecord record;
  record.security_policy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
  record.update_endpoint = endpoints().update;
  record.update_public_key = build::kUpdatePubkey;
  return record;
}

ConfigBuild build_on_own_thread(const std::function<ConfigRecord()>& build, std::optional<ConfigRecord>& record) {
  BuildJob job{&build, &record};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ConfigBuild::kNoThread;
  if (pthread_attr_setstacksize(&attr, kConfigStackBytes) != 0) {
    pthread_attr_destroy(&attr);
    return ConfigBuild::kNoThread;
  }
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, &run_build, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) return ConfigBuild::kNoThread;
  // The thread's name says what it builds; a failure to name it changes nothing.
  (void)pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (job.failed || !record) return ConfigBuild::kFailed;
  return ConfigBuild::kBuilt;
}

}  // namespace kelm::app
