#include "e2ee_probe/probe_capabilities.h"

#include "e2ee_probe/probe_steps.h"

namespace dz::probe {

Task<Result<void, AnyError>> probe_task_capabilities(ProbeSession&, const std::string&, bool, bool) {
  co_return fail(failure("the task capability probe is not available in this build yet"));
}

}  // namespace dz::probe
