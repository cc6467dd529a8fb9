// Container self-update helper mode.
//
// A one-shot helper container runs the program with --apply-docker-update;
// this routine swaps the target container (QUORV_UPDATE_TARGET, default
// "quorvane") for one on QUORV_UPDATE_IMAGE with the same configuration.
// The old container waits under "<target>-preupdate" until the new one has
// started, and is put back under its name whenever a swap step fails.
// Records of warning level and above go to standard error as
// "LEVEL:root:message"; no environment value of the container is shown.
#pragma once

namespace quorvane::update {

inline constexpr const char* PREUPDATE_SUFFIX = "-preupdate";

// Returns the helper's exit status: 0 replaced, 1 a swap step failed (the
// old container is back), 2 QUORV_UPDATE_IMAGE is empty. Errors before the
// swap (no target container, no Engine) escape to the caller.
int docker_recreate_main();

}  // namespace quorvane::update
