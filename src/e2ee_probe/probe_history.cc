#include "e2ee_probe/probe_history.h"

#include "e2ee_probe/probe_steps.h"

namespace dz::probe {

Task<Result<void, AnyError>> probe_manual_resume(const std::filesystem::path&, ProbeSession&) {
  co_return fail(failure("the manual resume probe is not available in this build yet"));
}

Task<Result<void, AnyError>> probe_codex_history(const std::filesystem::path&, ProbeSession&, bool) {
  co_return fail(failure("the Codex history probe is not available in this build yet"));
}

}  // namespace dz::probe
