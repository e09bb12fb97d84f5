// Device and resume-credential stores around the real ones: forwarding
// bases for a test's own decorators, and stores that fail on request, for
// tests of what a failure of the daemon's own stores does.
// Header-only; the test links the storage library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/device_store.h"
#include "storage/resume_credential_store.h"

namespace dz::test {

/// A device store that forwards every call to the one it wraps; a test
/// overrides what it changes.
class ForwardingDeviceStore : public DeviceStore {
 public:
  explicit ForwardingDeviceStore(std::shared_ptr<DeviceStore> inner) : inner_(std::move(inner)) {}
  Task<Result<std::vector<DeviceRecord>, DeviceRegistryError>> list_devices() override {
    return inner_->list_devices();
  }
  Task<Result<DeviceCommandOutcome, DeviceRegistryError>> apply_device_command(DeviceCommand command) override {
    return inner_->apply_device_command(std::move(command));
  }

 protected:
  std::shared_ptr<DeviceStore> inner_;
};

/// The same for a resume-credential store.
class ForwardingCredentialStore : public ResumeCredentialStore {
 public:
  explicit ForwardingCredentialStore(std::shared_ptr<ResumeCredentialStore> inner) : inner_(std::move(inner)) {}
  Task<Result<void, ResumeError>> save_resume_credential(ResumeCredentialRecord record) override {
    return inner_->save_resume_credential(std::move(record));
  }
  Task<Result<std::optional<ResumeCredentialRecord>, ResumeError>> find_resume_credential(
      CredentialDigest digest) override {
    return inner_->find_resume_credential(digest);
  }
  Task<Result<void, ResumeError>> touch_resume_credential(std::string device_id, CredentialDigest digest,
                                                          std::int64_t used, std::int64_t expires) override {
    return inner_->touch_resume_credential(std::move(device_id), digest, used, expires);
  }
  Task<Result<std::uint64_t, ResumeError>> delete_all_resume_credentials() override {
    return inner_->delete_all_resume_credentials();
  }

 protected:
  std::shared_ptr<ResumeCredentialStore> inner_;
};

/// What fails while set: every device listing, every device command, every
/// credential saved. The stores keep a reference: it outlives them.
struct StoreFaults {
  std::atomic<bool> list_devices{false};
  std::atomic<bool> save_device{false};
  std::atomic<bool> save_credential{false};
};

class FaultyDevices final : public ForwardingDeviceStore {
 public:
  FaultyDevices(std::shared_ptr<DeviceStore> inner, const StoreFaults& faults)
      : ForwardingDeviceStore(std::move(inner)), faults_(faults) {}
  Task<Result<std::vector<DeviceRecord>, DeviceRegistryError>> list_devices() override {
    if (faults_.list_devices) co_return fail(DeviceRegistryError::persistence("disk I/O error"));
    co_return co_await inner_->list_devices();
  }
  Task<Result<DeviceCommandOutcome, DeviceRegistryError>> apply_device_command(DeviceCommand command) override {
    if (faults_.save_device) co_return fail(DeviceRegistryError::persistence("disk I/O error"));
    co_return co_await inner_->apply_device_command(std::move(command));
  }

 private:
  const StoreFaults& faults_;
};

class FaultyCredentials final : public ForwardingCredentialStore {
 public:
  FaultyCredentials(std::shared_ptr<ResumeCredentialStore> inner, const StoreFaults& faults)
      : ForwardingCredentialStore(std::move(inner)), faults_(faults) {}
  Task<Result<void, ResumeError>> save_resume_credential(ResumeCredentialRecord record) override {
    if (faults_.save_credential) co_return fail(ResumeError::persistence("disk I/O error"));
    co_return co_await inner_->save_resume_credential(std::move(record));
  }

 private:
  const StoreFaults& faults_;
};

/// Both stores of a test world wrapped, failing as `faults` says.
template <class Options>
void wrap_faulty_stores(Options& options, const StoreFaults& faults) {
  options.wrap_devices = [&faults](std::shared_ptr<DeviceStore> inner) {
    return std::make_shared<FaultyDevices>(std::move(inner), faults);
  };
  options.wrap_credentials = [&faults](std::shared_ptr<ResumeCredentialStore> inner) {
    return std::make_shared<FaultyCredentials>(std::move(inner), faults);
  };
}

}  // namespace dz::test
