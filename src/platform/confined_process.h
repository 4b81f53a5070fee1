// Starting a child process under an AppArmor profile of this program's own, as aa-exec does.
//
// A profile without an attachment path confines only a program that asks for it: the task that
// is about to start the program asks AppArmor that its next exec enter the profile
// (aa_change_onexec). The request is the asking task's, and a child made by that task inherits
// it, so the start happens on a short-lived thread of its own that asks, starts the child (whose
// exec then enters the profile) and ends, taking the request with it: no other start of this
// process is confined by it. libapparmor is loaded when first needed; a system without it, or
// with AppArmor off, starts every child plainly. Thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/process.h"

namespace brackwen {

// Starts `command` as start_process() does, its program confined by the AppArmor profile
// `profile` when AppArmor is enabled and that profile is loaded, plainly otherwise (no
// libapparmor, AppArmor off, or no profile of that name loaded). Fails as start_process() does,
// with "confining {program} to AppArmor profile {profile}" caused by the system's error when
// AppArmor refuses the change for another reason, and with the system's error when no thread
// can be made for the start.
Result<ChildProcess> start_confined_process(const ProcessCommand& command,
                                            std::string_view profile);

}  // namespace brackwen
