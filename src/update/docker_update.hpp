// Container self-update helper mode.
//
// A helper container runs the program with --apply-docker-update; this
// routine replaces the target container by one on the new image. Until the
// container engine client is part of the program, it reports that the
// client cannot be loaded.
#pragma once

namespace quorvane::update {

// Returns the helper's exit status: 0 replaced, 1 a step failed, 2 the
// engine client is unavailable or QUORV_UPDATE_IMAGE is empty.
int docker_recreate_main();

}  // namespace quorvane::update
